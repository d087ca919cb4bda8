/*
 * Checks the bounded queue that carries signaling messages from QueueSender handles to a receiving
 * coroutine. Pushes come from the test's thread while receive() runs on the NetLoop's thread and
 * answers through a future. The outer optional there is the loop's wrapper; an inner nullopt means
 * the queue has ended or was interrupted.
 */
#include "tq-core/signaling/message_queue.hpp"

#include <gtest/gtest.h>

#include "tq-core/signaling/tests/net_test_util.hpp"

namespace tq::core {
namespace {

TEST(MessageQueue, OverflowDropsEverythingAndRefusesLaterPushes) {
  testing::NetLoop loop;
  auto q = std::make_shared<MessageQueue>(QueueLimits{3, SIZE_MAX});
  QueueSender s(q);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.push(msg::Ping{}), PushResult::Ok);
  EXPECT_EQ(s.push(msg::Ping{}), PushResult::Overflow);
  EXPECT_TRUE(q->overflowed());
  EXPECT_TRUE(q->receiver_gone());  // the hub treats it as a connection whose writer ended
  EXPECT_EQ(s.push(msg::Ping{}), PushResult::Closed);
  // The sender still lives, so this end comes from the overflow, and the three accepted messages
  // are gone.
  EXPECT_EQ(loop.spawn(q->receive()).get().value(), std::nullopt);
}

TEST(MessageQueue, ByteLimit) {
  testing::NetLoop loop;
  auto q = std::make_shared<MessageQueue>(QueueLimits{SIZE_MAX, 4096});
  QueueSender s(q);
  // One text of 3000 bytes fits in 4096; a second would need at least 6000.
  EXPECT_EQ(s.push(msg::Answer{"v", std::string(3000, 'x')}), PushResult::Ok);
  EXPECT_EQ(s.push(msg::Answer{"v", std::string(3000, 'x')}), PushResult::Overflow);
}

TEST(MessageQueue, EndsAfterTheLastSenderOnceDrained) {
  testing::NetLoop loop;
  auto q = std::make_shared<MessageQueue>();
  {
    QueueSender a(q);
    // The copy is a sender of its own. Both go at the end of the block, yet what they queued is
    // still delivered before the end.
    QueueSender b = a;
    a.push(msg::Ping{});
    b.push(msg::Pong{});
  }
  EXPECT_EQ(loop.spawn(q->receive()).get().value(), SignalingMessage(msg::Ping{}));
  EXPECT_EQ(loop.spawn(q->receive()).get().value(), SignalingMessage(msg::Pong{}));
  EXPECT_EQ(loop.spawn(q->receive()).get().value(), std::nullopt);
}

TEST(MessageQueue, AWaitingReceiverWakesForAPushAndForInterrupt) {
  testing::NetLoop loop;
  auto q = std::make_shared<MessageQueue>();
  QueueSender s(q);
  auto waiting = loop.spawn(q->receive());
  // The timeout shows that receive() waits on an empty queue instead of returning nullopt.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  s.push(msg::Ping{});
  EXPECT_EQ(waiting.get().value(), SignalingMessage(msg::Ping{}));
  auto second = loop.spawn(q->receive());
  q->interrupt();
  EXPECT_EQ(second.get().value(), std::nullopt);
  s.push(msg::Pong{});
  EXPECT_EQ(q->try_pop(), SignalingMessage(msg::Pong{}));  // a stop leaves queued messages
  q->close_receiver();
  EXPECT_EQ(s.push(msg::Pong{}), PushResult::Closed);
}

}  // namespace
}  // namespace tq::core
