// A host session on a manual clock with the scripted connection driver: what the viewer and
// the host service see from the set-up to the end, and the rules the loop's core leaves to
// the session (the watchdog's command, the side tasks, the statistics).

#include "tq-core/session/host_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>

#include "tq-core/host/admission.hpp"
#include "tq-core/host/tests/host_test_util.hpp"
#include "tq-core/session/session_tick.hpp"
#include "tq-core/session/side_tasks.hpp"
#include "tq-core/session/tests/session_fixture.hpp"
#include "tq-core/webrtc_util/connection_watchdog.hpp"
#include "tq-core/webrtc_util/peer_config.hpp"
#include "tq-core/webrtc_util/session_adapters.hpp"

namespace tq::core::session {
namespace {

using namespace std::chrono_literals;
using core::testing::eventually;
using core::testing::ScriptedHostEvents;
using testing::Host;
using testing::watch_shared;

TEST(HostSession, AFailedBuildEndsAsASessionErrorWithoutOfferOrWeight) {
  Host h("pin", "desktop");
  // The driver stops before it is initialized, so the session has to end by itself; no command is
  // pushed here.
  h.script->start = webrtc::testing::DriverScript::Start::Vanish;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.ended().has_value(); }));
  EXPECT_EQ(h.ended()->reason,
            "Session error: Failed to build peer connection: peer connection driver stopped "
            "before initialization");
  // A session that fails this early must leave nothing behind with the host, neither an offer nor
  // a weight nor an entry that is still outstanding.
  EXPECT_FALSE(h.offered());
  EXPECT_TRUE(h.weights().empty());
  EXPECT_FALSE(h.outstanding());
}

TEST(HostSession, AnEndedSessionLeavesNoTaskAndReleasesItsConnection) {
  for (const char* kind : {"desktop", "tunnel"}) {
    Host h("pin", kind);
    // Set up before start(), so that it can catch the session's shared state when that is created.
    auto seen = watch_shared(h.env);
    // The baseline before the session takes any reference. The last check compares with it, so
    // references the test itself holds do not matter.
    const long host_refs = h.state.use_count();
    h.start();
    ASSERT_TRUE(eventually([&] { return h.offered(); })) << kind;
    ASSERT_TRUE(h.loop_running()) << kind;
    // Shows that the watch did catch a live object. Without this the check for expiry further down
    // would also pass for a watch that had caught nothing.
    ASSERT_FALSE(seen->expired()) << kind;
    h.commands->push(command::End{"Host stopped sharing"});
    ASSERT_TRUE(h.pump_until([&] { return h.ended().has_value(); })) << kind;
    EXPECT_EQ(h.ended()->reason, "Host stopped sharing") << kind;
    EXPECT_TRUE(eventually([&] { return h.script->released(); })) << kind;
    // Every side task and forwarder has ended: none holds the session or the host's state.
    EXPECT_TRUE(h.pump_until([&] { return seen->expired(); })) << kind;
    // Polled, because the last references may be dropped on another thread a little after the end
    // is reported.
    EXPECT_TRUE(eventually([&] { return h.state.use_count() == host_refs; })) << kind;
  }
}

// The least a SessionShared needs here. The clock is kept by pointer, so the caller's clock must
// outlive whatever is built from this; the tests declare it first for that reason.
SessionMediaSetup bare_setup(base::Clock& clock, bool desktop) {
  SessionMediaSetup setup;
  setup.viewer_id = "viewer-1";
  setup.is_desktop = desktop;
  setup.clock = &clock;
  return setup;
}

TEST(SideTasks, ADesktopSessionStartsAllItsTasksInOrderAndOthersOnlyTheChannelTasks) {
  base::ManualClock clock;
  // Nothing runs this context, so the tasks are spawned but take no step. The test looks just at
  // the names that start_side_tasks() returns.
  boost::asio::io_context never_run;
  SessionTaskBodies bodies = default_task_bodies();
  // A body that does nothing is enough, as it is not run; it stands for the adaptation task in the
  // list below.
  bodies.display_adaptation = [](std::shared_ptr<SessionShared>,
                                 async::WatchCell<std::optional<ViewerResolutionRequest>>::Watcher)
      -> boost::asio::awaitable<void> { co_return; };
  {
    SideTaskInputs in;
    in.shared = std::make_shared<SessionShared>(bare_setup(clock, true));
    rtc::TrackCoding coding;
    // The same SSRC, 7, goes into the track's coding, the LocalVideoTrack's entry and the writer,
    // which have to agree on the stream.
    coding.ssrc = 7;
    coding.codec = rtc_config_defaults().capability;
    in.track = webrtc::TrackLocalStaticRtp::make({"video-track-0",
                                                  "video-stream-0",
                                                  rtc::media::RtpCodecKind::kVideo,
                                                  "remote-screen",
                                                  {coding}});
    auto video = std::make_shared<LocalVideoTrack>(
        in.track, std::vector<TrackCoding>{{7, "video/H264", 90000}});
    in.writer = *new_video_rtp_writer(clock.now(), video, 7);
    // Vectors are compared by position, so a task that is added or moved has to take the same
    // place here as in start_side_tasks(). The four picture tasks come first, then adaptation,
    // then the channels.
    const std::vector<std::string> want = {"send_video_samples",       "keyframe_stats_loop",
                                           "drain_track_rtcp",         "stream_controller",
                                           "adapt_display_resolution", "handle_control_channel",
                                           "handle_input_channel",     "handle_files_channel"};
    EXPECT_EQ(start_side_tasks(never_run.get_executor(), bodies, in), want);
  }
  {
    // No track and no writer this time, while `bodies` still holds the adaptation body. Its
    // absence from the result therefore comes from the session not being a desktop one.
    SideTaskInputs in;
    in.shared = std::make_shared<SessionShared>(bare_setup(clock, false));
    const std::vector<std::string> want = {"handle_control_channel", "handle_input_channel",
                                           "handle_files_channel"};
    EXPECT_EQ(start_side_tasks(never_run.get_executor(), bodies, in), want);
  }
}

// The host runs its io_context on two threads: a side task must still take its steps one at a
// time (its awaitable operators and wake-ups share state unguarded), and must not queue
// behind the task that started it.
TEST(SideTasks, EachRunsOnAStrandOfItsOwnEvenWhenStartedFromOne) {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  boost::asio::io_context io;
  // The threads start before anything is spawned; without the guard run() would find no work and
  // return at once.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  std::atomic<int> on_strand{0};
  std::promise<void> inner_ran;
  std::promise<bool> outer_done;
  // These lambdas are coroutines, and their frames reach the captures through the lambda objects.
  // The objects must stay alive until the threads are joined at the end.
  auto check_strand = [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // target() gives null when the executor is of another type than a strand. The second check
    // then makes sure that this very step runs inside the strand.
    const auto* strand = ex.target<Strand>();
    if (strand && strand->running_in_this_thread()) ++on_strand;
  };
  auto inner = [&]() -> boost::asio::awaitable<void> {
    co_await check_strand();
    inner_ran.set_value();
  };
  auto outer = [&]() -> boost::asio::awaitable<void> {
    co_await check_strand();
    // The executor passed on is the outer task's own strand. Were the inner task put on it
    // directly, it would queue behind the blocking wait below and that wait would time out.
    spawn_side_task(co_await boost::asio::this_coro::executor, inner(), "inner");
    // Holding this strand: the inner task gets through only on a strand of its own.
    outer_done.set_value(inner_ran.get_future().wait_for(10s) == std::future_status::ready);
  };
  // Started from the plain context here, while the inner task starts from a strand, so both ways
  // are covered and the count reaches 2.
  spawn_side_task(io.get_executor(), outer(), "outer");
  auto done = outer_done.get_future();
  // Longer than the 10 s inside the outer task, so an inner task that is stuck shows up as a false
  // result and not as a timeout here.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(on_strand.load(), 2);
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

TEST(Watchdog, SendsConnectionLostTenSecondsLaterOnlyWithoutAReconnection) {
  struct Case {
    const char* name;
    bool reconnect, stopping;
    bool ends;
  };
  for (const Case c : {Case{"StillDown", false, false, true}, Case{"CameBack", true, false, false},
                       Case{"Stopping", false, true, false}}) {
    base::ManualClock clock;
    boost::asio::io_context io;
    auto shared = std::make_shared<SessionShared>(bare_setup(clock, true));
    // The watchdog is given generation 1 below. A later reconnection shows as a different number,
    // which tells it that its loss is out of date.
    shared->connection_generation.store(1);
    auto commands = std::make_shared<CommandQueue>();
    bool done = false;
    boost::asio::co_spawn(io, connection_watchdog(shared, CommandSender(commands), 1),
                          [&](std::exception_ptr) { done = true; });
    // The order matters: the sleep has to begin before the clock moves, or the ten seconds would
    // be counted from a later time.
    io.poll();  // the watchdog now sleeps until 10 s from here
    clock.advance(9s);
    // Runs for a short real time and not to the end, because the watchdog should still be asleep
    // at 9 s and run() would not return.
    io.run_for(20ms);
    EXPECT_FALSE(done) << c.name;
    // Both changes are made at 9 s, in the middle of the sleep, so the watchdog must read these
    // values when it wakes and not when it starts.
    if (c.reconnect) shared->connection_generation.store(2);
    if (c.stopping) shared->stop_requested.store(true);
    clock.advance(1s);
    // 9 s and 1 s make the full ten. run() returns once the watchdog has finished, which it does
    // in all three cases; just one of them leaves a command.
    io.run();
    EXPECT_TRUE(done) << c.name;
    auto sent = commands->try_pop();
    EXPECT_EQ(sent.has_value(), c.ends) << c.name;
    if (sent) {
      EXPECT_EQ(std::get<command::End>(*sent).reason, "Connection lost");
    }
  }
}

// Keeps the texts without a lock, which holds as long as the context runs on the test's own
// thread, as in the test below.
class RecordingText final : public TextChannel {
 public:
  boost::asio::awaitable<Result<void>> send_text(std::string text) override {
    sent.push_back(std::move(text));
    co_return Result<void>{};
  }
  std::vector<std::string> sent;
};

TEST(StreamUpkeep, ReportsEachTicksGrowthAndProbesThePathEveryFifthTick) {
  base::ManualClock clock;
  boost::asio::io_context io;
  auto shared = std::make_shared<SessionShared>(bare_setup(clock, true));
  auto channel = std::make_shared<RecordingText>();
  shared->control_channel.set(channel);
  auto feedback = std::make_shared<media_feedback::FeedbackStats>();
  int probes = 0;
  PathProbe probe = [&]() -> boost::asio::awaitable<std::optional<ConnectionPath>> {
    ++probes;
    co_return ConnectionPath{42, true};
  };
  // One state serves all five ticks, since growth and the count up to the probe carry over from
  // one to the next. It starts at the current time, so the first tick spans exactly 1 s.
  UpkeepState state(clock.now());
  // One pass with the counters at these totals, a second after the one before; its Stats.
  auto tick = [&](std::uint64_t frames, std::uint64_t bytes, std::uint64_t packets,
                  std::uint64_t nacked) {
    clock.advance(1s);
    shared->video_frames_sent.store(frames);
    shared->video_bytes_sent.store(bytes);
    {
      std::lock_guard lock(feedback->mutex);
      feedback->state.packets_sent = packets;
      feedback->state.nacked_packets = nacked;
    }
    const std::size_t before = channel->sent.size();
    boost::asio::co_spawn(io, stream_upkeep(shared, feedback, probe, state), boost::asio::detached);
    // run() leaves the context stopped when it is out of work; without restart() the next tick's
    // run() would return at once.
    io.restart();
    io.run();
    // Exactly one message per tick, also when nothing has grown.
    EXPECT_EQ(channel->sent.size(), before + 1);
    auto parsed = proto::parse_control_message(channel->sent.back());
    EXPECT_TRUE(parsed);
    return std::get<proto::control::Stats>(*parsed).stats;
  };

  auto first = tick(30, 600'000, 500, 12);
  EXPECT_EQ(first.fps, 30.0f);
  // 600,000 bytes x 8 / 1 s = 4800 kbit/s; 600,000 / 30 frames = 20,000 bytes; 12 of 500 packets =
  // 2.4 %.
  EXPECT_EQ(first.bitrate_kbps, 4800u);
  EXPECT_EQ(first.avg_frame_bytes, 20'000u);
  EXPECT_EQ(first.nack_packets, 12u);
  EXPECT_FLOAT_EQ(first.packet_loss_percent, 2.4f);

  // Only what grew since the first report counts.
  auto second = tick(45, 900'000, 1'500, 12);
  // 45 - 30 = 15 frames and 900,000 - 600,000 = 300,000 bytes, so 2400 kbit/s. The nacked total
  // stays at 12, a growth of 0.
  EXPECT_EQ(second.fps, 15.0f);
  EXPECT_EQ(second.bitrate_kbps, 2400u);
  EXPECT_EQ(second.nack_packets, 0u);
  EXPECT_EQ(second.packet_loss_percent, 0.0f);

  tick(45, 900'000, 1'500, 12);
  tick(45, 900'000, 1'500, 12);
  // Four ticks have passed without a probe; the next one is the fifth.
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(shared->rate_controller.lock()->relayed);
  auto fifth = tick(45, 900'000, 1'500, 12);
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(shared->rate_controller.lock()->relayed) << "the probe's path reaches the rate";
  EXPECT_EQ(fifth.fps, 0.0f);
}

TEST(StreamStats, AreFilledFromTheTicksCounters) {
  TickFigures f;
  f.elapsed = 1s;
  f.frames = 30;
  f.bytes = 600'000;
  // The feedback holds totals, so loss is taken from the difference: 500 - 100 = 400 packets sent,
  // 12 of them nacked, which is 3 %.
  f.previous_feedback.packets_sent = 100;
  f.feedback.packets_sent = 500;
  f.feedback.nacked_packets = 12;
  f.feedback.rtt_ms = 42;
  f.settings = {1920, 100, 60, 4500};
  f.capture_running = true;
  f.encoder_name = std::string(120, 'e');
  f.since_last_image = 1500ms;
  // Differs from the settings in frame rate (50, not 60) and bitrate (4000, not 4500), so the
  // targets below show which of the two was used. The encoder's figures win.
  f.encoder = platform::CaptureSettings{1920, 100, 50, 4000};
  auto s = assemble_stream_stats(f);
  EXPECT_EQ(s.fps, 30.0f);
  EXPECT_EQ(s.bitrate_kbps, 4800u);
  EXPECT_EQ(s.avg_frame_bytes, 20'000u);
  EXPECT_EQ(s.latency_ms, 42u);
  EXPECT_EQ(s.rtt_ms, 42u);
  EXPECT_EQ(s.packet_loss_percent, 3.0f);
  EXPECT_EQ(s.path_loss_percent, 3.0f);
  // The name of 120 characters is cut to 96.
  EXPECT_EQ(s.encoder_name, std::string(96, 'e'));
  EXPECT_EQ(s.screen_still, true);
  EXPECT_EQ(s.encoder_bitrate_kbps, 4000u);
  EXPECT_EQ(s.target_bitrate_kbps, 4000u);
  EXPECT_EQ(s.target_fps, 50u);
  EXPECT_EQ(s.max_bitrate_kbps, 4000u);
  EXPECT_FALSE(s.video_error);
  EXPECT_FALSE(s.lossless_kbps);

  // Nothing counted, a paused capture without encoder figures, a tile worker.
  TickFigures quiet;
  quiet.elapsed = 100ms;
  quiet.settings = {1920, 100, 60, 4500};
  quiet.capture_running = true;
  quiet.pause_reason = "the screen is locked";
  quiet.last_video_error = "older";
  quiet.since_last_image = 5s;
  quiet.tile_worker = true;
  quiet.lossless_bytes = 25'000;
  quiet.lossless_coverage = 12.5f;
  quiet.adaptive = false;
  auto q = assemble_stream_stats(quiet);
  // With no packets sent there is nothing to divide by: the loss is reported as 0, while the path
  // loss and the average frame size are left out.
  EXPECT_EQ(q.packet_loss_percent, 0.0f);
  EXPECT_FALSE(q.path_loss_percent);
  EXPECT_FALSE(q.avg_frame_bytes);
  // The reason for the pause takes precedence over the older video error.
  EXPECT_EQ(q.video_error, "the screen is locked");
  // Not reported as still, although the last image is 5 s old, against 1.5 s in the first part.
  EXPECT_FALSE(q.screen_still);
  // 25,000 bytes are 200 kbit. Over 0.2 s that is 1000 kbit/s; the real 0.1 s would give 2000, so
  // a very short tick does not inflate the rate.
  EXPECT_EQ(q.lossless_kbps, 1000u) << "over 0.2 s, not 0.1 s";
  EXPECT_EQ(q.lossless_coverage_percent, 12.5f);
  EXPECT_FALSE(q.encoder_bitrate_kbps);
  // Without encoder figures the targets fall back to the settings, 4500 and 60.
  EXPECT_EQ(q.target_bitrate_kbps, 4500u);
  EXPECT_EQ(q.target_fps, 60u);
  EXPECT_EQ(q.max_bitrate_kbps, 4500u);
  EXPECT_EQ(q.adaptive, false);
  EXPECT_FALSE(q.rate_reason);
}

}  // namespace
}  // namespace tq::core::session
