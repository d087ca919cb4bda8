#pragma once
// Two habits of our Asio code, written once. Every awaited operation takes `use_tuple`, so
// that its error comes back as a value. Every task that nothing waits for starts through
// `spawn`, so that an exception ending it is logged with its name rather than lost.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>

#include "tq-base/log.hpp"

namespace tq::base {

// The completion token of an awaited operation: `auto [ec, n] = co_await op(..., use_tuple);`
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Logs at error level, target "tq_base::async", the exception that ended the task `name`.
inline void log_task_failure(const std::string& name, std::exception_ptr failure) {
  std::string what = "an exception of unknown type";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logger("tq_base::async")->error("Task {} ended by an exception: {}", name, what);
}

// Starts `task` on `executor` (an executor or an execution context) with nothing waiting for
// its end; a result it returns is dropped.
template <class ExecutorOrContext, class T>
void spawn(ExecutorOrContext&& executor, boost::asio::awaitable<T> task, std::string name) {
  boost::asio::co_spawn(std::forward<ExecutorOrContext>(executor), std::move(task),
                        [name = std::move(name)](std::exception_ptr failure, auto&&...) {
                          if (failure) log_task_failure(name, failure);
                        });
}

}  // namespace tq::base
