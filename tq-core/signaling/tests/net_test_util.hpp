#pragma once
// Running coroutines of the signaling side in tests; the code under test is given `clock`.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tq-base/clock.hpp"
#include "tq-core/signaling/net_connect.hpp"

namespace tq::core::testing {

template <class T>
boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// An io_context on its own thread, and a manual clock for the timers of what it runs.
class NetLoop {
 public:
  NetLoop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~NetLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // The result arrives wrapped in an optional (futures need a default-constructible value).
  template <class T>
  std::future<std::optional<T>> spawn(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, wrap(std::move(a)), boost::asio::use_future);
  }
  // Moves the manual clock in small steps until `f` is ready or `limit` has passed; returns
  // how far the clock moved. Real time only lets the loop's thread see each step.
  template <class Future>
  std::chrono::milliseconds advance_until_ready(
      Future& f, std::chrono::milliseconds limit,
      std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    std::chrono::milliseconds moved{0};
    while (f.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready && moved < limit) {
      clock.advance(step);
      moved += step;
    }
    return moved;
  }
  // Returns once the loop's thread has run everything posted before this call: a coroutine
  // spawned earlier has run up to its first wait by then.
  void sync() {
    std::promise<void> done;
    boost::asio::post(io_, [&] { done.set_value(); });
    done.get_future().wait();
  }
  boost::asio::io_context& io() { return io_; }

  tq::base::ManualClock clock;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// While it lives, every name lookup hangs (as a resolver that never answers does) until the
// helper goes; then the lookups end with a failure that nobody waits for any more.
class HangingResolver {
 public:
  HangingResolver() {
    use_resolver([state = state_](const std::string&, uint16_t) {
      std::call_once(state->first, [&] { state->called.set_value(); });
      state->released.wait();
      return tq::Result<std::vector<boost::asio::ip::tcp::endpoint>>(tq::fail("too late"));
    });
  }
  ~HangingResolver() {
    use_resolver(nullptr);
    state_->release.set_value();
  }
  HangingResolver(const HangingResolver&) = delete;
  HangingResolver& operator=(const HangingResolver&) = delete;

  // Waits until the first lookup has begun: the deadline around it is set by then.
  void wait_until_called() { called_.wait(); }

 private:
  struct State {
    std::once_flag first;
    std::promise<void> called;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<void> called_ = state_->called.get_future();
};

// Moves the manual clock to just before `deadline`, where `f` must still wait, then onto it,
// and waits for `f`. One step each, so a loaded machine cannot make the clock overshoot.
template <class Future>
bool ready_exactly_at(NetLoop& loop, Future& f, std::chrono::milliseconds deadline) {
  using namespace std::chrono_literals;
  loop.clock.advance(deadline - 1ms);
  // A short real wait: it can miss an early answer on a slow machine, never invent one.
  if (f.wait_for(50ms) == std::future_status::ready) return false;
  loop.clock.advance(1ms);
  return f.wait_for(60s) == std::future_status::ready;
}

}  // namespace tq::core::testing
