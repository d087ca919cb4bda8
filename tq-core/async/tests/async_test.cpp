/*
 * Exercises Wake, WatchCell and run_blocking() with coroutines on an io_context that the test
 * thread drives itself. The Wake and WatchCell tests advance in steps with settle(), so their
 * expectations look at a state in which no handler is ready. The run_blocking() test uses run()
 * instead, because its answers arrive from a pool thread and have to be waited for.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <stdexcept>

#include "tq-core/async/blocking.hpp"
#include "tq-core/async/wake.hpp"
#include "tq-core/async/watch_cell.hpp"

namespace tq::core::async {
namespace {

namespace asio = boost::asio;

// Runs every handler that is ready, and those they make ready, without waiting.
void settle(asio::io_context& io) {
  // poll() leaves the context stopped when it runs out of work, and a stopped context runs no
  // handlers until restart().
  io.restart();
  io.poll();
}

asio::awaitable<void> wait_and_count(Wake& wake, int& woken, int times) {
  for (int i = 0; i < times; ++i) {
    co_await wake.wait();
    ++woken;
  }
}

TEST(Wake, KeepsOnePendingWakeForTheNextWaiter) {
  asio::io_context io;
  Wake wake;
  wake.notify();
  wake.notify();  // a second wake while nobody waits adds nothing
  EXPECT_TRUE(wake.pending());
  int woken = 0;
  // The task asks for two wakes: the stored one lets its first wait pass, and the second wait
  // suspends until the next notify().
  asio::co_spawn(io, wait_and_count(wake, woken, 2), asio::detached);
  settle(io);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(wake.pending());
  wake.notify();  // reaches the waiting task, not the store
  settle(io);
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(wake.pending());
}

TEST(Wake, OneNotifyWakesOneOfTwoWaiters) {
  asio::io_context io;
  Wake wake;
  int a = 0, b = 0;
  asio::co_spawn(io, wait_and_count(wake, a, 1), asio::detached);
  asio::co_spawn(io, wait_and_count(wake, b, 1), asio::detached);
  settle(io);
  wake.notify();
  settle(io);
  // The sum is checked because either task may be the one that wakes.
  EXPECT_EQ(a + b, 1);
  wake.notify();
  settle(io);
  EXPECT_EQ(a + b, 2);
}

// changed() answers false once the cell is closed, which ends the loop. The watcher is taken by
// value, so it lives in the coroutine's own frame.
asio::awaitable<void> watch_versions(WatchCell<int>::Watcher w, std::vector<int>& seen) {
  while (true) {
    const bool more = co_await w.changed();
    if (!more) break;
    seen.push_back(w.borrow());
  }
}

TEST(WatchCell, WatchersSeeTheLatestValueAndTheEnd) {
  asio::io_context io;
  WatchCell<int> cell(1);
  std::vector<int> seen;
  asio::co_spawn(io, watch_versions(cell.watch(), seen), asio::detached);
  settle(io);
  EXPECT_TRUE(seen.empty());  // the watcher had seen the value it was made with
  cell.set(2);
  cell.set(3);  // coalesced: the watcher reads the latest value
  settle(io);
  cell.touch();  // a new version without a new value still wakes it
  settle(io);
  cell.close();
  settle(io);
  // The first 3 stands for both set() calls, the second for touch(); the 2 was overwritten before
  // the watcher ran.
  EXPECT_EQ(seen, (std::vector<int>{3, 3}));
}

asio::awaitable<void> blocking_jobs(asio::any_io_executor pool, std::vector<std::string>& out) {
  auto ok = co_await run_blocking<int>(
      pool, [] { return 7; }, "the job");
  out.push_back(ok ? std::to_string(*ok) : ok.error().display());
  auto thrown = co_await run_blocking<int>(
      pool, []() -> int { throw std::runtime_error("encoder gone"); }, "the bitrate change");
  out.push_back(thrown ? "value" : thrown.error().display());
  // Throws an int, which is no std::exception, to reach the catch-all in panic_text().
  auto odd = co_await run_blocking<void>(
      pool, [] { throw 5; }, "the encoder call");
  out.push_back(odd ? "value" : odd.error().display());
}

TEST(RunBlocking, AnswersComeBackAndExceptionsBecomePanicTexts) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::vector<std::string> out;
  asio::co_spawn(io, blocking_jobs(pool.get_executor(), out), asio::detached);
  // run() does not return while a job is still on the pool, because run_blocking() holds a work
  // guard on the task's executor until the answer is handed back.
  io.run();
  EXPECT_EQ(out,
            (std::vector<std::string>{"7", "the bitrate change panicked: encoder gone",
                                      "the encoder call panicked: an exception of unknown type"}));
  pool.join();
}

}  // namespace
}  // namespace tq::core::async
