#pragma once
// A capture on the synthetic backend and a manual clock, stepped pass by pass.

#include <gtest/gtest.h>

#include <thread>

#include "tq-platform/capture/capture.hpp"
#include "tq-platform/fake/fake_capture.hpp"
#include "tq-platform/fake/fake_encoder.hpp"

namespace tq::platform::testing {

using namespace std::chrono_literals;

class CaptureFixture : public ::testing::Test {
 protected:
  CaptureFixture() {
    scene->monitors.monitors = {
        {1, sys::MonitorDetails{{0, 0, 640, 360}, "DP-1", true}, 96},
        {2, sys::MonitorDetails{{640, 0, 1280, 480}, "DP-2", false}, 96}};
    scene->windows[77] = {100, 100, 500, 400};
    script->clock = &clock;
    env.clock = &clock;
    env.backend = std::make_shared<fake::FakeCaptureBackend>(scene);
    env.transforms = std::make_shared<fake::FakeEncoderTransforms>(script);
  }
  ~CaptureFixture() override {
    if (handle) {
      handle->stop();
      // Let the thread see the stop and end before the fixture's objects go.
      for (int i = 0; i < 20000 && !handle->wait_stopped(0ms); ++i) nudge(5ms);
    }
  }

  Result<std::unique_ptr<CaptureHandle>> start(std::uint32_t kind, std::uint32_t id,
                                               CaptureSettings settings = {1920, 100, 10, 2000}) {
    auto sink = [this](EncodedFrame f) {
      std::lock_guard lock(frames_mutex);
      frames.push_back(std::move(f));
    };
    return start_capture(kind, id, settings, sink, env);
  }

  void start_display(CaptureSettings settings = {1920, 100, 10, 2000}) {
    auto h = start(0, 1, settings);
    ASSERT_TRUE(h) << h.error().display();
    handle = std::move(*h);
  }

  // Lets the capture thread finish its pass and block on the clock again, then moves the
  // clock by `d`. `others` counts test threads that also wait on the clock.
  void step(base::Duration d, int others = 0) {
    clock.await_waiters(1 + others);
    clock.advance(d);
    auto t0 = std::chrono::steady_clock::now();
    while (clock.waiters() > others && std::chrono::steady_clock::now() - t0 < 200ms)
      std::this_thread::yield();
    clock.await_waiters(1);
  }
  void nudge(base::Duration d) {
    clock.advance(d);
    std::this_thread::sleep_for(200us);
  }
  // Passes of 100 ms (10 fps) for `total`.
  void run_for(base::Duration total, int others = 0) {
    for (base::Duration t{}; t < total; t += 100ms) step(100ms, others);
  }

  std::size_t frame_count() {
    std::lock_guard lock(frames_mutex);
    return frames.size();
  }
  std::vector<EncodedFrame> frames_copy() {
    std::lock_guard lock(frames_mutex);
    return frames;
  }
  std::vector<std::string> created() {
    std::lock_guard lock(script->mutex);
    return script->created;
  }

  base::ManualClock clock;
  std::shared_ptr<fake::FakeScene> scene = std::make_shared<fake::FakeScene>();
  std::shared_ptr<fake::FakeEncoderScript> script = std::make_shared<fake::FakeEncoderScript>();
  CaptureEnvironment env;
  std::unique_ptr<CaptureHandle> handle;
  std::mutex frames_mutex;
  std::vector<EncodedFrame> frames;
};

}  // namespace tq::platform::testing
