/*
 * Runs coroutines as Asio tasks and gives them time, name lookup and a blocking entry point.
 * spawn_task puts a coroutine on a strand and ties it to a shared state: the handle reads and
 * signals through that state, and the completion handler marks it finished. The awaitable
 * operations ask the calling coroutine for its executor, so their timers, lookups and child tasks
 * run where the caller runs. block_on creates the io_context and must be running for such tasks to
 * progress on it. A task's failure ends in the log, while lookup failures come back as IoError
 * values.
 */
#include "webrtc/runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <exception>
#include <thread>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "webrtc/runtime/reactor_pool.hpp"
#include "webrtc/runtime/sockets.hpp"

namespace webrtc {

namespace asio = boost::asio;

// Only the would-block pair gets a kind here; other codes stay Other, and a caller that knows
// more, such as resolve_host, changes the kind afterwards. The socket retry loops rely on
// WouldBlock to tell "wait and try again" from a real failure.
IoError IoError::from(boost::system::error_code ec) {
  IoError e;
  e.code = ec;
  e.message = ec.message();
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    e.kind = IoErrorKind::WouldBlock;
  return e;
}

IoError IoError::from_errno(int err) {
  return from(boost::system::error_code(err, boost::system::system_category()));
}

void TaskHandle::abort() const {
  if (!state_) return;
  // The flag is set before the signal is posted: it stops a body that has not begun, the signal
  // reaches one that is suspended. The posted lambda holds the state, so the signal outlives a
  // dropped handle.
  state_->abort_requested.store(true);
  // The signal belongs to the task's strand, where its completion also runs.
  asio::post(state_->strand,
             [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

// target() matches exact types only, so both strand forms are tested. For a task spawned inside a
// task, a strand over a strand over the io_context, two recursive steps reach the bottom.
asio::any_io_executor io_context_of(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (auto* strand = executor.target<asio::strand<IoExecutor>>())
    return strand->get_inner_executor();
  // A task's strand wraps the executor it was spawned from, itself perhaps a strand.
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return executor;
}

namespace {

// Unlike io_context_of, a task's strand (a strand over an executor, perhaps itself a strand) is
// kept: what a task spawns stays serialised with it.
asio::any_io_executor base_of(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  // block_on's root task runs on this kind of strand, so tasks it spawns get separate strands and
  // may run beside it.
  if (auto* strand = executor.target<asio::strand<IoExecutor>>())
    return strand->get_inner_executor();
  return executor;
}

// `e` must not be null, since it is rethrown to see its type; both callers test that first.
bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// A task aborted before it first ran does not run at all.
Task<void> unless_aborted(std::shared_ptr<TaskHandle::State> state, Task<void> task) {
  // Returning ends the wrapper normally, so the completion handler still marks the task finished
  // and logs nothing.
  if (state->abort_requested.load()) co_return;
  co_await std::move(task);
}

}  // namespace

Task<bool> Runtime::sleep_unless_cancelled(Duration d) {
  try {
    co_await sleep(d);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

TaskHandle spawn_task(asio::any_io_executor executor, Task<void> task, std::string name) {
  auto state = std::make_shared<TaskHandle::State>();
  state->strand = asio::make_strand(base_of(executor));
  asio::co_spawn(
      state->strand, unless_aborted(state, std::move(task)),
      asio::bind_cancellation_slot(
          state->signal.slot(), [state, name = std::move(name)](std::exception_ptr e) {
            // Set ahead of the early return, so that cancelled and successful tasks count as
            // finished too.
            state->finished.store(true);
            if (!e || is_cancellation(e)) return;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              tq::base::logger("webrtc::runtime")->error("task {} failed: {}", name, ex.what());
            } catch (...) {
              tq::base::logger("webrtc::runtime")->error("task {} failed", name);
            }
          }));
  return TaskHandle(std::move(state));
}

Interval::Interval(tq::base::Clock& clock, Duration period)
    : clock_(&clock), period_(period), next_(clock.now()) {
  // With a zero or negative period next_ would never move forward, and tick would stop waiting.
  if (period <= Duration::zero()) throw std::invalid_argument("interval period must be non-zero");
}

// The schedule starts at the first call, not at construction. With a 20 ms period and a first tick
// at 0, a caller returning at 50 gets 20 and 40 at once, then waits for 60. next_ advances only
// after the sleep, so a cancelled tick is still owed.
Task<Instant> Interval::tick() {
  if (!started_) {
    started_ = true;
    next_ = clock_->now();
  } else {
    co_await sleep_until(*clock_, next_);
  }
  Instant tick = next_;
  next_ += period_;
  co_return tick;
}

AsioRuntime::AsioRuntime(tq::base::Clock& clock, unsigned threads)
    : clock_(&clock), threads_(threads) {}

Task<TaskHandle> AsioRuntime::spawn_ambient(Task<void> task) {
  auto executor = co_await asio::this_coro::executor;
  co_return spawn_task(executor, std::move(task), "webrtc task");
}

Task<TaskHandle> AsioRuntime::spawn(size_t requested, Task<void> task) {
  auto executor = co_await asio::this_coro::executor;
  co_return ReactorPool::global().spawn(requested, executor, std::move(task));
}

Task<void> AsioRuntime::sleep(Duration d) {
  // The deadline counts from the first run, not from the making of the awaitable.
  co_await sleep_until(*clock_, clock_->now() + d);
}

// A cancellation normally arrives as the wait's error code, with no throw; other error codes also
// give false.
Task<bool> AsioRuntime::sleep_unless_cancelled(Duration d) {
  ClockTimer timer(co_await asio::this_coro::executor, *clock_);
  timer.expires_after(d);
  try {
    auto [ec] = co_await timer.async_wait();
    co_return !ec;
  } catch (const boost::system::system_error& e) {
    // A cancellation that came while no wait was pending (between two of a manual clock's
    // looks) is thrown by the next look's wait instead of given to it.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return false;
}

std::unique_ptr<Interval> AsioRuntime::interval(Duration period) {
  return std::make_unique<Interval>(*clock_, period);
}

void AsioRuntime::block_on(Task<void> task) {
  asio::io_context io;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  unsigned n = threads_ ? threads_ : std::max(1u, std::thread::hardware_concurrency());
  std::exception_ptr failure;
  // Stopping here means that other tasks still on `io` are not waited for. The captured locals
  // outlive the handler because the workers are joined before the function returns, which also
  // makes `failure` visible to this thread.
  asio::co_spawn(asio::make_strand(io), std::move(task), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::vector<std::thread> workers;
  // Counting starts at 1 because the calling thread is one of the n: with 4, three workers are
  // started.
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  if (failure && !is_cancellation(failure)) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& ex) {
      tq::base::logger("webrtc::runtime")->error("block_on task failed: {}", ex.what());
    } catch (...) {
      tq::base::logger("webrtc::runtime")->error("block_on task failed");
    }
  }
}

Task<void> AsioRuntime::yield_now() {
  auto executor = co_await asio::this_coro::executor;
  // post never continues inline, so work already queued gets a turn first.
  co_await asio::post(executor, asio::use_awaitable);
}

namespace {

IoError invalid_input(std::string text) {
  return IoError{IoErrorKind::InvalidInput, {}, std::move(text)};
}

}  // namespace

Task<IoResult<std::vector<SocketAddr>>> AsioRuntime::resolve_host(std::string text) {
  // The port follows the last ':', so "[::1]:80" and "::1:80" both resolve.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) co_return io_fail(invalid_input("invalid socket address"));
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  uint16_t port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number that fits 16 bits: "80x" stops early at the x, and "70000" is
  // out of range.
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    co_return io_fail(invalid_input("invalid port value"));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<SocketAddr>{SocketAddr(literal, port)};

  // Asio's resolver runs the system's lookup on a thread of its own and waits there.
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port_text, tq::base::use_tuple);
  if (rec) {
    auto e = IoError::from(rec);
    if (rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again) {
      e.kind = IoErrorKind::NotFound;
    }
    co_return io_fail(std::move(e));
  }
  std::vector<SocketAddr> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

std::shared_ptr<Runtime> default_runtime() { return std::make_shared<AsioRuntime>(); }

}  // namespace webrtc
