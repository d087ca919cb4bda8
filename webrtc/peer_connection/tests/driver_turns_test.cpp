// Which ready source a turn of the driver takes: one completion at random among those that are
// ready, the timer and notifier of earlier turns left out. Under a flood (a source that is ready
// again at every turn) each other ready source is still taken within a few turns, and sources
// that all stay ready share the turns evenly. The generator is seeded, so every case is exact.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "webrtc/peer_connection/peer_connection_driver.hpp"

namespace webrtc {
namespace {

using D = PeerConnectionDriver;

enum Kind : size_t { kUdp, kAccept, kRead, kCommand, kTimer, kNotifier };

D::Completion udp() { return D::UdpDone{}; }
D::Completion accept() { return D::AcceptDone{}; }
D::Completion read() { return D::ReadDone{}; }
D::Completion command() { return D::CommandDone{}; }
D::Completion timer(uint64_t turn) { return D::TimerDone{turn}; }
D::Completion notifier(uint64_t turn) { return D::NotifierDone{turn}; }

struct TurnCase {
  const char* name;
  std::vector<D::Completion> ready;
  std::vector<size_t> may_take;  // kinds; empty: the turn takes nothing and waits
  size_t left;                   // completions still ready after the turn
};

constexpr uint64_t kTurn = 7;

TEST(DriverTurns, EachTurnTakesOneCurrentCompletion) {
  const TurnCase cases[] = {
      {"nothing ready", {}, {}, 0},
      {"this turn's timer", {timer(kTurn)}, {kTimer}, 0},
      {"an earlier turn's timer is dropped", {timer(kTurn - 1)}, {}, 0},
      {"an earlier turn's notifier is dropped, the command taken",
       {notifier(kTurn - 1), command()},
       {kCommand},
       0},
      {"an earlier timer beside this turn's", {timer(kTurn - 1), timer(kTurn)}, {kTimer}, 0},
      {"sockets stay ready across turns", {udp(), accept(), read()}, {kUdp, kAccept, kRead}, 2},
      {"every kind at once",
       {udp(), accept(), read(), command(), timer(kTurn), notifier(kTurn)},
       {kUdp, kAccept, kRead, kCommand, kTimer, kNotifier},
       5},
  };
  std::mt19937_64 rng(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = c.ready;
    auto taken = D::take_ready(items, kTurn, rng);
    if (c.may_take.empty()) {
      EXPECT_FALSE(taken);
    } else {
      ASSERT_TRUE(taken);
      EXPECT_NE(std::find(c.may_take.begin(), c.may_take.end(), taken->index()), c.may_take.end());
    }
    EXPECT_EQ(items.size(), c.left);
  }
}

// A flood keeps one socket ready at every turn; a command that came once, and each turn's
// timer, still get their turns.
TEST(DriverTurns, AFloodOnOneSocketLeavesTheCommandAndTheTimerTheirTurns) {
  size_t longest_wait = 0, timers = 0, turns = 0;
  for (uint64_t seed = 0; seed < 500; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<D::Completion> items{udp(), command()};
    for (uint64_t turn = 1;; ++turn) {
      items.push_back(timer(turn));  // this turn's timer is due as well
      auto taken = D::take_ready(items, turn, rng);
      ASSERT_TRUE(taken);
      ++turns;
      if (taken->index() == kUdp) items.push_back(udp());  // the flood: ready again at once
      if (taken->index() == kTimer) ++timers;
      if (taken->index() == kCommand) {
        longest_wait = std::max<size_t>(longest_wait, turn);
        break;
      }
    }
  }
  // Each turn takes the command with a chance of at least one in three: 500 tries never wait
  // 30 turns (a chance under one in 200 for all of them).
  EXPECT_LT(longest_wait, 30u);
  EXPECT_GT(timers, turns / 5) << "the timer's share under the flood";
}

TEST(DriverTurns, SourcesThatStayReadyShareTheTurnsEvenly) {
  std::mt19937_64 rng(42);
  std::vector<D::Completion> items{udp(), read(), command()};
  std::array<size_t, 6> counts{};
  constexpr size_t kTurns = 30000;
  for (size_t i = 0; i < kTurns; ++i) {
    auto taken = D::take_ready(items, kTurn, rng);
    ASSERT_TRUE(taken);
    ++counts[taken->index()];
    items.push_back(std::move(*taken));
  }
  for (size_t k : {kUdp, kRead, kCommand}) {
    EXPECT_GT(counts[k], kTurns * 30 / 100) << k;
    EXPECT_LT(counts[k], kTurns * 37 / 100) << k;
  }
}

// A receive re-arms after every batch it reads, each time with a signal of its own: an hour of
// a busy connection is millions of them. Only the armed ones stay, and each of those is ended.
TEST(DriverSourceSignals, FinishedSourcesAreForgottenAndArmedOnesAllCancelled) {
  SourceSignals signals;
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> armed;
  size_t cancelled = 0;
  size_t largest = 0;
  for (size_t i = 0; i < 200000; ++i) {
    auto s = signals.add();
    if (i % 1000 == 0) {  // a source that stays armed: its handler holds the signal
      s->slot().assign([&cancelled](boost::asio::cancellation_type) { ++cancelled; });
      armed.push_back(std::move(s));
    }
    largest = std::max(largest, signals.size());
  }
  EXPECT_LE(largest, 2 * armed.size() + 64);
  signals.cancel_all();
  EXPECT_EQ(cancelled, armed.size());
  EXPECT_EQ(signals.size(), 0u);
}

}  // namespace
}  // namespace webrtc
