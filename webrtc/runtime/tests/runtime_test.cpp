/*
 * Tests task handles, intervals, sleeps, block_on, host resolution and the reactor pool. In the
 * tests that wait on a manual clock, settle() first lets the sleeper read its starting time; then
 * a driver thread runs the loop while the test advances the clock. The work guard keeps that
 * thread in run() while nothing is ready, so it has to be reset before the join. The pool tests
 * tell where a task ran by the name of its thread.
 */
#include "webrtc/runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "tq-base/log.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/reactor_pool.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using testing::Loop;
using namespace std::chrono_literals;

// Linux limits a thread name to 16 bytes with its terminator, so this buffer holds any name in
// full.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The notifier is held by value, so its use_count shows whether this coroutine's frame still
// exists.
Task<void> wait_forever(std::shared_ptr<primitives::Notify> n) { co_await n->notified(); }

TEST(TaskHandle, AbortEndsAWaitingTaskAndDroppingAHandleDetaches) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>(loop.clock);
  auto never = std::make_shared<primitives::Notify>();
  auto handles = loop.run(
      [](std::shared_ptr<Runtime> rt,
         std::shared_ptr<primitives::Notify> n) -> Task<std::pair<TaskHandle, TaskHandle>> {
        auto aborted = co_await rt->spawn_ambient(wait_forever(n));
        auto detached = co_await rt->spawn_ambient(wait_forever(n));
        co_return std::pair{aborted, detached};
      }(runtime, never));
  loop.settle();
  EXPECT_FALSE(handles.first.is_finished());
  handles.first.abort();
  loop.settle();
  EXPECT_TRUE(handles.first.is_finished());

  auto detached_state = std::move(handles.second);
  detached_state = TaskHandle();    // dropped: the task keeps waiting
  EXPECT_EQ(never.use_count(), 2);  // the detached task still holds the notifier
  // Exactly one listener: the aborted task took its own away when it ended.
  EXPECT_EQ(never->notify_all(), 1u);
  loop.settle();
  EXPECT_EQ(never.use_count(), 1);
}

TEST(TaskHandle, AbortOfATaskThatHasNotRunYetCancelsIt) {
  Loop loop;
  bool ran_on = false;
  auto h = spawn_task(
      loop.io.get_executor(),
      [](bool& flag) -> Task<void> {
        // A suspension point before the flag is set, so the abort has a place to take effect even
        // if the body has begun.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
        flag = true;
      }(ran_on),
      "t");
  h.abort();
  loop.settle();
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(ran_on);
}

TEST(Interval, FirstTickAtOnceThenMissedTicksCatchUpOnePerCall) {
  Loop loop;
  AsioRuntime runtime(loop.clock);
  auto interval = runtime.interval(10ms);
  // Read before the first tick; the clock moves only when the test advances it, so the expected
  // times are exact.
  Instant t0 = loop.clock.now();
  auto ticks =
      loop.start([](Interval& i, tq::base::ManualClock& clock) -> Task<std::vector<Instant>> {
        std::vector<Instant> out;
        out.push_back(co_await i.tick());
        clock.advance(35ms);
        // At 35 ms the ticks for 10, 20 and 30 ms are overdue. They come back one per call without
        // waiting, and each gives the time it was due, not the current 35 ms.
        for (int k = 0; k < 3; ++k) out.push_back(co_await i.tick());
        co_return out;
      }(*interval, loop.clock));
  EXPECT_EQ(loop.finish(ticks), (std::vector<Instant>{t0, t0 + 10ms, t0 + 20ms, t0 + 30ms}));

  // The next one waits for the clock.
  auto next = loop.start(interval->tick());
  auto work = boost::asio::make_work_guard(loop.io);
  loop.io.restart();
  std::thread driver([&] { loop.io.run(); });
  EXPECT_EQ(next.wait_for(10ms), std::future_status::timeout);
  // This takes the clock from 35 to 40 ms, just when the fourth period ends.
  loop.clock.advance(5ms);
  EXPECT_EQ(next.get(), t0 + 40ms);
  work.reset();
  driver.join();
  // A period of zero would make every tick due at once, so it is refused.
  EXPECT_THROW(runtime.interval(0ms), std::invalid_argument);
}

TEST(Runtime, SleepReadsItsClockAndYieldLetsOthersRun) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>(loop.clock);
  EXPECT_EQ(runtime->now(), loop.clock.now());
  auto slept = loop.start([](std::shared_ptr<Runtime> rt) -> Task<Instant> {
    co_await rt->sleep(2s);
    co_return rt->now();
  }(runtime));
  loop.settle();  // the sleep counts from its first run
  auto work = boost::asio::make_work_guard(loop.io);
  loop.io.restart();
  std::thread driver([&] { loop.io.run(); });
  Instant start = loop.clock.now();
  loop.clock.advance(2s);
  EXPECT_EQ(slept.get(), start + 2s);
  work.reset();
  driver.join();

  Loop single;
  std::vector<int> order;
  auto a = single.start([](std::shared_ptr<Runtime> rt, std::vector<int>& o) -> Task<void> {
    o.push_back(1);
    // Puts a behind what is already ready; b was queued before this loop first ran, so its 2 comes
    // between 1 and 3.
    co_await rt->yield_now();
    o.push_back(3);
  }(runtime, order));
  auto b = single.start([](std::vector<int>& o) -> Task<void> {
    o.push_back(2);
    co_return;
  }(order));
  single.settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Runtime, SleepUnlessCancelledSaysWhetherItRanOutOrWasCancelled) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>(loop.clock);
  // Empty means the sleeper has not come back yet, which differs from a stored false.
  std::optional<bool> cancelled, ran_out;
  auto sleeper = [](std::shared_ptr<Runtime> rt, std::optional<bool>& out) -> Task<void> {
    const bool ran = co_await rt->sleep_unless_cancelled(1s);
    out = ran;
  };
  auto first = spawn_task(loop.io.get_executor(), sleeper(runtime, cancelled), "cancelled");
  auto second = spawn_task(loop.io.get_executor(), sleeper(runtime, ran_out), "ran out");
  loop.settle();
  // On a manual clock a sleep looks at the clock every millisecond of real time. Once a look's
  // timer has run out, the abort reaches the task between two looks, where asio only records
  // it, and the next look's wait throws it: it must still come out as false.
  std::this_thread::sleep_for(20ms);
  first.abort();
  loop.settle();
  EXPECT_EQ(cancelled, false);  // ended by the abort, and carried on without an exception
  // Tests for an empty optional, not for a false value: the second sleeper is still waiting and
  // the abort of the first has not touched it.
  EXPECT_FALSE(ran_out);
  loop.clock.advance(1s);
  auto work = boost::asio::make_work_guard(loop.io);
  loop.io.restart();
  std::thread driver([&] { loop.io.run(); });
  while (!second.is_finished()) std::this_thread::sleep_for(1ms);
  work.reset();
  driver.join();
  EXPECT_EQ(ran_out, true);
}

TEST(Runtime, BlockOnRunsTheTaskToItsEndOnAFreshRuntime) {
  AsioRuntime runtime(tq::base::Clock::steady(), 4);
  std::atomic<int> value{0};
  runtime.block_on([](AsioRuntime& rt, std::atomic<int>& v) -> Task<void> {
    auto h = co_await rt.spawn_ambient([](std::atomic<int>& x) -> Task<void> {
      x.fetch_add(1);
      // Makes the lambda a coroutine although it waits for nothing.
      co_return;
    }(v));
    while (!h.is_finished()) co_await rt.yield_now();
    // Reached only after the child has finished, so the total is 1 + 10. Had block_on returned
    // early, part of it would be missing.
    v.fetch_add(10);
  }(runtime, value));
  EXPECT_EQ(value.load(), 11);
  EXPECT_EQ(runtime.name(), "asio");
  EXPECT_EQ(runtime.debug(), "AsioRuntime");
}

struct ResolveCase {
  const char* text;
  std::optional<std::string> first;  // nullopt: an error
  // Compared only when `first` is empty.
  const char* error;
};

TEST(Runtime, ResolveHost) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>();
  const ResolveCase cases[] = {
      {"127.0.0.1:3478", "127.0.0.1:3478", ""},
      {"[::1]:443", "[::1]:443", ""},
      {"::1:443", "[::1]:443", ""},  // the port follows the last colon
      {"127.0.0.1:99999", std::nullopt, "invalid port value"},
      {"127.0.0.1:", std::nullopt, "invalid port value"},
      {"127.0.0.1", std::nullopt, "invalid socket address"},
      {"localhost:x", std::nullopt, "invalid port value"},
  };
  // IPv6 addresses get brackets, as otherwise the port could not be told from the last group.
  auto text = [](const SocketAddr& a) {
    return a.address().is_v6() ? "[" + a.address().to_string() + "]:" + std::to_string(a.port())
                               : a.address().to_string() + ":" + std::to_string(a.port());
  };
  for (const auto& c : cases) {
    auto r = loop.run(runtime->resolve_host(c.text));
    if (c.first) {
      ASSERT_TRUE(r) << c.text;
      // A literal address gives exactly one result.
      ASSERT_EQ(r->size(), 1u) << c.text;
      EXPECT_EQ(text(r->front()), *c.first);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
  }
  auto named = loop.run(runtime->resolve_host("localhost:5349"));
  ASSERT_TRUE(named) << named.error().display();
  ASSERT_FALSE(named->empty());
  // localhost may resolve to IPv4, IPv6 or both, so neither the number nor the order of results is
  // fixed.
  for (const auto& a : *named) {
    EXPECT_TRUE(a.address().is_loopback());
    EXPECT_EQ(a.port(), 5349);
  }
  // The .invalid domain is reserved for names that do not exist.
  auto unknown = loop.run(runtime->resolve_host("no-such-host.invalid:80"));
  EXPECT_FALSE(unknown);
}

// On Linux /proc/self/task has one directory per live thread, and its comm file holds the thread's
// name.
std::vector<std::string> process_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Spawns the tasks one at a time and waits for each before the next, so the names come back in the
// order in which the pool chose its slots.
Task<std::vector<std::string>> spawn_and_name(ReactorPool& pool, size_t requested, int tasks) {
  auto caller = co_await boost::asio::this_coro::executor;
  std::vector<std::string> names;
  for (int i = 0; i < tasks; ++i) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto fut = done->get_future();
    pool.spawn(requested, caller, [](std::shared_ptr<std::promise<std::string>> p) -> Task<void> {
      p->set_value(thread_name());
      co_return;
    }(done));
    // The caller's own runtime may be the one that runs it (a failed slot): keep it turning.
    while (fut.wait_for(0s) != std::future_status::ready) {
      // Blocking on the future here would stop the very thread the task may need. Posting to the
      // caller's executor lets it run in between.
      co_await boost::asio::post(caller, boost::asio::use_awaitable);
    }
    names.push_back(fut.get());
  }
  co_return names;
}

TEST(ReactorPool, SizesAreClampedAndSlotsAreUsedInTurn) {
  Loop loop;
  {
    ReactorPool pool;
    EXPECT_EQ(pool.size(), 0u);
    // A request for 0 still makes one slot, so both tasks share it. The pool has no size until the
    // first spawn.
    auto names = loop.run(spawn_and_name(pool, 0, 2));
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(names, (std::vector<std::string>{"webrtc-rx0", "webrtc-rx0"}));
    EXPECT_THAT(process_thread_names(), ::testing::Contains("webrtc-rx0"));
  }
  {
    ReactorPool pool;
    // Four tasks on three slots: the fourth wraps round to rx0.
    auto names = loop.run(spawn_and_name(pool, 3, 4));
    EXPECT_EQ(names,
              (std::vector<std::string>{"webrtc-rx0", "webrtc-rx1", "webrtc-rx2", "webrtc-rx0"}));
    loop.run(spawn_and_name(pool, 50, 1));
    EXPECT_EQ(pool.size(), 3u);  // a later size changes nothing
  }
  {
    // Only the slot that is used starts a thread.
    ReactorPool pool;
    loop.run(spawn_and_name(pool, 5000, 1));
    // A request for 5000 is cut to the upper limit of 1024.
    EXPECT_EQ(pool.size(), 1024u);
  }
}

TEST(ReactorPool, AFailedThreadStartIsLoggedOnceAndItsTasksRunOnTheCaller) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = tq::base::logger("webrtc::runtime");
  // The pool logs through this same logger, so the extra sink sees its lines. It is taken off
  // again below, or it would go on collecting from later tests.
  logger->sinks().push_back(sink);
  int starts = 0;
  // Stands in for the thread start: it counts the attempts and fails each one, so no pool thread
  // is ever made.
  ReactorPool pool([&starts](const std::string&, std::function<void()>) -> tq::Result<void> {
    ++starts;
    return tq::fail("Resource temporarily unavailable");
  });
  Loop loop;
  loop.io.restart();
  auto names = loop.run(spawn_and_name(pool, 1, 3));
  logger->sinks().pop_back();
  // Three tasks went to the one slot but only one start was tried: the failure is remembered, not
  // retried.
  EXPECT_EQ(starts, 1);
  for (const auto& n : names) EXPECT_THAT(n, ::testing::Not(::testing::StartsWith("webrtc-rx")));
  auto lines = sink->last_formatted();
  int failures = 0;
  for (const auto& l : lines) {
    // Searched for as a part, because the formatted line also carries the logger's prefix.
    if (l.find("failed to spawn reactor pool thread: Resource temporarily unavailable") !=
        std::string::npos)
      ++failures;
  }
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace webrtc
