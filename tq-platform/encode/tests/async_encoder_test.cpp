/*
 * Runs the asynchronous hardware encoder over a synthetic transform and a manual clock, so waits
 * of a second or more need no real time. The fixture shares one set of faults with the transforms,
 * and a test flips a fault there to silence the output or the input requests. An encode call
 * blocks its own thread, so a helper thread has to advance the clock meanwhile.
 */
#include "tq-platform/encode/async_encoder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tq-platform/encode/encoder_select.hpp"
#include "tq-platform/x264/synthetic_async.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

// Moves the manual clock a millisecond whenever the code under test sleeps on it.
class ClockMover {
 public:
  explicit ClockMover(base::ManualClock& c)
      : clock_(c), thread_([this] {
          while (!stop_) {
            // Time moves only while somebody waits, so the elapsed times checked below come from
            // waits in the encoder and not from the speed of this loop.
            if (clock_.waiters() > 0) clock_.advance(1ms);
            std::this_thread::yield();
          }
        }) {}
  ~ClockMover() {
    // The flag goes first, or join would wait forever on the loop.
    stop_ = true;
    thread_.join();
  }

 private:
  base::ManualClock& clock_;
  std::atomic<bool> stop_{false};
  // Declared last so that clock_ and stop_ are initialised before the thread starts reading them.
  std::thread thread_;
};

struct AsyncFixture : ::testing::Test {
  base::ManualClock clock;
  std::shared_ptr<x264::SyntheticFaults> faults = std::make_shared<x264::SyntheticFaults>();
  x264::SyntheticTransforms transforms{clock, faults};
  EncoderRequest request{{64, 64, 30, 500, 0}, true, false};
  // One NV12 picture: 64 * 64 luma bytes and half as many for chroma, 6144 in all.
  std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(64 * 64 * 3 / 2, 90);
};

TEST_F(AsyncFixture, TheSyntheticHardwareEncoderProvesItsKeyframes) {
  ClockMover mover(clock);
  auto enc = create_h264_encoder(transforms, request, clock);
  ASSERT_TRUE(enc) << enc.error().display();
  EXPECT_TRUE((*enc)->hardware());
  EXPECT_EQ((*enc)->name(), "Synthetic asynchronous H.264 encoder (x264)");
  auto out = (*enc)->encode(frame, 0ns, 33ms, true);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].idr);
  EXPECT_TRUE((*out)[0].clean_point);
}

TEST_F(AsyncFixture, AnEncoderWithoutOutputFailsItsTestAndSoftwareIsUsed) {
  faults->give_output = false;
  ClockMover mover(clock);
  auto start = clock.now();
  auto enc = create_h264_encoder(transforms, request, clock);
  ASSERT_TRUE(enc);
  EXPECT_FALSE((*enc)->hardware());
  EXPECT_GE(clock.now() - start, 1s);  // the test waited its second
  request.software_only = true;
  // With output working again, only the software_only request can account for the software
  // encoder.
  faults->give_output = true;
  auto sw = create_h264_encoder(transforms, request, clock);
  ASSERT_TRUE(sw);
  EXPECT_FALSE((*sw)->hardware());
}

TEST_F(AsyncFixture, NoInputRequestMeansTheFrameIsNotSubmitted) {
  faults->ask_for_input = false;
  auto made = transforms.create_hardware({"synthetic", std::nullopt}, request.config);
  ASSERT_TRUE(made);
  auto* enc = static_cast<AsyncHardwareEncoder*>(made->get());
  ClockMover mover(clock);
  auto start = clock.now();
  auto out = enc->encode(frame, 0ns, 33ms, true);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->empty());
  EXPECT_GE(clock.now() - start, 60ms);
  // A frame that was never submitted does not count as an input awaiting output.
  EXPECT_EQ(enc->inputs_since_output(), 0u);
  auto short_frame = enc->encode(std::vector<std::uint8_t>(frame.size() - 1), 0ns, 33ms, false);
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().display(), "NV12 buffer too small: 6143 < 6144");
}

TEST_F(AsyncFixture, TwentyFramesWithoutOutputForThreeSecondsIsAFailure) {
  auto made = transforms.create_hardware({"silent one", std::nullopt}, request.config);
  ASSERT_TRUE(made);
  faults->give_output = false;
  ClockMover mover(clock);
  std::optional<std::string> failure;
  // Forty steps of 100 ms make at least 4 s, enough to pass both limits: twenty frames and three
  // seconds.
  for (int i = 0; i < 40 && !failure; ++i) {
    clock.advance(100ms);
    auto out = (*made)->encode(frame, std::chrono::milliseconds(i * 33), 33ms, false);
    if (!out) failure = out.error().display();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "silent one stopped producing output");
}

}  // namespace
}  // namespace tq::platform
