/*
 * Checks the periodic work of a session: refreshing the running settings, taking a rate decision,
 * setting budgets and filling the statistics, and also the hooks that join the session to the
 * platform layer. Most tests call one step at a time with chosen inputs and look at the shared
 * record or the filled structure. rate_tick does not change the capture itself; it wakes the
 * stream controller through stream_wake. The last test runs the steps, the controller and quality
 * switches on several threads at once over one shared record.
 */
#include "tq-core/session/media_tick.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "tq-core/session/platform_hooks.hpp"
#include "tq-core/session/stream_controller.hpp"
#include "tq-core/session/tests/scripted_capture.hpp"
#include "tq-platform/fake/fake_capture.hpp"
#include "tq-platform/fake/fake_encoder.hpp"

namespace tq::core::session {
namespace {

using namespace std::chrono_literals;
using platform::CaptureSettings;
using testing::MediaFixture;

TEST(MediaTick, RefreshesRunningSettingsOnlyWhileNoChangeHoldsTheLock) {
  MediaFixture f;
  f.run_with({1920, 100, 60, 4500});
  // Set after run_with, which would overwrite both reported values with those of its settings.
  f.capture->reported_bps = 2'999'600;
  f.capture->reported_fps = 30;
  {
    // The refresh gives up when it cannot get the lock, instead of waiting: 4500 stays although
    // the encoder already reports less.
    auto held = f.shared->capture_lock.try_lock();
    refresh_running_settings(*f.shared);  // a change is under way: left alone
    EXPECT_EQ(f.shared->running_settings.get()->bitrate_kbps, 4500u);
  }
  refresh_running_settings(*f.shared);
  // 2999600 bit/s is rounded to 3000 kbps; cutting off the remainder would give 2999.
  EXPECT_EQ(f.shared->running_settings.get()->bitrate_kbps, 3000u);
  EXPECT_EQ(f.shared->running_settings.get()->fps, 30u);
}

TEST(MediaTick, ADecisionOffTheRunningSettingsWakesTheStreamController) {
  MediaFixture f;
  rate_control::RateInput quiet;
  EXPECT_FALSE(rate_tick(*f.shared, f.clock.now(), quiet));  // no capture: no size, no decision
  f.run_with({1920, 100, 60, 4500});
  auto status = rate_tick(*f.shared, f.clock.now(), quiet);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->target_kbps, 4500u);
  // The decision equals the running 4500 kbps, so there is nothing for the controller to do and no
  // wake-up is left pending.
  EXPECT_FALSE(f.shared->stream_wake.pending());
  rate_control::RateInput lossy;
  // 20 of 100 packets lost is enough for a decision with loss as its reason, which departs from
  // the running settings and leaves a wake-up behind.
  lossy.packets = 100;
  lossy.lost = 20;
  lossy.send_kbps = 4500;
  f.clock.advance(1s);
  status = rate_tick(*f.shared, f.clock.now(), lossy);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->reason, proto::RateReason::kLoss);
  EXPECT_TRUE(f.shared->stream_wake.pending());
  f.shared->adaptive.store(false);
  // Switching adaptation off ends the decisions, even with a capture running and the same loss.
  EXPECT_FALSE(rate_tick(*f.shared, f.clock.now(), lossy));
}

TEST(MediaTick, BudgetsAndProbeReachTheirTargets) {
  MediaFixture f;
  f.run_with({1920, 100, 60, 4000});
  media_feedback::FeedbackStats feedback;
  // With no rate decision the budgets follow the running 4000 kbps: 15 percent of it, 600000
  // bit/s, for retransmissions and four times as much, 16000000 bit/s, for pacing.
  set_feedback_budgets(*f.shared, feedback, std::nullopt);
  EXPECT_EQ(feedback.state.retransmit_budget_bps, 600'000);
  EXPECT_EQ(feedback.pacing_bps.load(), 16'000'000u);
  apply_path_probe(*f.shared, f.clock.now(), true, 12);
  // Locked only after apply_path_probe, which has to write to this controller.
  auto rc = f.shared->rate_controller.lock();
  EXPECT_TRUE(rc->relayed);
  EXPECT_EQ(rc->base_rtt(), 12u);
}

// Counters in a report are running totals, so the fill takes two reports and works with the
// difference. Percentages and jitter are rounded to one decimal.
TEST(MediaTick, StatisticsCarryTheReportAndTheDecision) {
  media_feedback::FeedbackReport before, now;
  before.packets_sent = 1000;
  before.nacked_packets = 10;
  now.packets_sent = 1300;
  now.nacked_packets = 17;
  now.keyframe_requests = 2;
  now.rtt_ms = 41;
  now.fraction_lost_percent = 2.34f;
  now.jitter_ms = 3.06f;
  now.remb_kbps = 5100;
  now.delivered_kbps = 3900;
  proto::StreamStats stats;
  fill_feedback_stats(stats, now, before);
  // 17 - 10 = 7 packets were reported missing out of 1300 - 1000 = 300 sent, about 2.33 percent,
  // hence 2.3 below.
  EXPECT_EQ(stats.nack_packets, 7u);
  EXPECT_FLOAT_EQ(stats.packet_loss_percent, 2.3f);
  EXPECT_FLOAT_EQ(*stats.path_loss_percent, 2.3f);
  EXPECT_FLOAT_EQ(*stats.receiver_loss_percent, 2.3f);
  EXPECT_FLOAT_EQ(*stats.receiver_jitter_ms, 3.1f);
  EXPECT_EQ(stats.receiver_estimate_kbps, 5100u);
  EXPECT_EQ(stats.keyframe_requests, 2u);
  // Equal reports mean zero packets sent, so a percentage would divide by zero: the optional path
  // loss is emptied and the plain loss field becomes 0.
  fill_feedback_stats(stats, now, now);  // nothing sent since: no path loss
  EXPECT_FALSE(stats.path_loss_percent);
  EXPECT_EQ(stats.packet_loss_percent, 0);

  rate_control::RateStatus status;
  status.target_kbps = 3200;
  status.reason = proto::RateReason::kDelay;
  status.queue_delay_ms = 85;
  fill_rate_stats(stats, status, CaptureSettings{1920, 100, 60, 4500});
  EXPECT_EQ(stats.max_bitrate_kbps, 3200u);
  EXPECT_EQ(stats.rate_reason, proto::RateReason::kDelay);
  EXPECT_EQ(stats.queue_delay_ms, 85u);
  // The same structure is filled again on purpose: without a decision the earlier reason and queue
  // delay must be cleared, and the maximum falls back to the running bitrate.
  fill_rate_stats(stats, std::nullopt, CaptureSettings{1920, 100, 60, 4500});
  EXPECT_EQ(stats.max_bitrate_kbps, 4500u);
  EXPECT_FALSE(stats.rate_reason);
  EXPECT_FALSE(stats.queue_delay_ms);
}

// Reads back the same setting whatever was written, and accepts each write, so the arrangement can
// be switched on without touching the machine's own settings.
struct NoMouse : platform::sys::MouseKeysSystem {
  std::atomic<int> writes{0};
  platform::sys::MouseProbe mouse_present() override { return {0, true, 0}; }
  Result<platform::sys::MouseKeysSetting> read_mouse_keys() override {
    return platform::sys::MouseKeysSetting{2, 0, 0, 0, 0, 0};
  }
  Result<void> write_mouse_keys(const platform::sys::MouseKeysSetting&) override {
    ++writes;
    return {};
  }
};

TEST(PlatformHooks, CapturesSeeTheMouseKeysArrangementAndViewersReachIt) {
  auto system = std::make_shared<NoMouse>();
  auto mouse_keys = std::make_shared<platform::MouseKeysArrangement>(system, std::nullopt);
  auto scene = std::make_shared<platform::fake::FakeScene>();
  // The monitor's id 1 is what the capture below asks for, and its 640 x 360 rectangle is the
  // source size expected there.
  scene->monitors.monitors = {
      {1, platform::sys::MonitorDetails{{0, 0, 640, 360}, "DP-1", true}, 96}};
  platform::CaptureEnvironment env;
  env.backend = std::make_shared<platform::fake::FakeCaptureBackend>(scene);
  env.transforms = std::make_shared<platform::fake::FakeEncoderTransforms>(
      std::make_shared<platform::fake::FakeEncoderScript>());
  env.software_only = true;
  // The environment made for sessions answers from the arrangement's system, which reports no
  // mouse.
  EXPECT_FALSE(capture_environment_for_sessions(env, mouse_keys).mouse_present());

  auto hooks = platform_hooks(env, mouse_keys);
  // The hooks and the test share one arrangement, so the effect of the hook can be read from
  // mouse_keys directly.
  hooks.mouse_keys_viewer_started("viewer-1");
  EXPECT_TRUE(mouse_keys->turned_on());
  hooks.mouse_keys_viewer_stopped("viewer-1");

  auto capture = hooks.start_capture(platform::CaptureSource::display(1), {1920, 100, 30, 2000},
                                     [](platform::EncodedFrame) {});
  ASSERT_TRUE(capture) << capture.error().display();
  // The source keeps its own size; the 1920 limit in the settings does not enlarge it.
  EXPECT_EQ((*capture)->source_size(), (FrameSize{640, 360}));
  (*capture)->stop();
  EXPECT_TRUE((*capture)->wait_stopped(10s));
}

// Takes the record by value so the coroutine keeps it alive while suspended. The answer is
// dropped: the future made from this task tells only that the change is over.
boost::asio::awaitable<void> settle_change(std::shared_ptr<SessionShared> shared, bool keyframe) {
  auto change = change_bitrate_in_place(shared, keyframe);
  auto answer = co_await std::move(change);
  (void)answer;
}

// The tick, the stream controller, quality switches and restarts on several threads at once:
// what the thread sanitizer build watches.
TEST(MediaTick, TickControllerSwitchesAndRestartsRunTogether) {
  MediaFixture f;
  f.run_with({1920, 100, 60, 4500});
  // Three threads serve the controller and the changes; together with the tick thread and the
  // test's own thread, five are active.
  boost::asio::thread_pool runtime(3);
  auto controller =
      boost::asio::co_spawn(runtime, stream_controller(f.shared), boost::asio::use_future);
  std::atomic<bool> done{false};
  std::thread tick([&] {
    media_feedback::FeedbackStats feedback;
    for (int i = 0; i < 200; ++i) {
      refresh_running_settings(*f.shared);
      rate_control::RateInput in;
      in.packets = 100;
      // Ticks 0, 7, 14 and so on lose 30 of 100 packets and the others none, so decisions keep
      // moving in both directions.
      in.lost = i % 7 == 0 ? 30 : 0;
      in.send_kbps = 3000;
      // Time is computed from the index, one second per tick, so 200 ticks cover 200 seconds
      // without waiting or sharing the manual clock.
      auto status = rate_tick(*f.shared, base::TimePoint{} + 1h + i * 1s, in);
      set_feedback_budgets(*f.shared, feedback, status);
      report_keyframes(*f.shared, base::TimePoint{} + 1h + i * 1s);
      (void)lossless_budget_bps(*f.shared, 20);
      (void)request_viewer_keyframe(*f.shared, i % 2 == 0);
    }
    done = true;
  });
  std::vector<std::future<void>> changes;
  for (int i = 0; i < 20; ++i) {
    const auto preset = i % 2 ? proto::QualityPreset::speed() : proto::QualityPreset::quality();
    // Adaptation is switched on at 0 and 10, off at 5 and 15, and left alone otherwise. The answer
    // is passed on as the keyframe argument, so a switch that changed nothing asks for a keyframe.
    const bool same = apply_quality_change(*f.shared, preset,
                                           i % 5 == 0 ? std::optional(i % 10 == 0) : std::nullopt);
    changes.push_back(
        boost::asio::co_spawn(runtime, settle_change(f.shared, same), boost::asio::use_future));
  }
  tick.join();
  // The ticks and changes finish before the stop is requested, so the controller stays available
  // for all of them.
  for (auto& c : changes) c.get();
  f.shared->stop_requested.store(true);
  // The wake-up follows the flag so that a waiting controller looks at it. Its future is collected
  // before the pool is joined, because join() waits for work still running there.
  f.shared->stream_wake.notify();
  controller.get();
  runtime.join();
  EXPECT_TRUE(done);
  // No change was scripted to fail, so running settings must still be in place at the end.
  EXPECT_TRUE(f.shared->running_settings.get());
}

}  // namespace
}  // namespace tq::core::session
