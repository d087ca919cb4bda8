/*
 * Implements waiting on real time and on a clock moved by hand. The steady clock passes waits to
 * the standard library; the manual one wakes its sleepers through `moved_` and counts them in
 * `waiters_`, so a test can call `await_waiters` before it moves the time.
 */
#include "tq-base/clock.hpp"

#include <thread>

namespace tq::base {

Clock& Clock::steady() {
  static SteadyClock clock;
  return clock;
}

void SteadyClock::sleep_until(TimePoint deadline) { std::this_thread::sleep_until(deadline); }

bool SteadyClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             TimePoint deadline, const std::function<bool()>& pred) {
  return cv.wait_until(lock, deadline, pred);
}

TimePoint ManualClock::now() const {
  std::lock_guard guard(mutex_);
  return now_;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard guard(mutex_);
    now_ += d;
  }
  moved_.notify_all();
}

void ManualClock::set(TimePoint t) {
  {
    std::lock_guard guard(mutex_);
    now_ = t;
  }
  moved_.notify_all();
}

void ManualClock::sleep_until(TimePoint deadline) {
  std::unique_lock lock(mutex_);
  // Counted under the mutex, which is released only by the wait itself. A test that sees the count
  // and then advances therefore cannot slip in before the thread is waiting.
  ++waiters_;
  moved_.wait(lock, [&] { return now_ >= deadline; });
  --waiters_;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             TimePoint deadline, const std::function<bool()>& pred) {
  // The caller's condition variable is notified by the caller's own code; the clock's moves
  // are seen by polling in short real-time slices, which keeps both wake-ups race-free.
  ++waiters_;
  while (!pred()) {
    if (now() >= deadline) {
      --waiters_;
      // The predicate is asked once more, so a change made just before the deadline still counts.
      return pred();
    }
    cv.wait_for(lock, std::chrono::microseconds(200));
  }
  --waiters_;
  return true;
}

void ManualClock::await_waiters(int n) const {
  while (waiters_.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

}  // namespace tq::base
