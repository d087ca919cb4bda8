/*
 * Checks how the video queue behaves when it is full, waiting for a keyframe, closed or empty. The
 * fixture drives it with a manual clock and its own io_context, so time moves only when a test
 * advances it and coroutines run only when a test runs the context.
 */
#include "tq-core/video_queue/video_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tq::core::video_queue {
namespace {

using namespace std::chrono_literals;

// The tag is the last byte, so a test can recognise a picture by data.back().
platform::EncodedFrame frame(std::uint8_t tag) {
  platform::EncodedFrame f;
  f.data = {0, 0, 1, tag};
  return f;
}

class VideoQueueTest : public ::testing::Test {
 protected:
  PushOutcome inter(std::uint8_t tag = 1) { return queue_.push(frame(tag), 1, false); }
  PushOutcome key(std::uint8_t tag = 5) { return queue_.push(frame(tag), 1, true); }
  // A context that ran out of work stays stopped until restart(). The tests use this helper only
  // when a picture is waiting or the queue is closed, so run() can finish.
  std::optional<QueuedFrame> pop() {
    auto fut = boost::asio::co_spawn(io_, queue_.pop(), boost::asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

  // Declared before queue_, which is constructed from it.
  base::ManualClock clock_;
  VideoQueue queue_{clock_};
  boost::asio::io_context io_;
};

TEST_F(VideoQueueTest, AFullQueueRefusesInterPicturesUntilAKeyframe) {
  for (int i = 1; i <= 60; ++i) {
    auto out = inter();
    ASSERT_EQ(out.kind, PushOutcome::kQueued);
    EXPECT_EQ(out.depth, static_cast<std::size_t>(i));
    EXPECT_TRUE(out.wake);
    EXPECT_FALSE(out.request_keyframe);
  }
  // The 61st picture is refused: the depth stays at 60 and the picture comes back in `refused`.
  auto out = inter(61);
  EXPECT_EQ(out.kind, PushOutcome::kDropped);
  EXPECT_EQ(out.depth, 60u);
  EXPECT_TRUE(out.request_keyframe);
  EXPECT_FALSE(out.wake);
  ASSERT_TRUE(out.refused);
  EXPECT_EQ(out.refused->data.back(), 61);

  // Emptying the queue does not end the wait; requests are spaced 250 ms.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(pop());
  // The clock has not moved since the first request. At 249 ms no new one is due, at 250 ms one
  // is, and a further push at that same moment asks for none.
  clock_.advance(249ms);
  out = inter();
  EXPECT_EQ(out.kind, PushOutcome::kDropped);
  EXPECT_EQ(out.depth, 0u);
  EXPECT_FALSE(out.request_keyframe);
  clock_.advance(1ms);
  EXPECT_TRUE(inter().request_keyframe);
  EXPECT_FALSE(inter().request_keyframe);

  // Only a keyframe ends the wait, after which inter pictures are queued again.
  out = key();
  EXPECT_EQ(out.kind, PushOutcome::kQueued);
  EXPECT_TRUE(out.wake);
  EXPECT_FALSE(queue_.waiting_for_keyframe());
  EXPECT_EQ(inter().kind, PushOutcome::kQueued);
}

TEST_F(VideoQueueTest, AKeyframeAtAFullQueueTakesOutEverythingWaiting) {
  for (std::uint8_t i = 0; i < 60; ++i) inter(i);
  // The 60 waiting pictures are handed back and the keyframe alone remains, so the depth is 1.
  auto out = key(200);
  EXPECT_EQ(out.kind, PushOutcome::kBacklogGivenUp);
  EXPECT_EQ(out.given_up.size(), 60u);
  EXPECT_EQ(out.given_up.front().frame.data.back(), 0) << "oldest first";
  EXPECT_EQ(out.depth, 1u);
  EXPECT_TRUE(out.wake);
  EXPECT_FALSE(out.request_keyframe);
  auto next = pop();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->frame.data.back(), 200);
}

TEST_F(VideoQueueTest, AClosedQueueRefusesButStillHandsOutWhatItHeld) {
  queue_.push(frame(1), 7, false);
  queue_.close();
  auto out = inter(2);
  EXPECT_EQ(out.kind, PushOutcome::kClosed);
  EXPECT_FALSE(out.wake);
  ASSERT_TRUE(out.refused);
  auto first = pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 7u);
  // An empty result from a closed queue means that it has been drained.
  EXPECT_FALSE(pop());
}

TEST_F(VideoQueueTest, PopWaitsForAPush) {
  auto fut = boost::asio::co_spawn(io_, queue_.pop(), boost::asio::use_future);
  io_.restart();
  // poll() runs pop() up to its wait and returns, where run() could block.
  io_.poll();
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  auto out = inter(9);
  // push() only reports that a wake-up is due; the caller has to perform it.
  if (out.wake) queue_.wake_sender();
  io_.restart();
  io_.run();
  auto got = fut.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame.data.back(), 9);
}

}  // namespace
}  // namespace tq::core::video_queue
