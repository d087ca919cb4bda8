/*
 * Loops between reading the clock and arming the kernel timer, so a wait succeeds only once the
 * clock itself has reached the deadline.
 */
#include "webrtc/runtime/clock_timer.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "tq-base/async.hpp"

namespace webrtc {

namespace asio = boost::asio;

namespace {
constexpr auto kManualRecheck = std::chrono::milliseconds(1);
}

ClockTimer::ClockTimer(asio::any_io_executor executor, tq::base::Clock& clock)
    : clock_(&clock),
      steady_(dynamic_cast<tq::base::SteadyClock*>(&clock) != nullptr),
      timer_(std::move(executor)) {}

asio::awaitable<std::tuple<boost::system::error_code>> ClockTimer::async_wait() {
  // Forgets any earlier cancel(), so only one made after this coroutine starts running can end the
  // wait.
  cancelled_ = false;
  while (true) {
    // Cancelling a timer whose expiry is already queued yields no error, so the flag must end the
    // loop.
    if (cancelled_) co_return std::tuple(boost::system::error_code(asio::error::operation_aborted));
    auto now = clock_->now();
    if (now >= deadline_) co_return std::tuple(boost::system::error_code());
    if (steady_) {
      timer_.expires_at(deadline_);
    } else {
      // With 5 ms left this sleeps 1 ms; with 0.2 ms left, 0.2 ms.
      timer_.expires_after(std::min<Duration>(deadline_ - now, kManualRecheck));
    }
    auto [ec] = co_await timer_.async_wait(tq::base::use_tuple);
    if (ec) co_return std::tuple(ec);
  }
}

void ClockTimer::cancel() {
  cancelled_ = true;
  timer_.cancel();
}

asio::awaitable<void> sleep_until(tq::base::Clock& clock, Instant deadline) {
  ClockTimer timer(co_await asio::this_coro::executor, clock);
  timer.expires_at(deadline);
  auto [ec] = co_await timer.async_wait();
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace webrtc
