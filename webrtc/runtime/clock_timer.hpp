#pragma once
// Timers on a Clock. Every network deadline, sleep and interval of the layers above waits
// here, on the clock its owner was given: the steady clock in the program, a ManualClock in a
// test. On the steady clock a timer is one kernel timer; on any other clock it re-reads the
// clock every millisecond of real time, so that a test's move of its clock is seen at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>

#include "tq-base/clock.hpp"

namespace webrtc {

using Duration = tq::base::Duration;
using Instant = tq::base::TimePoint;

// How a service is given its clock: by value in coroutine parameters, never null.
using ClockRef = std::reference_wrapper<tq::base::Clock>;

class ClockTimer {
 public:
  ClockTimer(boost::asio::any_io_executor executor, tq::base::Clock& clock);

  void expires_at(Instant deadline) { deadline_ = deadline; }
  void expires_after(Duration d) { deadline_ = clock_->now() + d; }
  Instant expiry() const { return deadline_; }
  tq::base::Clock& clock() const { return *clock_; }

  // Completes once the clock has reached the deadline: no error, or operation_aborted when
  // cancelled (through cancel() or the task's cancellation). The form of as_tuple, so it
  // stands beside other operations under awaitable operators.
  boost::asio::awaitable<std::tuple<boost::system::error_code>> async_wait();

  // Ends a wait in progress with operation_aborted. Call from the waiting task's executor.
  void cancel();

 private:
  tq::base::Clock* clock_;
  bool steady_;
  Instant deadline_{};
  bool cancelled_ = false;
  boost::asio::steady_timer timer_;
};

// Waits until `clock` reaches `deadline`; throws operation_aborted when the task is cancelled.
boost::asio::awaitable<void> sleep_until(tq::base::Clock& clock, Instant deadline);

}  // namespace webrtc
