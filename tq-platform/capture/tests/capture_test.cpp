#include <future>

#include "tq-platform/capture/tests/capture_fixture.hpp"
#include "tq-platform/sys/scheduling.hpp"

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
  EXPECT_EQ(CaptureSource::from_wire(1, 918), CaptureSource::window(918));
  EXPECT_EQ(CaptureSource::from_wire(7, 1), CaptureSource::display(1));
  EXPECT_EQ(debug_form(CaptureSource::window(918)), "Window(918)");
  EXPECT_EQ(debug_form(CaptureSource::display(1)), "Display(1)");
}

// The capture thread itself: start-up and its answer, the wait between passes, the stop.
class CaptureThread : public CaptureFixture {
 protected:
  Result<std::unique_ptr<CaptureHandle>> start(CaptureSource source) {
    return start_capture(
        source, {1920, 100, 10, 2000},
        [this](EncodedFrame f) {
          {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(f));
          }
          delivered.notify_all();
        },
        env);
  }
  void await_frames(std::size_t n) {
    std::unique_lock lock(mutex);
    delivered.wait(lock, [&] { return frames.size() >= n; });
  }
  std::mutex mutex;
  std::condition_variable delivered;
};

TEST_F(CaptureThread, StreamsWakesForABoostAndStopsDuringItsWait) {
  scene->new_frames = false;                  // one picture, then refinements
  auto h = start(CaptureSource::display(7));  // no display 7: the primary one
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ((*h)->source_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  await_frames(1);  // the first pass runs at once
  EXPECT_EQ(streams_running(), 1u);
  clock.advance(100ms);
  await_frames(2);  // a refinement of the same picture
  // The thread now waits 100 ms of the clock; under a boost the next pass comes 5 ms after
  // this one began (the picture is older than a frame interval by then).
  (*h)->request_keyframe();
  (*h)->boost();
  clock.advance(5ms);
  await_frames(3);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_FALSE(frames[1].keyframe);
    EXPECT_TRUE(frames[2].keyframe);
  }
  // A stop ends the wait without the clock moving.
  (*h)->stop();
  EXPECT_TRUE((*h)->wait_stopped(1h));
  EXPECT_EQ(streams_running(), 0u);
  EXPECT_EQ((*h)->set_frame_rate(5).text, "the capture thread has stopped");
}

TEST_F(CaptureThread, StartFailuresAreItsAnswer) {
  auto missing = start(CaptureSource::window(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Window 5 not found");
  script->software_creation_fails = true;
  auto encoder = start(CaptureSource::display(1));
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().display(), "no software encoder");
  scene->open_failure = "Window not found or has no size";
  auto window = start(CaptureSource::window(77));
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().display(), "Window not found or has no size");
  scene->monitors.monitors.clear();
  auto none = start(CaptureSource::display(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Display 1 not found");
  EXPECT_EQ(streams_running(), 0u);  // a failed start never stays in the scope
}

}  // namespace
}  // namespace tq::platform::testing
