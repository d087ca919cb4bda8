/*
 * Drives a ManualClock from the test thread while a second thread waits on it. Before the clock is
 * advanced or the condition notified, await_waiters(1) makes sure that the other thread is already
 * waiting.
 */
#include "tq-base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tq::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleeperWakesOnlyWhenTheDeadlineIsReached) {
  ManualClock clock;
  const TimePoint deadline = clock.now() + 5s;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_until(deadline);
    woke = true;
  });
  clock.await_waiters(1);
  clock.advance(4s);
  std::this_thread::sleep_for(2ms);  // give a wrong wake-up a chance to show
  EXPECT_FALSE(woke);
  // 4 s and 1 s add up to exactly the 5 s deadline, so equality counts as reached.
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(ManualClock, WaitUntilReturnsOnPredicateOrDeadline) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;

  std::thread waiter([&] {
    std::unique_lock lock(m);
    EXPECT_TRUE(clock.wait_until(lock, cv, clock.now() + 10s, [&] { return flag; }));
  });
  clock.await_waiters(1);
  {
    std::lock_guard g(m);
    flag = true;
  }
  cv.notify_all();
  waiter.join();

  flag = false;
  std::thread timed([&] {
    std::unique_lock lock(m);
    EXPECT_FALSE(clock.wait_until(lock, cv, clock.now() + 10s, [&] { return flag; }));
  });
  // The thread computes its own deadline from now(); advancing before it waits could put that
  // deadline another 10 s ahead.
  clock.await_waiters(1);
  clock.advance(10s);
  timed.join();
}

}  // namespace
}  // namespace tq::base
