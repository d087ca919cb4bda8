/*
 * Exercises the coroutine mutex, the bounded channel, the notifier and select2 on an io_context
 * the tests mostly step by hand. settle() runs whatever is ready and returns, so a future that is
 * still not ready after it belongs to a task that is really waiting. The tests on four threads use
 * finish() instead and look for lost wake-ups or items through an exact final total. Coroutines
 * hold the mutex, counters and notifier by reference, so these must outlive the tasks.
 */
#include "webrtc/runtime/primitives.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc::primitives {
namespace {

using testing::Loop;
using namespace std::chrono_literals;

// `got` keeps the latest holder and the value counts holders, so a test can tell both who ran and
// how many did. The guard is released when the coroutine ends.
Task<void> hold_lock(Mutex<int>& m, std::atomic<int>& got, int who) {
  auto guard = co_await m.lock();
  got.store(who);
  *guard += 1;
}

TEST(Mutex, OneReleaseWakesOneWaiterAndTryLockLeavesNoTrace) {
  Loop loop;
  Mutex<int> m(0);
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  EXPECT_FALSE(m.has_waiters());  // a refused try_lock enrols nothing

  std::atomic<int> got{0};
  auto b = spawn_task(loop.io.get_executor(), hold_lock(m, got, 1), "b");
  auto c = spawn_task(loop.io.get_executor(), hold_lock(m, got, 2), "c");
  loop.settle();
  EXPECT_TRUE(m.has_waiters());
  EXPECT_FALSE(m.try_lock());
  EXPECT_TRUE(m.has_waiters());
  EXPECT_EQ(got.load(), 0);

  held.reset();
  loop.settle();
  // The first waiter took it and let go; its release woke the second.
  EXPECT_TRUE(b.is_finished());
  EXPECT_TRUE(c.is_finished());
  // Two holders added one each to 0. The guard is a temporary, so the lock is free again after
  // this statement.
  EXPECT_EQ(*m.try_lock().value(), 2);
  EXPECT_FALSE(m.has_waiters());
}

TEST(Mutex, AWokenWaiterThatIsCancelledHandsTheWakeUpOn) {
  Loop loop;
  Mutex<int> m(0);
  auto held = m.try_lock();
  std::atomic<int> got{0};
  auto b = spawn_task(loop.io.get_executor(), hold_lock(m, got, 1), "b");
  auto c = spawn_task(loop.io.get_executor(), hold_lock(m, got, 2), "c");
  loop.settle();

  // b's cancellation takes effect, then the release wakes b (first in the table) before
  // b's task has run again: the wake-up must reach c.
  b.abort();
  loop.io.restart();
  // One handler only: settle() here would let b finish and leave the table before the release, and
  // there would be no wake-up to hand on.
  loop.io.run_one();
  held.reset();
  loop.settle();
  EXPECT_TRUE(b.is_finished());
  EXPECT_TRUE(c.is_finished());
  EXPECT_EQ(got.load(), 2);
  // Only c added its one; b ended without ever holding the lock.
  EXPECT_EQ(*m.try_lock().value(), 1);
  EXPECT_FALSE(m.has_waiters());
}

TEST(Mutex, ManyTasksOnFourThreadsLoseNoWakeUp) {
  Loop loop;
  Mutex<long> m(0);
  constexpr int kTasks = 64, kRounds = 300;
  std::atomic<int> done{0};
  auto worker = [](Mutex<long>& mutex, std::atomic<int>& finished) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      long seen = *guard;
      // In 43 of the 300 rounds the task gives up its thread while it holds the lock, so others
      // run into it. The value read before the pause is written back after it, so a second holder
      // in between would lose an increment.
      if (i % 7 == 0)
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
      *guard = seen + 1;
    }
    // Counted after the last guard has left its scope, so once all 64 are in, the mutex is free
    // for the final try_lock.
    finished.fetch_add(1);
  };
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks.push_back(spawn_task(loop.io.get_executor(), worker(m, done), "w"));
  auto all = loop.start([](std::atomic<int>& finished) -> Task<void> {
    while (finished.load() < kTasks)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
  }(done));
  loop.finish(all, 4);
  EXPECT_EQ(*m.try_lock().value(), long{kTasks} * kRounds);
  EXPECT_FALSE(m.has_waiters());
}

TEST(Channel, SendWaitsOnAFullChannelAndTryForms) {
  Loop loop;
  auto [tx, rx] = channel<std::string>(1);
  // An empty result means the item was taken; a refusal carries the item back.
  EXPECT_FALSE(tx.try_send("a"));
  auto full = tx.try_send("b");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, TrySendError<std::string>::Kind::Full);
  EXPECT_EQ(full->render(full->item), "Full(b)");

  auto waiting = loop.start(tx.send("c"));
  loop.settle();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(rx.try_recv(), "a");
  // Taking "a" freed the one slot; this lets the waiting send put "c" into it.
  loop.settle();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(rx.try_recv(), "c");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, AClosedChannelGivesTheItemBack) {
  Loop loop;
  auto [tx, rx] = channel<std::string>(1);
  EXPECT_FALSE(tx.try_send("a"));
  auto blocked = loop.start(tx.send("b"));
  loop.settle();
  { auto gone = std::move(rx); }
  loop.settle();
  EXPECT_EQ(blocked.get(), "b");  // the waiting send sees the close
  EXPECT_EQ(loop.run(tx.send("c")), "c");
  auto refused = tx.try_send("d");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->render(refused->item), "Disconnected(d)");
}

TEST(Channel, ItemsQueuedBeforeTheLastSenderLeftAreDelivered) {
  Loop loop;
  auto [tx, rx] = channel<int>(kChannelCapacity);
  auto reader = loop.start([](BoundedQueue<int> q) -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (auto item = co_await q.recv()) seen.push_back(*item);
    co_return seen;
  }(rx));
  loop.settle();  // the reader waits on an empty queue
  {
    auto other = tx;
    EXPECT_FALSE(other.try_send(1));
    EXPECT_FALSE(tx.try_send(2));
  }
  loop.settle();
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);  // one sender is still live
  EXPECT_FALSE(tx.try_send(3));
  // There was no settle() since 3 was queued, so the close arrives with 3 still unread; the reader
  // must get it before it sees the end.
  tx.reset();
  loop.settle();
  EXPECT_EQ(reader.get(), (std::vector<int>{1, 2, 3}));
}

TEST(Channel, ManyProducersOnFourThreadsDeliverEverything) {
  Loop loop;
  auto [tx, rx] = channel<int>(kChannelCapacity);
  constexpr int kProducers = 16, kItems = 2000;
  for (int p = 0; p < kProducers; ++p) {
    spawn_task(
        loop.io.get_executor(),
        [](Sender<int> s) -> Task<void> {
          for (int i = 0; i < kItems; ++i) co_await s.send(i);
        }(tx),
        "producer");
  }
  // The producers hold copies of their own. While this one lived, the reader would wait for ever
  // after the last item.
  tx.reset();
  auto total = loop.start([](BoundedQueue<int> q) -> Task<long> {
    long sum = 0;
    while (auto item = co_await q.recv()) sum += *item;
    co_return sum;
  }(rx));
  // 16 producers each send 0 to 1999, which adds up to 1,999,000, so the total is 31,984,000.
  EXPECT_EQ(loop.finish(total, 4), long{kProducers} * kItems * (kItems - 1) / 2);
}

TEST(Notify, AListenerSeesSignalsFromItsMakingAndASignalWakesAsManyAsAsked) {
  Loop loop;
  Notify notify;
  auto early = notify.listen();
  EXPECT_EQ(notify.notify_one(), 1u);         // reaches the listener before it waits
  auto late = loop.start(notify.notified());  // registers only when it runs
  auto seen = loop.start([](Notify::Listener& l) -> Task<void> { co_await l.wait(); }(*early));
  loop.settle();
  EXPECT_EQ(seen.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);

  auto second = loop.start(notify.notified());
  loop.settle();
  EXPECT_EQ(notify.notify_waiters(1), 1u);
  loop.settle();
  EXPECT_EQ(late.wait_for(0s), std::future_status::ready);  // the first in line
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  // The result counts the listeners reached: `early` and `late` have had their signals, so
  // `second` alone is left.
  EXPECT_EQ(notify.notify_all(), 1u);
  loop.settle();
  EXPECT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(notify.notify_all(), 0u);
}

TEST(Select2, AReadyTaskWinsAtZeroAndAPendingOneTimesOutOnTheClock) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>(loop.clock);
  auto ready = [](std::shared_ptr<Runtime> rt) -> Task<std::optional<int>> {
    // The limit is already used up at the start, yet a task that can finish at once must still
    // give its value.
    co_return co_await select2(rt, 0ms, []() -> Task<int> { co_return 7; }());
  };
  EXPECT_EQ(loop.run(ready(runtime)), 7);

  Notify never;
  auto limited = loop.start(select2(runtime, 50ms, [](Notify& n) -> Task<int> {
    co_await n.notified();
    co_return 1;
  }(never)));
  loop.settle();  // the limit counts from here
  auto work = boost::asio::make_work_guard(loop.io);
  loop.io.restart();
  std::thread driver([&] { loop.io.run(); });
  loop.clock.advance(49ms);
  // The clock stands at 49 of 50 ms. The real 20 ms give the driver time to look at it and wrongly
  // end the wait.
  EXPECT_EQ(limited.wait_for(20ms), std::future_status::timeout);
  loop.clock.advance(1ms);
  EXPECT_EQ(limited.get(), std::nullopt);
  EXPECT_EQ(never.notify_all(), 0u);  // the cancelled task left no listener behind
  // Without this, run() would not return when idle and the join would hang.
  work.reset();
  driver.join();
}

}  // namespace
}  // namespace webrtc::primitives
