/*
 * Runs three coroutines through spawn() on one io_context and checks what they leave behind: a
 * thrown exception becomes one log line with the task's name, while a returned value and a
 * cancelled wait log nothing. The coroutines report through pointers to locals of the test, which
 * stay valid because io.run() returns only when no work is left.
 */
#include "tq-base/async.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sstream>
#include <stdexcept>

namespace tq::base {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> fails(bool* reached) {
  *reached = true;
  throw std::runtime_error("disk on fire");
  co_return;
}

asio::awaitable<int> answers(bool* reached) {
  *reached = true;
  co_return 42;
}

// The error of a cancelled wait arrives as a value, not as an exception.
asio::awaitable<void> cancelled_wait(boost::system::error_code* out) {
  // The hour is not waited out: the posted cancel ends the wait, and without it io.run() would
  // block.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  asio::post(timer.get_executor(), [&timer] { timer.cancel(); });  // runs once the wait began
  auto [ec] = co_await timer.async_wait(use_tuple);
  *out = ec;
}

TEST(Spawn, LogsTheExceptionThatEndsATaskWithItsName) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  sink->set_pattern("%l %v");
  auto log = logger("tq_base::async");
  // The sink refers to `captured` and the logger is cached beyond this test, so the sink has to
  // come off again before the test ends.
  log->sinks().push_back(sink);

  asio::io_context io;
  bool failed = false, answered = false;
  boost::system::error_code wait_error;
  spawn(io, fails(&failed), "disk watcher");
  spawn(io.get_executor(), answers(&answered), "answer");
  spawn(io, cancelled_wait(&wait_error), "waiter");
  io.run();
  log->sinks().pop_back();

  EXPECT_TRUE(failed);
  EXPECT_TRUE(answered);
  EXPECT_EQ(wait_error, asio::error::operation_aborted);
  EXPECT_EQ(captured.str(), "error Task disk watcher ended by an exception: disk on fire\n");
}

}  // namespace
}  // namespace tq::base
