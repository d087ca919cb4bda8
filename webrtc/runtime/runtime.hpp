#pragma once
// The one interface through which the peer-connection layer reaches its asynchronous runtime:
// tasks, sockets, TCP connect, name resolution, time, sleeping, ticks and yielding.
//
// The runtime is Asio: one io_context run by several threads, each task on a strand of its
// own. Operations that need "the calling task's runtime" are awaitables, so they can only be
// used from inside a task, and take that task's io_context. Time comes from the Clock the
// runtime was made with.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace webrtc {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// Address and port; the same value serves UDP and TCP.
using SocketAddr = boost::asio::ip::udp::endpoint;

enum class IoErrorKind { Other, WouldBlock, WriteZero, InvalidInput, NotFound };

// An I/O failure: its kind, the system's code where there is one, and its display text.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  boost::system::error_code code;
  std::string message;

  const std::string& display() const { return message; }
  static IoError from(boost::system::error_code ec);
  static IoError from_errno(int err);
};

template <class T>
using IoResult = tq::Result<T, IoError>;

inline tq::Unexpected<IoError> io_fail(IoError e) { return tq::Unexpected<IoError>(std::move(e)); }

class UdpSocket;
class TcpListener;
class TcpStream;

// The handle of a spawned task. Dropping it detaches the task, which runs to its end.
class TaskHandle {
 public:
  struct State {
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    std::atomic<bool> abort_requested{false};  // seen by a task that has not started yet
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Kept for the shape of the interface; it has no effect.
  void detach() const {}
  // Cancels the task at its next suspension; a task that has ended is unaffected.
  void abort() const;
  // True once the task has ended: completed, failed or cancelled.
  bool is_finished() const { return state_ && state_->finished.load(); }

 private:
  std::shared_ptr<State> state_;
};

// The io_context executor under `executor`: the strand's inner one for a strand, `executor`
// itself otherwise. Work given to it runs on that io_context's threads, on no strand.
boost::asio::any_io_executor io_context_of(const boost::asio::any_io_executor& executor);

// Spawns `task` on a new strand over `executor`: over its io_context when `executor` is an
// io_context or a plain strand of one; over the strand itself when it is a task's strand, so
// that a task spawned from inside a task never runs beside it. `name` appears in the log when
// the task fails.
TaskHandle spawn_task(boost::asio::any_io_executor executor, Task<void> task, std::string name);

// Ticks one period apart. The first tick completes at once; a late tick is not skipped:
// missed ticks complete at once, one per call, until the interval has caught up.
class Interval {
 public:
  Interval(tq::base::Clock& clock, Duration period);
  // The instant of the tick that completed.
  Task<Instant> tick();
  Duration period() const { return period_; }

 private:
  tq::base::Clock* clock_;
  Duration period_;
  Instant next_;
  bool started_ = false;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // The implementation's type name.
  virtual std::string debug() const = 0;
  // On the runtime of the calling task.
  virtual Task<TaskHandle> spawn_ambient(Task<void> task) = 0;
  // On the reactor pool, made with `requested` slots on first use.
  virtual Task<TaskHandle> spawn(size_t requested, Task<void> task) = 0;
  // A bound UDP socket (the descriptor is taken over; closed on failure).
  virtual Task<IoResult<std::shared_ptr<UdpSocket>>> bind_udp(int fd) = 0;
  // A bound, listening TCP socket (taken over; closed on failure).
  virtual Task<IoResult<std::shared_ptr<TcpListener>>> bind_tcp_listener(int fd) = 0;
  virtual Task<IoResult<std::shared_ptr<TcpStream>>> connect_tcp(SocketAddr address) = 0;
  // "host:port": a literal at once, a name through the system's resolver.
  virtual Task<IoResult<std::vector<SocketAddr>>> resolve_host(std::string text) = 0;
  virtual Instant now() const = 0;
  virtual Task<void> sleep(Duration d) = 0;
  // As sleep, but a cancellation ends it with false rather than an exception: for waits that
  // are cancelled far more often than they run out, where an exception each time costs more
  // than the wait.
  virtual Task<bool> sleep_unless_cancelled(Duration d);
  // `period` must not be zero.
  virtual std::unique_ptr<Interval> interval(Duration period) = 0;
  // Runs the task to completion on a fresh multi-threaded runtime driven partly by the
  // calling thread, which must not be driving a runtime itself.
  virtual void block_on(Task<void> task) = 0;
  virtual Task<void> yield_now() = 0;
  virtual std::string_view name() const = 0;
};

class AsioRuntime final : public Runtime {
 public:
  // `threads`: how many threads block_on runs its runtime with (0: one per core).
  explicit AsioRuntime(tq::base::Clock& clock = tq::base::Clock::steady(), unsigned threads = 0);

  std::string debug() const override { return "AsioRuntime"; }
  Task<TaskHandle> spawn_ambient(Task<void> task) override;
  Task<TaskHandle> spawn(size_t requested, Task<void> task) override;
  Task<IoResult<std::shared_ptr<UdpSocket>>> bind_udp(int fd) override;
  Task<IoResult<std::shared_ptr<TcpListener>>> bind_tcp_listener(int fd) override;
  Task<IoResult<std::shared_ptr<TcpStream>>> connect_tcp(SocketAddr address) override;
  Task<IoResult<std::vector<SocketAddr>>> resolve_host(std::string text) override;
  Instant now() const override { return clock_->now(); }
  Task<void> sleep(Duration d) override;
  Task<bool> sleep_unless_cancelled(Duration d) override;
  std::unique_ptr<Interval> interval(Duration period) override;
  void block_on(Task<void> task) override;
  Task<void> yield_now() override;
  std::string_view name() const override { return "asio"; }

  tq::base::Clock& clock() const { return *clock_; }

 private:
  tq::base::Clock* clock_;
  unsigned threads_;
};

// A fresh default runtime on the steady clock.
std::shared_ptr<Runtime> default_runtime();

}  // namespace webrtc
