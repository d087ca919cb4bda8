#pragma once
// Small helpers for Asio coroutines shared by every library.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>

#include "tq-base/log.hpp"

namespace tq::base {

// The completion token of every awaited Asio call: errors come back as values.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// co_spawn whose completion logs an exception that escaped the task, with the task's name.
template <class Executor, class T>
void spawn(Executor executor, boost::asio::awaitable<T> task, std::string name) {
  boost::asio::co_spawn(std::move(executor), std::move(task),
                        [name = std::move(name)](std::exception_ptr e, auto&&...) {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            logger("tq_base::async")->error("task {} failed: {}", name, ex.what());
                          } catch (...) {
                            logger("tq_base::async")->error("task {} failed", name);
                          }
                        });
}

}  // namespace tq::base
