#pragma once
// Time as a dependency. Sans-IO cores take `now` as an argument; everything else that waits
// takes a Clock, so that tests run every timeout on a ManualClock without sleeping.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tq::base {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // Blocks until `deadline` on this clock.
  virtual void sleep_until(TimePoint deadline) = 0;
  void sleep_for(Duration d) { sleep_until(now() + d); }

  // Waits on `cv` until `pred()` holds or `deadline` passes on this clock; returns pred().
  // `lock` must hold the mutex that guards what pred reads.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& pred) = 0;

  // The process-wide steady clock.
  static Clock& steady();
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(TimePoint deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  TimePoint deadline, const std::function<bool()>& pred) override;
};

// A clock that moves only when told. Threads blocked in sleep_until or wait_until wake once
// the clock reaches their deadline (or, for wait_until, once the predicate holds).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}

  TimePoint now() const override;
  void advance(Duration d);
  void set(TimePoint t);

  void sleep_until(TimePoint deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  TimePoint deadline, const std::function<bool()>& pred) override;

  // How many threads are blocked on this clock now; lets a test step a thread deterministically.
  int waiters() const { return waiters_.load(); }
  // Blocks (in real time, briefly polling) until at least `n` threads wait on this clock.
  void await_waiters(int n) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  TimePoint now_;
  std::atomic<int> waiters_{0};
};

}  // namespace tq::base
