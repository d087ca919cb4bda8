// Two of ours through coturn with relay candidates only. Every packet either end receives comes
// through its relay, so the packet that starts a new remote track comes in the same turn as
// the event that announces the track.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "rtc/peer/tests/video_settings.hpp"
#include "tests/e2e/turn/coturn.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/media_stream/track_remote/track_remote.hpp"
#include "webrtc/peer_connection/tests/driver_pair_util.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr uint16_t kFirstSequence = 1000;
constexpr int kPackets = 20;

struct Arrivals {
  std::optional<uint16_t> first;  // the sequence number B's track read first
  int packets = 0;
};

Task<Arrivals> first_packets_through_the_relay(std::shared_ptr<Runtime> rt, std::string url) {
  Arrivals out;
  PairOptions options;
  options.stack = rtc::testing::video_settings();
  rtc::RTCConfiguration config;
  config.ice_servers = {{{url}, "alice", "secret"}};
  config.ice_transport_policy = rtc::RTCIceTransportPolicy::kRelay;
  options.configuration = config;
  auto video = host_video_track(0x51525354);
  Pair p = co_await connect_with_video(rt, options, video);

  for (int i = 0; i < kPackets; ++i) {
    rtc::rtp::Packet packet;
    packet.header.sequence_number = static_cast<uint16_t>(kFirstSequence + i);
    packet.header.timestamp = 3000u * static_cast<uint32_t>(i);
    packet.payload.assign(200, static_cast<uint8_t>(i));
    if (!co_await video->write_rtp(std::move(packet))) fail_with("write_rtp");
  }
  auto track = co_await p.hb->tracks.recv();
  if (!track) fail_with("no remote track");
  while (out.packets < kPackets) {
    auto e = co_await (*track)->read();
    if (!e) break;
    auto* rtp = std::get_if<track_remote_event::OnRtpPacket>(&*e);
    if (!rtp) continue;
    if (!out.first) out.first = rtp->packet.header.sequence_number;
    if (++out.packets == 1) break;  // the first one is what this test is about
  }
  (void)co_await p.a->close();
  (void)co_await p.b->close();
  co_return out;
}

TEST(DriverRelayed, ANewTracksFirstPacketIsReadThoughItCameWithTheTracksAnnouncement) {
  if (!tq::test::coturn_installed()) GTEST_SKIP() << "coturn is not installed";
  tq::test::Coturn server;
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_ready()) << "coturn did not answer a Binding request";
  Loop loop;
  auto rt = std::make_shared<AsioRuntime>();
  auto f = loop.start(first_packets_through_the_relay(rt, server.url()));
  auto work = boost::asio::make_work_guard(loop.io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { loop.io.run(); });
  const bool ended = f.wait_for(120s) == std::future_status::ready;
  work.reset();
  loop.io.stop();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(ended) << "the relayed call did not carry the packets within 120 s";
  auto out = f.get();
  ASSERT_TRUE(out.first);
  EXPECT_EQ(*out.first, kFirstSequence);
}

}  // namespace
}  // namespace webrtc
