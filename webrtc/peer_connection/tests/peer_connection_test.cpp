/*
 * Builds connections over a scripted driver and a hand-moved clock, and checks what callers see
 * when a build fails, a driver stops or a connection closes. A DriverScript is shared between test
 * and driver: the test sets how the driver starts and ends, then reads back which commands it took
 * and whether it was destroyed. Work moves only when a test runs or steps the layer or settles the
 * loop, so checks made between steps see a fixed state. Two tests need no connection and drive
 * notify_driver_write and the default event handler on a bare loop.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rtc/peer/configuration.hpp"
#include "webrtc/peer_connection/tests/layer_fixture.hpp"

namespace webrtc::testing {
namespace {

// Maps success to an empty string, so one comparison covers both outcomes: a build that wrongly
// succeeds cannot equal a non-empty expected text.
std::string error_of(const rtc::Result<std::shared_ptr<PeerConnection>>& r) {
  return r ? "" : r.error().message;
}

// Only the SDP text leaves this function; the peer that made it is dropped on return. The data
// channel has to exist before create_offer, since an offer from a peer with no channel or media
// would have nothing to negotiate.
rtc::RTCSessionDescription remote_offer(Instant now) {
  auto peer = std::move(*rtc::RTCPeerConnection::create({}, now));
  (void)peer.create_data_channel("x", std::nullopt, now);
  return rtc::RTCSessionDescription::offer(peer.create_offer(std::nullopt, now)->sdp);
}

// Reads the thread names of this process from Linux's /proc, where a name holds at most 15
// characters, so a longer prefix could not match. A thread that ends between the listing and the
// read leaves an empty name, which matches no non-empty prefix.
bool thread_named(std::string_view prefix) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The first two cases fail before the driver factory is called and the last two after it, which
// driver_made records. The released flag is set by the scripted driver's destructor, so it tells
// both that a driver existed and that the failed build did not keep it.
TEST(PeerConnectionBuild, FailuresReportTheirTextAndLeaveNoDriver) {
  rtc::RTCConfiguration bad_url;
  bad_url.ice_servers = {{{"stun:"}, "", ""}};
  // The expected text comes from the validator itself, so the build has to pass that message on
  // unchanged whatever its wording.
  const std::string url_error = rtc::validate_ice_servers(bad_url.ice_servers).error().message;
  ASSERT_FALSE(url_error.empty());

  struct Case {
    const char* name;
    DriverScript::Start start;
    bool handler;
    std::optional<rtc::RTCConfiguration> configuration;
    std::string error;
    bool driver_made;
  };
  const Case cases[] = {
      {"no handler", DriverScript::Start::Ok, false, {}, "no event handler found", false},
      {"stack refuses", DriverScript::Start::Ok, true, bad_url, url_error, false},
      {"start fails",
       DriverScript::Start::Fail,
       true,
       {},
       "no udp_sockets or tcp_listeners available",
       true},
      {"driver vanishes",
       DriverScript::Start::Vanish,
       true,
       {},
       "peer connection driver stopped before initialization",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layer layer;
    auto script = std::make_shared<DriverScript>();
    script->start = c.start;
    auto builder = layer.builder(script);
    if (!c.handler) builder.with_event_handler(nullptr);
    // Left alone in the cases without a configuration, which then build with what the layer's
    // builder already holds.
    if (c.configuration) builder.with_configuration(*c.configuration);
    EXPECT_EQ(error_of(layer.run(builder.build())), c.error);
    layer.step();
    EXPECT_EQ(script->released(), c.driver_made);  // made, and gone again
    EXPECT_FALSE(script->running());
  }
}

TEST(PeerConnectionBuild, TheDriverGetsWhatTheConnectionWasBuiltWith) {
  Layer layer;
  // The factory lambda below fills this by reference, so it has to outlive the build.
  DriverContext seen;
  auto script = std::make_shared<DriverScript>();
  rtc::RTCConfiguration configuration;
  configuration.ice_servers = {{{"stun:stun.example.org:3478"}, "", ""},
                               {{"turn:turn.example.org"}, "user", "secret"}};
  configuration.ice_transport_policy = rtc::RTCIceTransportPolicy::kRelay;
  auto builder = layer.builder(script, true);
  builder.with_configuration(configuration)
      .with_udp_addrs({"0.0.0.0:0"})
      .with_tcp_addrs({"0.0.0.0:0", "[::]:0"})
      .with_data_channel_send_limit(0)
      .with_driver_settings(DriverSettings{true, [&](DriverContext context) {
                                             // The fields are copied one by one before the context
                                             // is moved into the scripted driver; read after the
                                             // move, the strings and vectors could be empty.
                                             seen.udp_addrs = context.udp_addrs;
                                             seen.tcp_addrs = context.tcp_addrs;
                                             seen.ice_servers = context.ice_servers;
                                             seen.ice_transport_policy =
                                                 context.ice_transport_policy;
                                             seen.rebind_on_ice_restart =
                                                 context.rebind_on_ice_restart;
                                             return scripted(script)(std::move(context));
                                           }});
  auto pc = *layer.run(builder.build());
  EXPECT_EQ(seen.udp_addrs, std::vector<std::string>{"0.0.0.0:0"});
  EXPECT_EQ(seen.tcp_addrs, (std::vector<std::string>{"0.0.0.0:0", "[::]:0"}));
  EXPECT_EQ(seen.ice_servers, configuration.ice_servers);
  EXPECT_EQ(seen.ice_transport_policy, rtc::RTCIceTransportPolicy::kRelay);
  EXPECT_TRUE(seen.rebind_on_ice_restart);
  // The first member of DriverSettings has to reach both the driver's context and the connection's
  // shared state.
  EXPECT_TRUE(pc->inner()->rebind_on_ice_restart);
  EXPECT_EQ(pc->inner()->data_channel_send_limit, kNoSendLimit);  // 0 means no limit
  EXPECT_FALSE(pc->on_reactor_pool());
  // Looks at the whole process, so a receive thread left running by anything else in this binary
  // would fail it too.
  EXPECT_FALSE(thread_named("webrtc-rx"));
  EXPECT_TRUE(script->running());
  EXPECT_TRUE(layer.run(pc->close()));
}

TEST(NotifyDriverWrite, OneSignalWhilePendingAndAYieldOnEvery128thRedundantCall) {
  Loop loop;
  auto runtime = std::make_shared<CountingRuntime>(loop.clock);
  auto inner = std::make_shared<PeerConnectionInner>();
  inner->runtime = runtime;
  auto channel = primitives::channel<DriverEvent>(primitives::kChannelCapacity);
  // The sender goes to the connection state and the test keeps the receiver without reading from
  // it, so len() counts the signals sent.
  inner->driver_events = channel.first;
  // Each call must finish within one settle, even one that yields. The ASSERT returns from this
  // lambda only, not from the test.
  auto notify = [&](int times) {
    for (int i = 0; i < times; ++i) {
      auto f = loop.start(notify_driver_write(inner));
      loop.settle();
      ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    }
  };

  // The first call finds the flag clear, sets it and queues one signal. It is not redundant, so it
  // does not count towards the 128.
  notify(1);
  EXPECT_TRUE(inner->write_pending.load());
  EXPECT_EQ(channel.second.len(), 1u);
  // calls is how many more calls the step makes, while count and yields are running totals: 127
  // calls give no yield, one more makes 128 and the first yield, and 127 more reach 255 with still
  // one.
  struct Step {
    int calls;
    uint64_t count;
    int yields;
  };
  // Counted from the first redundant call: the 128th, 256th and 384th yield.
  for (const Step& s : {Step{127, 127, 0}, Step{1, 128, 1}, Step{127, 255, 1}, Step{1, 256, 2},
                        Step{128, 384, 3}}) {
    notify(s.calls);
    EXPECT_EQ(inner->write_notify_count.load(), s.count);
    EXPECT_EQ(runtime->yields.load(), s.yields);
  }
  // None of the 384 redundant calls queued anything.
  EXPECT_EQ(channel.second.len(), 1u);

  // The driver's turn clears the flag; the count is never reset.
  inner->write_pending.store(false);
  // With the flag clear this call signals again instead of counting, so the queue grows to 2 and
  // the count stays at 384.
  notify(1);
  EXPECT_EQ(channel.second.len(), 2u);
  EXPECT_EQ(inner->write_notify_count.load(), 384u);

  // A full channel drops the signal and leaves the flag set for the driver's next turn.
  while (channel.second.len() < primitives::kChannelCapacity)
    (void)channel.first.try_send(driver_event::IceGathering{});
  inner->write_pending.store(false);
  // The call has to complete although there is no room; waiting for space would fail the readiness
  // check in the lambda.
  notify(1);
  EXPECT_TRUE(inner->write_pending.load());
  EXPECT_EQ(channel.second.len(), primitives::kChannelCapacity);
}

TEST(PeerConnectionRelease, TheLastHandleClosesTheConnectionAndStopsItsDriver) {
  Layer layer;
  auto script = std::make_shared<DriverScript>();
  auto pc = layer.build(script);
  // Keeps the closed flag readable once the handle is gone. Holding this state does not count as
  // holding the connection.
  auto inner = pc->inner();
  // Listening starts before the handle is dropped, so the wake-up sent on closing cannot be
  // missed.
  auto listener = inner->writable_notify->listen();
  auto woken = layer.start(listener->wait());
  layer.step();
  ASSERT_NE(woken.wait_for(0s), std::future_status::ready);

  pc.reset();
  // Checked before any step: dropping the handle sets the flag at once, while the waiter and the
  // driver need the loop to run.
  EXPECT_TRUE(inner->closed.load());
  EXPECT_TRUE(layer.step_until_ready(woken));
  layer.step();
  EXPECT_TRUE(script->released());
}

TEST(PeerConnectionClose, WaitsForTheDriverAtMostTheCloseWaitThenAborts) {
  for (bool unresponsive : {false, true}) {
    SCOPED_TRACE(unresponsive ? "driver ignores close" : "driver stops");
    Layer layer;
    auto script = std::make_shared<DriverScript>();
    // The driver then ignores both the Close command and the closed flag, so only an abort can end
    // it.
    script->ignore_close = unresponsive;
    auto pc = layer.build(script);
    const Instant start = layer.loop.clock.now();
    auto closed = layer.start(pc->close());
    if (unresponsive) {
      // Lets close() reach its wait before the clock moves, so that the time is measured from
      // here. At 249 ms it must still be waiting, and the last millisecond brings it to 250.
      layer.step();
      layer.loop.clock.advance(249ms);
      layer.step();
      EXPECT_NE(closed.wait_for(0s), std::future_status::ready);
      EXPECT_FALSE(script->released());
      layer.loop.clock.advance(1ms);
    }
    ASSERT_TRUE(layer.step_until_ready(closed));
    EXPECT_TRUE(closed.get());
    // A driver that stops costs no clock time at all; the wait is a limit, not a fixed delay.
    EXPECT_EQ(layer.loop.clock.now() - start, unresponsive ? 250ms : 0ms);
    layer.step();
    EXPECT_TRUE(script->released());  // ended, or aborted
    // The script records a command before deciding whether to obey it, so Close is listed in both
    // cases.
    EXPECT_EQ(script->command_names().back(), "Close");
    EXPECT_TRUE(pc->inner()->closed.load());

    EXPECT_TRUE(layer.run(pc->close()));  // a second close
    EXPECT_EQ(layer.run(pc->set_configuration({})).error().message, "connection closed");
    EXPECT_EQ(layer.run(pc->create_data_channel("late", std::nullopt)).error().message,
              "connection closed");
    EXPECT_EQ(layer.run(pc->create_offer(std::nullopt)).error().message, "connection closed");
  }
}

TEST(PeerConnectionDriverEnd, AFailedDriverIsLoggedAndCommandsReportItGone) {
  Layer layer;
  LogCapture log("webrtc::peer_connection");
  auto script = std::make_shared<DriverScript>();
  auto pc = layer.build(script);
  // Takes effect at the driver's next turn, which the step below provides.
  script->end(tq::Unexpected(rtc::Error{rtc::ErrorKind::kGeneral, "socket gone"}));
  layer.step();
  EXPECT_TRUE(script->released());
  EXPECT_TRUE(pc->inner()->closed.load());
  EXPECT_NE(log.text().find("error I/O error: socket gone"), std::string::npos) << log.text();

  // The text differs from the "connection closed" that follows a call to close(), although the
  // closed flag is set in both situations.
  EXPECT_EQ(layer.run(pc->set_configuration({})).error().message, "peer connection driver stopped");
  EXPECT_EQ(layer.run(pc->restart_ice()).error().message, "SendError(IceGathering)");

  // Succeeds without a driver, and the answer below needs the resulting remote offer.
  ASSERT_TRUE(layer.run(pc->set_remote_description(remote_offer(layer.loop.clock.now()))));
  auto answer = *layer.run(pc->create_answer(std::nullopt));
  EXPECT_EQ(layer.run(pc->set_local_description(answer)).error().message,
            "SendError(IceGathering)");
  auto applied = layer.run(pc->local_description());
  ASSERT_TRUE(applied);  // the description stays applied
  EXPECT_EQ(applied->sdp_type, rtc::RTCSdpType::kAnswer);

  rtc::ice::RTCIceCandidateInit passive{
      "candidate:1 1 tcp 1518280447 192.0.2.7 9 typ host tcptype passive", {}, {}, {}, {}};
  const std::string sent = layer.run(pc->add_ice_candidate(passive)).error().message;
  // Only the start is compared, because the rest of the text prints the candidate.
  EXPECT_EQ(sent.rfind("SendError(RemoteIceTcpPassiveCandidate(", 0), 0u) << sent;

  EXPECT_TRUE(layer.run(pc->close()));  // its Close is discarded
}

TEST(PeerConnectionDriverEnd, AChannelsWaitingReaderSeesItsQueueEnd) {
  // A reader left waiting would hold its channel, and through it the connection, for good.
  for (bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "closed" : "driver failed");
    Layer layer;
    auto script = std::make_shared<DriverScript>();
    auto pc = layer.build(script);
    auto channel = *layer.run(pc->create_data_channel("control", std::nullopt));
    // The read is started and stepped first so that it is truly waiting when the queue ends.
    auto event = layer.start(channel->poll_event());
    layer.step();
    EXPECT_NE(event.wait_for(0s), std::future_status::ready);
    if (by_close) {
      ASSERT_TRUE(layer.run(pc->close()));
    } else {
      script->end(tq::Unexpected(rtc::Error{rtc::ErrorKind::kGeneral, "socket gone"}));
    }
    ASSERT_TRUE(layer.step_until_ready(event));
    // An empty optional marks the end of the queue, as opposed to an event.
    EXPECT_FALSE(event.get().has_value());
  }
}

TEST(PeerConnectionEventHandler, DefaultsCompleteAtOnceAndReleaseTheirArgument) {
  Loop loop;
  auto handler = std::make_shared<PeerConnectionEventHandler>();
  auto held = std::make_shared<int>(0);
  // Any shared object stands for the channel and track handles here.
  auto as_channel = std::shared_ptr<DataChannel>(held, nullptr);
  auto as_track = std::shared_ptr<TrackRemote>(held, nullptr);
  auto a = loop.start(handler->on_data_channel(std::move(as_channel)));
  auto b = loop.start(handler->on_track(std::move(as_track)));
  auto c = loop.start(handler->on_connection_state_change(rtc::RTCPeerConnectionState::kClosed));
  loop.settle();
  for (auto* f : {&a, &b, &c}) EXPECT_EQ(f->wait_for(0s), std::future_status::ready);
  // Back to 1 means that neither the handler nor its finished coroutines kept a copy.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace webrtc::testing
