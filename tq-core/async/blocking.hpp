#pragma once
// A job on the blocking pool, awaited by a task: the job runs on a pool thread, and its answer
// (or the exception that ended it, as "<what> panicked: <text>") comes back to the task's own
// executor. Calls that wait for the capture thread or the platform go through here, so that
// no runtime thread blocks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "tq-base/result.hpp"

namespace tq::core::async {

// The text of the exception that ended a job: its what(), or "an exception of unknown type".
std::string panic_text(std::exception_ptr failure);

template <class T>
boost::asio::awaitable<Result<T>> run_blocking(boost::asio::any_io_executor pool,
                                               std::function<T()> job, std::string what) {
  auto outcome =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result<T>)>(
          [](auto handler, boost::asio::any_io_executor pool_ex, std::function<T()> fn,
             std::string label) {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::post(pool_ex, [handler = std::move(handler), work = std::move(work),
                                        fn = std::move(fn), label = std::move(label)]() mutable {
              Result<T> out = [&]() -> Result<T> {
                try {
                  if constexpr (std::is_void_v<T>) {
                    fn();
                    return {};
                  } else {
                    return fn();
                  }
                } catch (...) {
                  return fail(label + " panicked: " + panic_text(std::current_exception()));
                }
              }();
              auto ex = boost::asio::get_associated_executor(handler);
              boost::asio::dispatch(ex,
                                    [handler = std::move(handler), out = std::move(out)]() mutable {
                                      std::move(handler)(std::move(out));
                                    });
            });
          },
          boost::asio::use_awaitable, std::move(pool), std::move(job), std::move(what));
  co_return outcome;
}

}  // namespace tq::core::async
