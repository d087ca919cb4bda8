#pragma once
// A capture loop on the synthetic backend and a manual clock, stepped pass by pass on the
// test's thread, with a handle over the same shared state (no capture thread).

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tq-platform/capture/capture_loop.hpp"
#include "tq-platform/fake/fake_capture.hpp"
#include "tq-platform/fake/fake_encoder.hpp"

namespace tq::platform::testing {

using namespace std::chrono_literals;

class CaptureFixture : public ::testing::Test {
 protected:
  CaptureFixture() {
    scene->monitors.monitors = {{1, sys::MonitorDetails{{0, 0, 640, 360}, "DP-1", true}, 96},
                                {2, sys::MonitorDetails{{640, 0, 1280, 480}, "DP-2", false}, 96}};
    scene->windows[77] = {100, 100, 500, 400};
    script->clock = &clock;
    env.clock = &clock;
    env.backend = std::make_shared<fake::FakeCaptureBackend>(scene);
    env.transforms = std::make_shared<fake::FakeEncoderTransforms>(script);
  }
  ~CaptureFixture() override {
    loop.reset();
    handle.reset();
  }

  FrameSink sink() {
    return [this](EncodedFrame f) { frames.push_back(std::move(f)); };
  }

  // What start_capture does before its thread, then the loop's start-up and first pass.
  Result<void> open(CaptureSource source, CaptureSettings settings = {1920, 100, 10, 2000}) {
    auto args = plan_capture(source, settings, sink(), env);
    if (!args) return Unexpected(args.error());
    shared = std::make_shared<CaptureShared>(clock, clock.now(), first_capture_status(*args));
    handle =
        std::make_unique<CaptureHandle>(shared, args->source_width, args->source_height, args->fps);
    loop = std::make_unique<CaptureLoop>(std::move(*args), shared);
    TQ_TRY(loop->start(clock.now()));
    loop->pass(clock.now());
    return {};
  }
  void open_display(CaptureSettings settings = {1920, 100, 10, 2000}) {
    auto r = open(CaptureSource::display(1), settings);
    ASSERT_TRUE(r) << r.error().display();
  }

  // Moves the clock by `d`, then runs the next pass.
  void step(base::Duration d) {
    clock.advance(d);
    loop->pass(clock.now());
  }
  // Passes of 100 ms (10 fps) for `total`.
  void run_for(base::Duration total) {
    for (base::Duration t{}; t < total; t += 100ms) step(100ms);
  }

  // Calls a rate operation of the handle on a thread of its own (it waits for the answer),
  // runs the pass that takes the request, and answers what the operation answered.
  template <class F>
  ChangeOutcome answered(F operation, base::Duration d = 100ms) {
    auto call = std::async(std::launch::async, operation);
    while (!shared->mailbox.change_waiting() && call.wait_for(0s) != std::future_status::ready)
      std::this_thread::yield();
    step(d);
    return call.get();
  }

  std::vector<std::string> created() {
    std::lock_guard lock(script->mutex);
    return script->created;
  }

  base::ManualClock clock;
  std::shared_ptr<fake::FakeScene> scene = std::make_shared<fake::FakeScene>();
  std::shared_ptr<fake::FakeEncoderScript> script = std::make_shared<fake::FakeEncoderScript>();
  CaptureEnvironment env;
  std::shared_ptr<CaptureShared> shared;
  std::unique_ptr<CaptureHandle> handle;
  std::unique_ptr<CaptureLoop> loop;
  std::vector<EncodedFrame> frames;
};

}  // namespace tq::platform::testing
