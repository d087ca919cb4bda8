/*
 * Checks that a coroutine waiting on an empty queue is woken across threads: a plain thread pushes
 * 5000 numbers while the loop's own threads add them up.
 */
#include "webrtc/runtime/message_queue.hpp"

#include <gtest/gtest.h>

#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using testing::Loop;
using namespace std::chrono_literals;

TEST(MessageQueue, AReceiverOnAnotherThreadWakesForEveryPush) {
  Loop loop;
  auto q = std::make_shared<MessageQueue<int>>();
  QueueSender<int> s(q);
  auto sum = loop.start([](std::shared_ptr<MessageQueue<int>> queue) -> Task<long> {
    long total = 0;
    while (auto item = co_await queue->receive()) total += *item;
    co_return total;
  }(q));
  std::thread pusher([s = std::move(s)]() mutable {
    for (int i = 1; i <= 5000; ++i) s.push(i);
    // Dropping the only sender ends the receive loop; without it the sum would never be returned.
    s.reset();
  });
  EXPECT_EQ(loop.finish(sum, 2), 5000L * 5001 / 2);
  pusher.join();
}

}  // namespace
}  // namespace webrtc
