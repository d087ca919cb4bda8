// A video track between two of our connections: the remote track's handle, the delivery of
// its packets into a bounded queue, and RTCP back to the local track.
#include <gtest/gtest.h>

#include "rtc/peer/tests/video_settings.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/peer_connection/tests/driver_pair_util.hpp"
#include "webrtc/rtp_transceiver/rtp_sender.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using namespace testing;

constexpr uint32_t kSsrc = 0x51525354;
constexpr uint16_t kWritten = 300;

struct TrackRun {
  int remote_tracks = 0;
  std::string id, stream_id;
  bool receiver_holds_track = false;
  bool open_first = false;
  std::vector<uint16_t> sequence;  // of the RTP packets read after the open event
  bool dropped_logged = false;
  std::vector<rtc::rtcp::Packet> rtcp_at_sender;
  std::string log;
};

bool logged(const LiveLog& log, const std::string& text) { return log.has(text); }

Task<TrackRun> run_track(std::shared_ptr<Runtime> rt, std::shared_ptr<LiveLog> log) {
  TrackRun out;
  PairOptions options;
  options.stack = rtc::testing::video_settings();
  auto video = host_video_track(kSsrc);
  Pair p = co_await connect_with_video(rt, options, video);

  // B reads nothing while more than a queue's worth arrives.
  for (uint16_t n = 0; n < kWritten; ++n) {
    rtc::rtp::Packet packet;
    packet.header.sequence_number = n;
    packet.header.timestamp = 90 * n;
    packet.payload.assign(200, static_cast<uint8_t>(n));
    if (!co_await video->write_rtp(std::move(packet))) fail_with("write_rtp");
  }
  auto track = co_await p.hb->tracks.recv();
  if (!track) fail_with("no remote track");
  // Wait on progress: the first packet that finds the queue full says so in the log.
  const std::string full = "Failed to send RtpPacket to track remote video-track-0: Full(";
  for (int i = 0; i < 200000 && !logged(*log, full); ++i) co_await rt->yield_now();
  out.dropped_logged = logged(*log, full);
  out.remote_tracks = p.hb->remote_tracks.load();
  out.id = co_await (*track)->id();
  out.stream_id = co_await (*track)->stream_id();
  for (const auto& receiver : co_await p.b->get_receivers())
    out.receiver_holds_track = out.receiver_holds_track || receiver->track() == *track;

  auto first = co_await (*track)->read();
  out.open_first = first && std::holds_alternative<track_remote_event::OnOpen>(*first);
  for (size_t i = 1; i < primitives::kChannelCapacity; ++i) {
    auto e = co_await (*track)->read();
    if (!e) break;
    if (auto* rtp = std::get_if<track_remote_event::OnRtpPacket>(&*e))
      out.sequence.push_back(rtp->packet.header.sequence_number);
  }

  // A picture-loss request from the receiving side reaches the sending track.
  std::vector<rtc::rtcp::Packet> pli{
      rtc::rtcp::PictureLossIndication{rtc::rtp::Ssrc(1), rtc::rtp::Ssrc(kSsrc)}};
  if (!co_await (*track)->send_rtcp(pli)) fail_with("send_rtcp");
  for (;;) {
    auto got = co_await video->read_rtcp();
    if (!got) break;
    bool has_pli = false;
    for (const auto& packet : *got)
      has_pli = has_pli || std::holds_alternative<rtc::rtcp::PictureLossIndication>(packet);
    if (has_pli) {
      out.rtcp_at_sender = *got;
      break;
    }
  }
  out.log = log->text();
  (void)co_await p.a->close();
  (void)co_await p.b->close();
  co_return out;
}

TEST(DriverTracks, ARemoteTrackGetsItsPacketsInOrderUntilItsQueueIsFullAndRtcpReachesTheSender) {
  Loop loop;
  std::shared_ptr<Runtime> rt = std::make_shared<AsioRuntime>();
  auto log = std::make_shared<LiveLog>("webrtc::peer_connection::driver");
  auto out = loop.run(run_track(rt, log), 2);
  EXPECT_EQ(out.remote_tracks, 1);
  EXPECT_EQ(out.id, "video-track-0");
  EXPECT_EQ(out.stream_id, "video-stream-0");
  EXPECT_TRUE(out.receiver_holds_track);
  EXPECT_TRUE(out.open_first);  // the open event is the track's first item
  // The queue holds 256 items: the open event and the first 255 packets, in order.
  std::vector<uint16_t> expected(primitives::kChannelCapacity - 1);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint16_t>(i);
  EXPECT_EQ(out.sequence, expected);
  EXPECT_TRUE(out.dropped_logged) << out.log;
  ASSERT_FALSE(out.rtcp_at_sender.empty());
  EXPECT_EQ(out.log.find("Failed to get track_remote"), std::string::npos) << out.log;
}

}  // namespace
}  // namespace webrtc
