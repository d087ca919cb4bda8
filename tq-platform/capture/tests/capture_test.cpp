#include <future>

#include "tq-platform/capture/capture_cells.hpp"
#include "tq-platform/encode/encoder_control.hpp"
#include "tq-platform/sys/scheduling.hpp"
#include "tq-platform/capture/tests/capture_fixture.hpp"

namespace tq::platform::testing {
namespace {

TEST(StreamPlan, Sizing) {
  struct Case {
    std::uint32_t sw, sh;
    CaptureSettings s;
    std::uint32_t w, h, fps, bps;
  };
  const Case cases[] = {
      {2560, 1440, {1920, 100, 30, 8000}, 1920, 1080, 30, 8'000'000},
      {2560, 1440, {1920, 50, 30, 8000}, 960, 540, 30, 8'000'000},
      {500, 300, {1920, 10, 30, 8000}, 320, 192, 30, 8'000'000},
      {1001, 601, {1920, 100, 30, 8000}, 1000, 600, 30, 8'000'000},
      {400, 300, {1920, 99, 30, 8000}, 396, 296, 30, 8'000'000},
      {400, 300, {1920, 50, 30, 8000}, 320, 240, 30, 8'000'000},
      {400, 300, {0, 100, 30, 8000}, 2, 2, 30, 8'000'000},
      {1, 1, {1920, 100, 0, 8000}, 2, 2, 5, 8'000'000},
      {640, 480, {1920, 100, 240, 4'294'968}, 640, 480, 60, 4'294'967'295u},
  };
  for (const auto& c : cases) {
    auto p = plan_stream(c.sw, c.sh, c.s);
    EXPECT_EQ(p.width, c.w) << c.sw << "x" << c.sh << " " << c.s.scale_percent;
    EXPECT_EQ(p.height, c.h) << c.sw << "x" << c.sh << " " << c.s.scale_percent;
    EXPECT_EQ(p.fps, c.fps);
    EXPECT_EQ(p.bitrate_bps, c.bps);
  }
  EXPECT_EQ(kbps_to_bps(4'294'967), 4'294'967'000u);
  EXPECT_EQ(kbps_to_bps(UINT32_MAX), UINT32_MAX);
}

TEST(EncoderChangeText, DebugForms) {
  EXPECT_EQ(debug_form({EncoderChange::Bitrate{2500000, true}}),
            "Bitrate { bits_per_second: 2500000, allow_rebuild: true }");
  EXPECT_EQ(debug_form({EncoderChange::FrameRate{24}}), "FrameRate(24)");
  EXPECT_EQ(debug_form({EncoderChange::Rate{24, 2500000}}),
            "Rate { fps: 24, bits_per_second: 2500000 }");
  EXPECT_EQ(debug_form(CaptureSource::from_wire(1, 918)), "Window(918)");
  EXPECT_EQ(debug_form(CaptureSource::from_wire(7, 1)), "Display(1)");
}

TEST_F(CaptureFixture, DisplayStreamsKeyframeFirstAndStops) {
  start_display();
  EXPECT_EQ(handle->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  EXPECT_EQ(handle->encoder_name(), "fake software encoder");
  EXPECT_EQ(handle->desktop_area(), (DesktopRect{0, 0, 640, 360}));
  run_for(500ms);
  auto f = frames_copy();
  ASSERT_GE(f.size(), 4u);
  EXPECT_TRUE(f[0].keyframe);
  EXPECT_FALSE(f[1].keyframe);
  EXPECT_EQ(f[0].width, 640u);
  EXPECT_FALSE(handle->is_stalled());
  EXPECT_EQ(handle->since_last_image(), std::optional<base::Duration>(0ms));
  EXPECT_EQ(streams_running(), 1u);
  handle->stop();
  for (int i = 0; i < 500 && !handle->wait_stopped(0ms); ++i) nudge(1ms);
  EXPECT_TRUE(handle->wait_stopped(0ms));
  for (int i = 0; i < 500 && streams_running() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(streams_running(), 0u);
  EXPECT_EQ(handle->set_frame_rate(5).text, "the capture thread has stopped");
}

TEST_F(CaptureFixture, UnknownNumberCapturesThePrimaryDisplay) {
  auto h = start(0, 7);
  ASSERT_TRUE(h);
  handle = std::move(*h);
  EXPECT_EQ(handle->source_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
}

TEST_F(CaptureFixture, StartFailures) {
  auto missing = start(1, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Window 5 not found");
  scene->monitors.monitors.clear();
  auto none = start(0, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(streams_running(), 0u);  // a failed start never enters the scope
  EXPECT_EQ(none.error().display(), "Display 1 not found");
  scene->open_failure = "Window not found or has no size";
  auto window = start(1, 77);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().display(), "Window not found or has no size");
}

TEST_F(CaptureFixture, EncoderFailureAtStartIsTheError) {
  script->software_creation_fails = true;
  auto h = start(0, 1);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "no software encoder");
}

TEST_F(CaptureFixture, DisplayThatCannotOpenPausesAndRecovers) {
  scene->open_failure = "DP-1 is away";
  start_display();
  EXPECT_EQ(handle->pause_reason(), "DP-1 is away");
  EXPECT_FALSE(handle->since_last_image());
  run_for(300ms);
  EXPECT_EQ(frame_count(), 0u);
  {
    std::lock_guard lock(scene->mutex);
    scene->open_failure.reset();
  }
  run_for(400ms);
  EXPECT_FALSE(handle->pause_reason());
  EXPECT_GT(frame_count(), 0u);
}

TEST_F(CaptureFixture, FailureWhileCapturingPausesThenReopens) {
  start_display();
  run_for(200ms);
  int opens;
  {
    std::lock_guard lock(scene->mutex);
    scene->acquire_failures = {"desktop image lost"};
    opens = scene->opens;
  }
  step(100ms);
  EXPECT_EQ(handle->pause_reason(), "desktop image lost");
  EXPECT_FALSE(handle->is_stalled());
  run_for(300ms);
  EXPECT_FALSE(handle->pause_reason());
  std::lock_guard lock(scene->mutex);
  EXPECT_EQ(scene->opens, opens + 1);
}

TEST_F(CaptureFixture, StalledWhenNoFrameIsDeliveredForSixSeconds) {
  start_display();
  run_for(300ms);
  {
    std::lock_guard lock(script->mutex);
    script->silent = true;
  }
  run_for(5s);
  EXPECT_FALSE(handle->is_stalled());
  run_for(1200ms);
  EXPECT_TRUE(handle->is_stalled());
}

TEST_F(CaptureFixture, RateChangesAreAnsweredByTheCaptureThread) {
  start_display({1920, 100, 30, 2000});
  clock.await_waiters(1);
  auto in_place = std::async(std::launch::async, [&] { return handle->set_bitrate_in_place(50'000); });
  step(34ms, 1);
  EXPECT_EQ(in_place.get().kind, ChangeOutcome::kApplied);
  EXPECT_EQ(handle->bitrate(), 100'000u);  // raised to the floor
  clock.await_waiters(1);
  auto fps = std::async(std::launch::async, [&] { return handle->set_frame_rate(100); });
  step(34ms, 1);
  EXPECT_EQ(fps.get().kind, ChangeOutcome::kApplied);  // 30, the start rate: no rebuild
  EXPECT_EQ(created().size(), 1u);
  clock.await_waiters(1);
  auto slower = std::async(std::launch::async, [&] { return handle->set_frame_rate(1); });
  step(34ms, 1);
  EXPECT_EQ(slower.get().kind, ChangeOutcome::kApplied);
  EXPECT_EQ(handle->frame_rate(), 5u);
  EXPECT_EQ(created().back(), "software 640x360 5 100 0");
}

TEST_F(CaptureFixture, ASecondRequestWhileOneWaitsIsNotYet) {
  start_display();
  clock.await_waiters(1);
  auto first = std::async(std::launch::async, [&] { return handle->set_frame_rate(7); });
  clock.await_waiters(2);
  auto second = handle->set_rate(6, 200'000);
  EXPECT_EQ(second, (ChangeOutcome{ChangeOutcome::kNotYet, "an earlier encoder change is still pending"}));
  step(100ms, 1);
  EXPECT_EQ(first.get().kind, ChangeOutcome::kApplied);
}

TEST_F(CaptureFixture, ABusyCaptureThreadAnswersNotYetWithinTheLimit) {
  start_display();
  {
    std::lock_guard lock(script->mutex);
    script->hold = true;
  }
  // The next encode step blocks.
  for (;;) {
    {
      std::lock_guard lock(script->mutex);
      if (script->blocked > 0) break;
    }
    if (clock.waiters() > 0) clock.advance(100ms);
    std::this_thread::yield();
  }
  auto change = std::async(std::launch::async, [&] { return handle->set_frame_rate(7); });
  clock.await_waiters(1);  // the sender waits on the clock
  clock.advance(1599ms);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(change.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(change.get(),
            (ChangeOutcome{ChangeOutcome::kNotYet,
                           "the capture thread did not apply FrameRate(7) within 1600 ms"}));
  // A request left queued when the thread stops is refused as such.
  clock.await_waiters(0);
  auto queued = std::async(std::launch::async, [&] { return handle->set_rate(6, 300'000); });
  // Stop only once the request has reached the handle: it either answered at once or waits.
  while (queued.wait_for(0s) != std::future_status::ready && clock.waiters() == 0) {
    std::this_thread::yield();
  }
  handle->stop();
  {
    std::lock_guard lock(script->mutex);
    script->hold = false;
  }
  script->held.notify_all();
  for (int i = 0; i < 20000 && queued.wait_for(0s) != std::future_status::ready; ++i) nudge(5ms);
  auto out = queued.get();
  // The earlier request was still in the slot (taken only at the next pass): the second one
  // found it pending, or, once the first was taken, was dropped with the stopping thread.
  EXPECT_TRUE(out == (ChangeOutcome{ChangeOutcome::kNotYet, "an earlier encoder change is still pending"}) ||
              out == (ChangeOutcome{ChangeOutcome::kFailed, "the capture thread stopped before applying the change"}))
      << out.text;
}

TEST_F(CaptureFixture, ARequestAfterStopFails) {
  start_display();
  handle->stop();
  // A stopped capture refuses at once without touching the channel.
  EXPECT_EQ(handle->send_encoder_change({EncoderChange::FrameRate{7}}),
            (ChangeOutcome{ChangeOutcome::kFailed, "the capture thread has stopped"}));
}

TEST_F(CaptureFixture, AClearPointWithoutIdrIsNoKeyframe) {
  script->keyframes_only_clean_points = true;
  start_display();
  run_for(300ms);
  for (const auto& f : frames_copy()) EXPECT_FALSE(f.keyframe);
  // The first ignored request forces again; the second rebuilds the encoder.
  EXPECT_GE(created().size(), 2u);
}

TEST_F(CaptureFixture, HardwareFallsBackToSoftwareAfterTwoFailures) {
  script->hardware = {{"fake hardware encoder", "VEN_10DE"}};
  start_display();
  EXPECT_EQ(handle->encoder_name(), "fake hardware encoder");
  {
    std::lock_guard lock(script->mutex);
    script->hardware_failures = 2;
  }
  run_for(400ms);
  auto made = created();
  ASSERT_GE(made.size(), 3u);
  EXPECT_EQ(made[1].rfind("hardware", 0), 0u);
  EXPECT_EQ(made[2].rfind("software", 0), 0u);
  EXPECT_EQ(handle->encoder_name(), "fake software encoder");
}

TEST_F(CaptureFixture, HardwareThatFailsItsKeyframeTestIsNotUsed) {
  script->hardware = {{"stubborn", std::nullopt}};
  script->hardware_ignores_keyframes = true;
  std::thread mover([&] {
    // The keyframe test polls for a second of the clock.
    for (int i = 0; i < 2000 && !handle; ++i) nudge(1ms);
  });
  auto h = start(0, 1);
  mover.join();
  ASSERT_TRUE(h);
  handle = std::move(*h);
  EXPECT_EQ(handle->encoder_name(), "fake software encoder");
}

TEST_F(CaptureFixture, SlowSoftwareEncodingDownscalesAndTheHandleShowsIt) {
  scene->monitors.monitors[0].details->rect = {0, 0, 1280, 720};
  script->encode_time = 150ms;
  scene->new_frames = false;  // an idle desktop: refinement frames only
  start_display();
  run_for(2s);
  for (int i = 0; i < 40 && handle->frame_size().first == 1280; ++i) step(100ms);
  EXPECT_EQ(handle->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{852, 480}));
  for (int i = 0; i < 80 && handle->frame_size().first == 852; ++i) step(100ms);
  EXPECT_EQ(handle->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  EXPECT_EQ(handle->source_size(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  run_for(4s);  // never smaller than min(start width, 640)
  EXPECT_EQ(handle->frame_size().first, 640u);
  auto f = frames_copy();
  EXPECT_EQ(f.back().width, 640u);
}

TEST_F(CaptureFixture, OutputAtTheSizeLimitRebuildsWithABiggerBufferRemembered) {
  script->hardware = {{"limited", std::nullopt}};
  script->frame_bytes = 3000;
  script->size_limit = 3000;
  start_display({1920, 100, 10, 2000});
  run_for(300ms);
  // 2000 kbit/s at 10 fps: a 25,000-byte budget; the first rebuild doubles it, and the buffer
  // keeps doubling up to a second of the stream while frames still hit the limit.
  ASSERT_GE(created().size(), 2u);
  EXPECT_EQ(created()[1], "hardware 640x360 10 2000 50000");
  EXPECT_EQ(remembered_buffer_size(640, 360), 250'000u);
}

TEST_F(CaptureFixture, PointerUpdatesAndAListenerThatCallsBack) {
  start_display();
  std::vector<PointerUpdate> seen;
  std::mutex m;
  handle->set_pointer_listener([&](const PointerUpdate& u) {
    std::lock_guard lock(m);
    seen.push_back(u);
    // Calling back into the handle from the listener must not deadlock.
    handle->request_keyframe();
    if (seen.size() == 1) handle->set_pointer_listener([&](const PointerUpdate& v) {
      std::lock_guard lock2(m);
      seen.push_back(v);
    });
  });
  {
    std::lock_guard lock(scene->mutex);
    scene->cursor.image = std::make_shared<const PointerImage>(named_pointer_image("text"));
    scene->cursor.x = 640;  // the right edge
    scene->cursor.y = 180;
  }
  step(100ms);
  step(100ms);
  {
    std::lock_guard lock(scene->mutex);
    scene->cursor.inside = false;
  }
  step(100ms);
  std::lock_guard lock(m);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen[0].visible);
  EXPECT_EQ(seen[0].position, (std::pair<double, double>{1.0, 0.5}));
  EXPECT_EQ(seen[0].image->keyword, "text");
  // The new listener got a full update, then the pointer left the screen.
  EXPECT_TRUE(seen[1].visible);
  EXPECT_FALSE(seen.back().visible);
  EXPECT_FALSE(seen.back().position);
}

TEST_F(CaptureFixture, WindowCapturePausesWhenTheWindowCloses) {
  auto h = start(1, 77);
  ASSERT_TRUE(h) << h.error().display();
  handle = std::move(*h);
  EXPECT_EQ(handle->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{400, 300}));
  EXPECT_FALSE(handle->desktop_area());
  run_for(200ms);
  {
    std::lock_guard lock(scene->mutex);
    scene->acquire_failures = {"Window closed"};
    scene->windows.erase(77);
  }
  run_for(1s);
  EXPECT_EQ(handle->pause_reason(), "Window not found or has no size");
}

TEST_F(CaptureFixture, DisplayThatMovesAndResizes) {
  start_display();
  run_for(200ms);
  {
    std::lock_guard lock(scene->mutex);
    scene->monitors.monitors[0].details->rect = {100, 0, 740, 360};
    scene->picture_size = std::pair{800u, 600u};
  }
  run_for(200ms);
  EXPECT_EQ(handle->desktop_area(), (DesktopRect{100, 0, 640, 360}));
  EXPECT_TRUE(handle->size_changed());
}

}  // namespace
}  // namespace tq::platform::testing
