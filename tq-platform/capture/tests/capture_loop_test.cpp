// The capture loop pass by pass on the synthetic backend: no capture thread, a manual clock.

#include "tq-platform/capture/tests/capture_fixture.hpp"
#include "tq-platform/encode/encoder_control.hpp"
#include "tq-platform/sys/scheduling.hpp"

namespace tq::platform::testing {
namespace {

TEST_F(CaptureFixture, DisplayStreamsKeyframeFirstWithTimestamps) {
  open_display();
  EXPECT_EQ(handle->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  EXPECT_EQ(handle->encoder_name(), "fake software encoder");
  EXPECT_EQ(handle->desktop_area(), (DesktopRect{0, 0, 640, 360}));
  const base::TimePoint first = clock.now();
  run_for(400ms);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_FALSE(frames[1].keyframe);
  EXPECT_EQ(frames[0].width, 640u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].capture_time, first + i * 100ms) << i;
    EXPECT_EQ(frames[i].duration, 100ms);
  }
  EXPECT_FALSE(handle->is_stalled());
  EXPECT_EQ(handle->since_last_image(), std::optional<base::Duration>(0ms));
}

TEST_F(CaptureFixture, RefinementsOfAStillPictureAreStampedWhenEncoded) {
  scene->new_frames = false;
  open_display();
  const base::TimePoint taken = clock.now();
  step(100ms);  // within 2 s of the change: refined at the frame rate
  step(100ms);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].capture_time, taken);
  EXPECT_EQ(frames[1].capture_time, taken + 100ms);
  EXPECT_EQ(frames[2].capture_time, taken + 200ms);
  EXPECT_EQ(handle->since_last_image(), std::optional<base::Duration>(200ms));
}

TEST_F(CaptureFixture, CommandsTakeEffectAtTheNextPass) {
  struct Planner : StillTilesPlanner {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> seen;
    void plan_still_tiles(std::uint64_t generation, const BgraView& picture) override {
      seen.emplace_back(generation, picture.width);
    }
  };
  auto planner = std::make_shared<Planner>();
  open_display();
  EXPECT_TRUE(handle->attach_still_tiles(planner, 7));
  handle->request_keyframe();
  EXPECT_TRUE(planner->seen.empty());
  step(100ms);
  ASSERT_EQ(planner->seen.size(), 1u);
  EXPECT_EQ(planner->seen[0], (std::pair<std::uint64_t, std::uint32_t>{7, 640}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[1].keyframe);
  auto stop = shared->mailbox.post(CaptureCommand::Stop{});
  EXPECT_FALSE(handle->wait_stopped(0ms));
  EXPECT_FALSE(loop->pass(clock.now()));
  EXPECT_TRUE(handle->wait_stopped(0ms));
  ASSERT_TRUE(stop.answer->peek());  // answered once the loop has ended
  EXPECT_TRUE(*stop.answer->peek());
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(streams_running(), 0u);
}

TEST_F(CaptureFixture, StillTilesAttachedToAStillScreenGetItsPicture) {
  struct Planner : StillTilesPlanner {
    std::vector<std::uint64_t> seen;
    void plan_still_tiles(std::uint64_t generation, const BgraView&) override {
      seen.push_back(generation);
    }
  };
  scene->new_frames = false;
  open_display();
  step(3s);  // the still picture is settled: nothing changes from here on
  auto planner = std::make_shared<Planner>();
  EXPECT_TRUE(handle->attach_still_tiles(planner, 3));
  step(100ms);
  step(100ms);
  EXPECT_EQ(planner->seen, std::vector<std::uint64_t>{3});
}

TEST_F(CaptureFixture, DisplayThatCannotOpenPausesAndRecovers) {
  scene->open_failure = "DP-1 is away";
  open_display();
  EXPECT_EQ(handle->pause_reason(), "DP-1 is away");
  EXPECT_FALSE(handle->since_last_image());
  run_for(300ms);
  EXPECT_TRUE(frames.empty());
  scene->open_failure.reset();
  run_for(400ms);
  EXPECT_FALSE(handle->pause_reason());
  EXPECT_FALSE(frames.empty());
}

TEST_F(CaptureFixture, FailureWhileCapturingPausesThenReopens) {
  open_display();
  run_for(200ms);
  scene->acquire_failures = {"desktop image lost"};
  const int opens = scene->opens;
  step(100ms);
  EXPECT_EQ(handle->pause_reason(), "desktop image lost");
  EXPECT_FALSE(handle->is_stalled());
  run_for(300ms);
  EXPECT_FALSE(handle->pause_reason());
  EXPECT_EQ(scene->opens, opens + 1);
}

TEST_F(CaptureFixture, StalledWhenNoFrameIsDeliveredForSixSeconds) {
  open_display();
  run_for(300ms);
  script->silent = true;
  run_for(5s);
  EXPECT_FALSE(handle->is_stalled());
  run_for(1200ms);
  EXPECT_TRUE(handle->is_stalled());
}

TEST_F(CaptureFixture, AStuckPassCountsAsStalled) {
  open_display();
  run_for(300ms);
  EXPECT_FALSE(handle->is_stalled());
  clock.advance(6s);  // no pass began since
  EXPECT_TRUE(handle->is_stalled());
}

TEST_F(CaptureFixture, RateChangesAreAnsweredByTheLoop) {
  open_display({1920, 100, 30, 2000});
  EXPECT_EQ(answered([&] { return handle->set_bitrate_in_place(50'000); }).kind,
            ChangeOutcome::kApplied);
  EXPECT_EQ(handle->bitrate(), 100'000u);  // raised to the floor
  // 30, the start rate: no rebuild.
  EXPECT_EQ(answered([&] { return handle->set_frame_rate(100); }).kind, ChangeOutcome::kApplied);
  EXPECT_EQ(created().size(), 1u);
  EXPECT_EQ(answered([&] { return handle->set_frame_rate(1); }).kind, ChangeOutcome::kApplied);
  EXPECT_EQ(handle->frame_rate(), 5u);
  EXPECT_EQ(created().back(), "software 640x360 5 100 0");
  step(200ms);
  EXPECT_EQ(frames.back().duration, 200ms);  // the new frame interval
}

TEST_F(CaptureFixture, OneRateChangeWaitsAtATime) {
  open_display();
  auto first = std::async(std::launch::async, [&] { return handle->set_frame_rate(7); });
  while (!shared->mailbox.change_waiting()) std::this_thread::yield();
  EXPECT_EQ(handle->set_rate(6, 200'000),
            (ChangeOutcome{ChangeOutcome::kNotYet, "an earlier encoder change is still pending"}));
  step(100ms);
  EXPECT_EQ(first.get().kind, ChangeOutcome::kApplied);
}

TEST_F(CaptureFixture, AnUntakenChangeIsNotYetAfterTheLimitAndDroppedAtTheStop) {
  open_display();
  auto late = std::async(std::launch::async, [&] { return handle->set_frame_rate(7); });
  while (!shared->mailbox.change_waiting()) std::this_thread::yield();
  clock.await_waiters(1);  // the caller waits on the clock
  clock.advance(1600ms);
  EXPECT_EQ(late.get(),
            (ChangeOutcome{ChangeOutcome::kNotYet,
                           "the capture thread did not apply FrameRate(7) within 1600 ms"}));
  // The request is still queued; a second one finds it, and the stop drops the first.
  auto queued = std::async(std::launch::async, [&] { return handle->set_rate(6, 300'000); });
  EXPECT_EQ(queued.get(),
            (ChangeOutcome{ChangeOutcome::kNotYet, "an earlier encoder change is still pending"}));
  step(100ms);  // the loop takes and applies the first one: the slot is free again
  auto dropped = std::async(std::launch::async, [&] { return handle->set_rate(6, 300'000); });
  while (!shared->mailbox.change_waiting()) std::this_thread::yield();
  handle->stop();
  EXPECT_FALSE(loop->pass(clock.now()));
  EXPECT_EQ(dropped.get(),
            (ChangeOutcome{ChangeOutcome::kFailed,
                           "the capture thread stopped before applying the change"}));
  // Once stopped, a request is refused at once.
  EXPECT_EQ(handle->send_encoder_change({EncoderChange::FrameRate{7}}),
            (ChangeOutcome{ChangeOutcome::kFailed, "the capture thread has stopped"}));
}

TEST_F(CaptureFixture, AClearPointWithoutIdrIsNoKeyframe) {
  script->keyframes_only_clean_points = true;
  open_display();
  run_for(300ms);
  for (const auto& f : frames) EXPECT_FALSE(f.keyframe);
  // The first ignored request forces again; the second rebuilds the encoder.
  EXPECT_GE(created().size(), 2u);
}

TEST_F(CaptureFixture, HardwareFallsBackToSoftwareAfterTwoFailures) {
  script->hardware = {{"fake hardware encoder", "VEN_10DE"}};
  open_display();
  EXPECT_EQ(handle->encoder_name(), "fake hardware encoder");
  script->hardware_failures = 2;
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
  // The keyframe test polls the encoder for a second of the clock, a millisecond at a time.
  std::atomic<bool> opened{false};
  std::thread mover([&] {
    while (!opened) {
      if (clock.waiters() > 0) clock.advance(1ms);
      std::this_thread::yield();
    }
  });
  auto r = open(CaptureSource::display(1));
  opened = true;
  mover.join();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(handle->encoder_name(), "fake software encoder");
}

TEST_F(CaptureFixture, SlowSoftwareEncodingDownscalesAndTheHandleShowsIt) {
  scene->monitors.monitors[0].details->rect = {0, 0, 1280, 720};
  script->encode_time = 150ms;
  scene->new_frames = false;  // an idle desktop: refinement frames only
  open_display();
  run_for(2s);
  for (int i = 0; i < 40 && handle->frame_size().first == 1280; ++i) step(100ms);
  EXPECT_EQ(handle->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{852, 480}));
  for (int i = 0; i < 80 && handle->frame_size().first == 852; ++i) step(100ms);
  EXPECT_EQ(handle->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  EXPECT_EQ(handle->source_size(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  run_for(4s);  // never smaller than min(start width, 640)
  EXPECT_EQ(handle->frame_size().first, 640u);
  EXPECT_EQ(frames.back().width, 640u);
}

TEST_F(CaptureFixture, OutputAtTheSizeLimitRebuildsWithABiggerBufferRemembered) {
  script->hardware = {{"limited", std::nullopt}};
  script->frame_bytes = 3000;
  script->size_limit = 3000;
  open_display({1920, 100, 10, 2000});
  run_for(300ms);
  // 2000 kbit/s at 10 fps: a 25,000-byte budget; the first rebuild doubles it, and the buffer
  // keeps doubling up to a second of the stream while frames still hit the limit.
  ASSERT_GE(created().size(), 2u);
  EXPECT_EQ(created()[1], "hardware 640x360 10 2000 50000");
  EXPECT_EQ(remembered_buffer_size(640, 360), 250'000u);
}

TEST_F(CaptureFixture, PointerUpdatesAndAListenerThatCallsBack) {
  open_display();
  std::vector<PointerUpdate> seen;
  handle->set_pointer_listener([&](const PointerUpdate& u) {
    seen.push_back(u);
    // Calling back into the handle from the listener must not block the loop.
    handle->request_keyframe();
    if (seen.size() == 1)
      handle->set_pointer_listener([&](const PointerUpdate& v) { seen.push_back(v); });
  });
  scene->cursor.image = std::make_shared<const PointerImage>(named_pointer_image("text"));
  scene->cursor.x = 640;  // the right edge
  scene->cursor.y = 180;
  step(100ms);
  step(100ms);
  scene->cursor.inside = false;
  step(100ms);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].visible);
  EXPECT_EQ(seen[0].position, (std::pair<double, double>{1.0, 0.5}));
  EXPECT_EQ(seen[0].image->keyword, "text");
  // The new listener got a full update, then the pointer left the screen.
  EXPECT_TRUE(seen[1].visible);
  EXPECT_FALSE(seen[2].visible);
  EXPECT_FALSE(seen[2].position);
}

// A new image that names its changed rows has only those converted, into the conversion of
// the image before; a picture with the pointer drawn in is converted whole, and so is every
// picture at least once a second. The fake names fewer rows than it changes, which shows
// which pictures were converted in part.
TEST_F(CaptureFixture, ChangedRowsAloneAreConvertedAndTheWholePictureOnceASecond) {
  scene->keep_picture = true;
  script->keep_nv12 = true;
  scene->changed_rows = std::vector<RowSpan>{{10, 13}, {200, 201}};
  scene->reported_rows = std::vector<RowSpan>{{10, 11}};
  scene->cursor.image = std::make_shared<const PointerImage>(named_pointer_image("default"));
  auto whole = [&](bool arrow) {
    BgraImage pic = scene->kept;
    if (arrow) draw_builtin_arrow(pic, 10, 10);
    std::vector<std::uint8_t> out(nv12_size(640, 360));
    EXPECT_TRUE(bgra_to_nv12(pic.view(), 640, 360, out));
    return out;
  };
  open_display();
  step(100ms);  // the pointer is drawn in: whole
  EXPECT_EQ(script->nv12, whole(true));
  handle->set_pointer_listener([](const PointerUpdate&) {});
  step(100ms);  // nothing drawn, but the conversion before had the pointer: whole
  EXPECT_EQ(script->nv12, whole(false));
  const base::TimePoint whole_at = clock.now();
  step(100ms);  // in part: rows 12 and 200 are left as they were
  EXPECT_NE(script->nv12, whole(false));
  scene->reported_rows.reset();
  step(100ms);  // the rows named are the rows changed
  EXPECT_EQ(script->nv12, whole(false));
  scene->reported_rows = std::vector<RowSpan>{{10, 11}};
  while (clock.now() + 100ms < whole_at + 1s) {
    step(100ms);
    EXPECT_NE(script->nv12, whole(false));
  }
  step(100ms);  // a second after the last whole conversion
  EXPECT_EQ(script->nv12, whole(false));
  // The pointer drawn into a picture that did not change: the next image is converted whole.
  handle->set_pointer_listener({});
  scene->new_frames = false;
  step(100ms);
  EXPECT_EQ(script->nv12, whole(true));
  scene->new_frames = true;
  scene->cursor.inside = false;
  step(100ms);
  EXPECT_EQ(script->nv12, whole(false));
}

TEST_F(CaptureFixture, WindowCapturePausesWhenTheWindowCloses) {
  auto r = open(CaptureSource::window(77));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(handle->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{400, 300}));
  EXPECT_FALSE(handle->desktop_area());
  run_for(200ms);
  scene->acquire_failures = {"Window closed"};
  scene->windows.erase(77);
  run_for(1s);
  EXPECT_EQ(handle->pause_reason(), "Window not found or has no size");
}

TEST_F(CaptureFixture, DisplayThatMovesAndResizes) {
  open_display();
  run_for(200ms);
  scene->monitors.monitors[0].details->rect = {100, 0, 740, 360};
  scene->picture_size = std::pair{800u, 600u};
  run_for(200ms);
  EXPECT_EQ(handle->desktop_area(), (DesktopRect{100, 0, 640, 360}));
  EXPECT_TRUE(handle->size_changed());
}

}  // namespace
}  // namespace tq::platform::testing
