/*
 * Checks that local and remote tracks exchange commands and events with a driver only through
 * channels, and that the attribute methods read and change a track's description. Driver holds
 * both ends of a command channel, so a test takes from `commands` what a track sent, and replaces
 * that queue to act out the driver's end. Loop runs the coroutines, either to their result with
 * run or alongside the test with start. Steps within a test depend on their order, since bindings,
 * queue contents and descriptions carry over from one to the next.
 */
#include <gtest/gtest.h>

#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/media_stream/track_remote/track_remote.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using testing::Loop;

// Only the payload length matters to the tests; the header keeps its defaults, which is why the
// remote test expects ssrc 0 and seq 0.
rtc::rtp::Packet packet_of(size_t bytes) {
  rtc::rtp::Packet p;
  p.payload.assign(bytes, 0xAB);
  return p;
}

// An empty rid or mime stands for a coding without one, so a case can spread RID and codec over
// two codings of one SSRC.
rtc::TrackCoding coding(std::string rid, std::optional<uint32_t> ssrc, std::string mime) {
  rtc::TrackCoding c;
  c.rid = std::move(rid);
  c.ssrc = ssrc;
  c.codec.mime_type = std::move(mime);
  return c;
}

struct Driver {
  Driver() {
    auto ch = primitives::channel<DriverEvent>(primitives::kChannelCapacity);
    events = std::move(ch.first);
    commands = std::move(ch.second);
  }
  TrackBinding binding(uint64_t sender) const {
    return TrackBinding{{}, events, RTCRtpSenderId(sender)};
  }
  primitives::Sender<DriverEvent> events;
  primitives::BoundedQueue<DriverEvent> commands;
};

class TrackLocalTest : public ::testing::Test {
 protected:
  Task<rtc::Result<void>> write(size_t bytes) { return track->write_rtp(packet_of(bytes)); }

  Loop loop;
  Driver driver;
  // Filled by position: the second field is the stream id and the last the label, as the
  // attributes test reads them back.
  std::shared_ptr<TrackLocalStaticRtp> track = TrackLocalStaticRtp::make(
      {"video-track-0", "video-stream-0", rtc::media::RtpCodecKind::kVideo, "video"});
};

TEST_F(TrackLocalTest, WritesOnlyWhileBoundAndWithTheLatestBinding) {
  auto unbound = loop.run(write(10));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message, "track is not binding yet");
  auto unbound_rtcp = loop.run(track->write_rtcp({}));
  ASSERT_FALSE(unbound_rtcp);
  EXPECT_EQ(unbound_rtcp.error().message, "track is not binding yet");
  EXPECT_FALSE(loop.run(track->read_rtcp())) << "an unbound track has no RTCP to wait for";

  auto first = primitives::channel<LocalTrackRtcpItem>(primitives::kChannelCapacity);
  loop.run(track->bind(driver.binding(3), std::move(first.second)));
  ASSERT_TRUE(loop.run(write(1188)));
  auto sent = driver.commands.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<driver_event::SenderRtp>(*sent).sender_id.value(), 3u);
  EXPECT_EQ(std::get<driver_event::SenderRtp>(*sent).packet.payload.size(), 1188u);

  // Binding again releases the first RTCP queue: deliveries to it now fail.
  auto second = primitives::channel<LocalTrackRtcpItem>(primitives::kChannelCapacity);
  loop.run(track->bind(driver.binding(7), std::move(second.second)));
  // try_send hands back an item it could not deliver, so a true result means refusal and a false
  // one, as further down, means the item was queued.
  EXPECT_TRUE(first.first.try_send({})) << "refused";
  ASSERT_TRUE(loop.run(track->write_rtcp({rtc::rtcp::Packet{}})));
  auto rtcp = driver.commands.try_recv();
  ASSERT_TRUE(rtcp);
  EXPECT_EQ(std::get<driver_event::SenderRtcp>(*rtcp).sender_id.value(), 7u);

  // RTCP delivered to the bound queue is read in order, then nothing once it closes.
  EXPECT_FALSE(second.first.try_send({rtc::rtcp::Packet{}}));
  // An empty delivery still counts as one: it is read back with size 0, distinct from the nothing
  // that marks a closed queue.
  EXPECT_FALSE(second.first.try_send({}));
  // Drops the only sending end. The two queued deliveries stay readable; without this step the
  // third read would wait instead of returning nothing.
  second.first.reset();
  EXPECT_EQ(loop.run(track->read_rtcp())->size(), 1u);
  EXPECT_EQ(loop.run(track->read_rtcp())->size(), 0u);
  EXPECT_FALSE(loop.run(track->read_rtcp()));

  loop.run(track->unbind());
  auto after = loop.run(write(10));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "track is not binding yet");
}

TEST_F(TrackLocalTest, WriteWaitsForRoomThenFailsWithTheRefusedCommandOnceTheDriverIsGone) {
  auto rtcp = primitives::channel<LocalTrackRtcpItem>(primitives::kChannelCapacity);
  loop.run(track->bind(driver.binding(0), std::move(rtcp.second)));
  // Each write leaves one command in the queue, since nothing takes them out; after
  // kChannelCapacity of them the next write has to wait.
  for (size_t i = 0; i < primitives::kChannelCapacity; ++i) ASSERT_TRUE(loop.run(write(1)));

  auto blocked = loop.start(write(2));
  loop.settle();
  EXPECT_NE(blocked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The waiting writer holds no lock: the track can be unbound and bound meanwhile.
  auto again = primitives::channel<LocalTrackRtcpItem>(primitives::kChannelCapacity);
  auto rebind = loop.start(track->bind(driver.binding(0), std::move(again.second)));
  loop.settle();
  EXPECT_EQ(rebind.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Taking out one command makes room for the one waiting write, which still uses the sender it
  // copied before the rebind.
  ASSERT_TRUE(driver.commands.try_recv());
  loop.settle();
  // Asserted rather than expected, because get() on an unfinished write would block the test.
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(blocked.get());

  // The driver has ended: its receiving end is gone.
  driver.commands = {};
  auto refused = loop.run(write(1188));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "SendError(SenderRtp(RTCRtpSenderId(0), 1188 bytes))");
}

TEST_F(TrackLocalTest, AttributesReadAndChangeTheDescription) {
  EXPECT_TRUE(loop.run(track->enabled()));
  EXPECT_FALSE(loop.run(track->muted()));
  EXPECT_EQ(loop.run(track->ready_state()), rtc::MediaStreamTrackState::kLive);
  EXPECT_EQ(loop.run(track->label()), "video");
  EXPECT_EQ(loop.run(track->stream_id()), "video-stream-0");

  // Of these four codings three have an SSRC, and 2222 appears twice: first with only a RID, then
  // with only a codec.
  loop.run(track->add_coding(coding("", 1111, "video/H264")));
  loop.run(track->add_coding(coding("hi", std::nullopt, "video/H264")));
  loop.run(track->add_coding(coding("lo", 2222, "")));
  loop.run(track->add_coding(coding("", 2222, "video/VP8")));
  struct Case {
    uint32_t ssrc;
    std::optional<std::string> rid;
    std::optional<std::string> mime;
  } cases[] = {
      {1111, std::nullopt, "video/H264"},  // no RID on the coding
      {2222, "lo", "video/VP8"},           // RID and codec from different codings
      {3333, std::nullopt, std::nullopt},  // no coding has it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loop.run(track->rid(c.ssrc)), c.rid) << c.ssrc;
    auto codec = loop.run(track->codec(c.ssrc));
    EXPECT_EQ(codec ? std::optional(codec->mime_type) : std::nullopt, c.mime) << c.ssrc;
  }
  // The coding without an SSRC is skipped and the repeated 2222 is kept, so four codings give
  // three entries.
  EXPECT_EQ(loop.run(track->ssrcs()), (std::vector<uint32_t>{1111, 2222, 2222}));

  rtc::MediaTrackConstraints wide;
  wide.basic.width = 1920;
  loop.run(track->apply_constraints(wide));
  loop.run(track->apply_constraints(std::nullopt));
  EXPECT_EQ(loop.run(track->constraints()), wide);

  // Ending keeps the constraints and does not stop a bound track from writing.
  auto rtcp = primitives::channel<LocalTrackRtcpItem>(primitives::kChannelCapacity);
  loop.run(track->bind(driver.binding(0), std::move(rtcp.second)));
  loop.run(track->stop());
  rtc::MediaTrackConstraints narrow;
  narrow.basic.width = 640;
  // Ignored because stop() came first: the width stays 1920, not 640.
  loop.run(track->apply_constraints(narrow));
  EXPECT_EQ(loop.run(track->constraints()), wide);
  EXPECT_EQ(loop.run(track->ready_state()), rtc::MediaStreamTrackState::kEnded);
  EXPECT_TRUE(loop.run(write(10)));
}

TEST(TrackRemote, SendsRtcpAsItsReceiverAndReadsEventsUntilTheDriverLetsGo) {
  Loop loop;
  Driver driver;
  auto events = primitives::channel<TrackRemoteEvent>(primitives::kChannelCapacity);
  auto track = std::make_shared<TrackRemote>(
      TrackDescription{"remote", "stream", rtc::media::RtpCodecKind::kVideo}, driver.events,
      std::move(events.second), RTCRtpReceiverId(2));
  // The sending end moves into the state and the track keeps none, so resetting the state later
  // closes the queue.
  auto state = track->state(std::move(events.first));
  EXPECT_EQ(state->receiver_id.value(), 2u);

  ASSERT_TRUE(loop.run(track->send_rtcp({rtc::rtcp::Packet{}})));
  auto sent = driver.commands.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<driver_event::ReceiverRtcp>(*sent).receiver_id.value(), 2u);

  // The state shares the track's description.
  loop.run(track->set_muted(true));
  EXPECT_TRUE(state->description->try_lock().value()->muted);

  EXPECT_FALSE(state->events.try_send(track_remote_event::OnOpen{}));
  EXPECT_FALSE(state->events.try_send(track_remote_event::OnRtpPacket{packet_of(5)}));
  state.reset();
  EXPECT_TRUE(std::holds_alternative<track_remote_event::OnOpen>(*loop.run(track->read())));
  auto rtp = loop.run(track->read());
  EXPECT_EQ(debug_string(*rtp), "OnRtpPacket(ssrc 0, seq 0, 5 bytes)");
  EXPECT_FALSE(loop.run(track->read()));

  driver.commands = {};
  // An empty packet list is still sent as a command, hence the 0 packets in the refusal.
  auto refused = loop.run(track->send_rtcp({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "SendError(ReceiverRtcp(RTCRtpReceiverId(2), 0 packets))");
}

}  // namespace
}  // namespace webrtc
