#pragma once
// An io_context a test steps by hand (poll) or runs on threads, and a manual clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "tq-base/clock.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc::testing {

class Loop {
 public:
  // Spawns on a strand of its own; the future holds the result.
  template <class T>
  std::future<T> start(Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto f = promise->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(io), deliver(std::move(task), promise),
                          boost::asio::detached);
    return f;
  }
  // Runs what is ready until nothing is.
  void settle() {
    io.restart();
    io.poll();
  }
  // Drives the io_context on `threads` threads until `f` is ready.
  template <class T>
  T finish(std::future<T>& f, unsigned threads = 1) {
    auto work = boost::asio::make_work_guard(io);
    io.restart();
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
    f.wait();
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
    return f.get();
  }
  template <class T>
  T run(Task<T> task, unsigned threads = 1) {
    auto f = start(std::move(task));
    return finish(f, threads);
  }

  boost::asio::io_context io;
  tq::base::ManualClock clock;

 private:
  template <class T>
  static Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(task));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }
};

}  // namespace webrtc::testing
