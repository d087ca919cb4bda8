/*
 * Checks the rules by which a host session's loop decides to end, without a connection or a
 * running clock. Events and ticks with made-up times go into a SessionLoopCore, which keeps the
 * first end reason, who gave it, the first connected time and a count of connections. Separate
 * tests cover the watchdog's decision, which compares two readings of that count, and the weight
 * given to a session that ended unproven. The last one runs the end sequence on recording steps to
 * fix its order.
 */
#include "tq-core/session/session_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace tq::core::session {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Away from the clock's zero, so a deadline wrongly measured from zero instead of from the loop's
// start would already have passed and fail the cases that must survive.
const base::TimePoint kStart = base::TimePoint{} + 1000s;

// An empty connected_after means the viewer never connects, and an empty reason means the session
// must still be running after the tick. Both times count from the loop's start, so a row connected
// at 44 s and ticked at 64 s tests 20 s of connection.
struct DeadlineCase {
  const char* name;
  std::optional<base::Duration> connected_after;  // since the loop's start
  bool proven;
  base::Duration tick_after;  // since the loop's start
  std::optional<std::string_view> reason;
};

class Deadlines : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadlines, EndOnlyPastTheirLimit) {
  const auto& c = GetParam();
  SessionLoopCore core(kStart);
  if (c.connected_after)
    core.on_connection_state(PeerState::kConnected, kStart + *c.connected_after);
  // One late tick is enough: the limits are judged from the time passed in, not from the number of
  // ticks.
  core.on_tick(kStart + c.tick_after, c.proven, true);
  if (c.reason) {
    ASSERT_TRUE(core.ended());
    EXPECT_EQ(*core.reason(), *c.reason);
    EXPECT_FALSE(core.ended_by_host());
  } else {
    // The streamed reason is evaluated only if the check fails, so a passing case never
    // dereferences an empty optional.
    EXPECT_FALSE(core.ended()) << *core.reason();
  }
}

// Both limits are exclusive: exactly 45 s unconnected or 20 s unproven survives, and one
// nanosecond more ends the session. The second limit runs from the connection, so connecting at 44
// s moves the end past 64 s, and the tick at 46 s shows that the 45 s limit no longer applies.
// Proof lifts the second limit as well.
INSTANTIATE_TEST_SUITE_P(
    Loop, Deadlines,
    ::testing::Values(
        DeadlineCase{"AtFortyFiveSeconds", std::nullopt, false, 45s, std::nullopt},
        DeadlineCase{"PastFortyFive", std::nullopt, false, 45s + nanoseconds(1), kNeverConnected},
        DeadlineCase{"ConnectedAt44", 44s, false, 46s, std::nullopt},
        DeadlineCase{"ExactlyTwentyAfterConnected", 44s, false, 64s, std::nullopt},
        DeadlineCase{"PastTwenty", 44s, false, 64s + nanoseconds(1), kNeverProved},
        DeadlineCase{"ProvenNeverEnds", 1s, true, 600s, std::nullopt},
        DeadlineCase{"ConnectDeadlineGoneOnceConnected", 44s, true, 100s, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// Each of the first three ticks lacks one condition: the connection, the proof, then the desktop
// kind. All of them fall well inside the deadlines, so Nothing cannot come from an ended session.
TEST(Loop, UpkeepRunsOnlyForAConnectedProvenDesktopSession) {
  SessionLoopCore core(kStart);
  EXPECT_EQ(core.on_tick(kStart, true, true), SessionLoopCore::TickAction::Nothing);
  core.on_connection_state(PeerState::kConnected, kStart + 1s);
  EXPECT_EQ(core.on_tick(kStart + 2s, false, true), SessionLoopCore::TickAction::Nothing);
  EXPECT_EQ(core.on_tick(kStart + 2s, true, false), SessionLoopCore::TickAction::Nothing);
  EXPECT_EQ(core.on_tick(kStart + 2s, true, true), SessionLoopCore::TickAction::Upkeep);
}

// drive is a plain function pointer, so the lambdas in the table must capture nothing and can act
// only through the core they are given.
struct ReasonCase {
  const char* name;
  void (*drive)(SessionLoopCore&);
  std::string_view reason;
  bool by_host;
};

class EndReasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(EndReasons, CarryTheirTextAndWhetherTheHostGaveThem) {
  SessionLoopCore core(kStart);
  GetParam().drive(core);
  ASSERT_TRUE(core.ended());
  EXPECT_EQ(*core.reason(), GetParam().reason);
  EXPECT_EQ(core.ended_by_host(), GetParam().by_host);
  // The first reason stays.
  core.on_end_command("Ended by host");
  // The End command would set the host flag and the failed state would clear it, so together they
  // would expose an overwrite in either direction.
  core.on_connection_state(PeerState::kFailed, kStart);
  EXPECT_EQ(*core.reason(), GetParam().reason);
  EXPECT_EQ(core.ended_by_host(), GetParam().by_host);
}

// The host flag follows the way the end arrived, not its text: the watchdog's connection-lost
// reason comes in as an End command and so counts as given by the host, while a failed or closed
// connection does not. A viewer that ends without a reason gets the default text.
INSTANTIATE_TEST_SUITE_P(
    Loop, EndReasons,
    ::testing::Values(
        ReasonCase{"CommandsClosed", [](auto& c) { c.on_commands_closed(); }, kHostStopped, true},
        ReasonCase{"EndCommand", [](auto& c) { c.on_end_command("Host stopped sharing"); },
                   "Host stopped sharing", true},
        ReasonCase{"WatchdogEnd", [](auto& c) { c.on_end_command(std::string(kConnectionLost)); },
                   kConnectionLost, true},
        ReasonCase{"HandlerGone", [](auto& c) { c.on_handler_closed(); }, kHandlerGone, false},
        ReasonCase{"Failed", [](auto& c) { c.on_connection_state(PeerState::kFailed, kStart); },
                   kConnectionFailed, false},
        ReasonCase{"Closed", [](auto& c) { c.on_connection_state(PeerState::kClosed, kStart); },
                   kConnectionClosed, false},
        ReasonCase{"ViewerEndWithReason", [](auto& c) { c.on_viewer_end("Bye"); }, "Bye", false},
        ReasonCase{"ViewerEndWithout", [](auto& c) { c.on_viewer_end(std::nullopt); },
                   kViewerDisconnected, false},
        ReasonCase{"BadAnswer", [](auto& c) { c.end_with("Invalid answer from viewer: x"); },
                   "Invalid answer from viewer: x", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Loop, LaterConnectedStatesKeepTheFirstTimeAndCountReconnections) {
  SessionLoopCore core(kStart);
  EXPECT_TRUE(core.on_connection_state(PeerState::kConnected, kStart + 2s).first_connected);
  auto down = core.on_connection_state(PeerState::kDisconnected, kStart + 5s);
  EXPECT_TRUE(down.start_watchdog);
  EXPECT_FALSE(core.on_connection_state(PeerState::kConnected, kStart + 8s).first_connected);
  // The 20 s allowed for the proof count from this time, so a reconnection must not move it and
  // grant the viewer a fresh period.
  EXPECT_EQ(core.connected_at(), kStart + 2s);
  // Counts the Connected reports, at 2 s and 8 s; the Disconnected between them adds nothing.
  EXPECT_EQ(core.connection_generation(), 2u);
  for (auto s : {PeerState::kNew, PeerState::kConnecting, PeerState::kUnspecified}) {
    auto out = core.on_connection_state(s, kStart + 9s);
    EXPECT_FALSE(out.first_connected || out.start_watchdog);
  }
  EXPECT_FALSE(core.ended());
}

TEST(Watchdog, EndsOnlyWhenTheConnectionDidNotComeBack) {
  SessionLoopCore core(kStart);
  core.on_connection_state(PeerState::kConnected, kStart);
  // Two Disconnected reports start two watchdogs; a Connected between them saves the first.
  core.on_connection_state(PeerState::kDisconnected, kStart + 1s);
  // A watchdog remembers the count at the moment of its Disconnected report. Here the first holds
  // 1 and the second, after the reconnection, holds 2.
  const auto first = core.connection_generation();
  core.on_connection_state(PeerState::kConnected, kStart + 3s);
  core.on_connection_state(PeerState::kDisconnected, kStart + 4s);
  const auto second = core.connection_generation();
  // The count is now 2, so the first watchdog's 1 is out of date and it must not end the session.
  // The second still matches and does, unless the leading flag is true, which holds it back even
  // on a match.
  EXPECT_FALSE(watchdog_ends_session(false, first, core.connection_generation()));
  EXPECT_TRUE(watchdog_ends_session(false, second, core.connection_generation()));
  EXPECT_FALSE(watchdog_ends_session(true, second, core.connection_generation()));
}

TEST(Weights, FollowTheProofAttemptAndWhoEnded) {
  struct Case {
    bool proven, recorded, pending, by_host;
    std::int32_t weight;
  };
  // Proven or recorded gives 0 even with an attempt pending. Otherwise a pending attempt weighs 4
  // whoever ended the session, and with none pending the weight is 1, or 0 if the host ended it.
  const Case cases[] = {
      {false, false, true, false, 4},  {false, false, true, true, 4},
      {false, false, false, false, 1}, {false, false, false, true, 0},
      {true, false, true, false, 0},   {true, false, false, false, 0},
      {false, true, true, false, 0},   {false, true, false, false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unproven_session_weight(c.proven, c.recorded, c.pending, c.by_host), c.weight)
        << c.proven << c.recorded << c.pending << c.by_host;
}

// Each step notes its name and finishes at once, so the list is the order in which the sequence
// ran them. is_desktop is a question rather than a step and leaves no entry.
class RecordingSteps : public EndSteps {
 public:
  explicit RecordingSteps(bool desktop) : desktop_(desktop) {}
  std::vector<std::string> steps;

  void log_ending() override { steps.push_back("log"); }
  void settle_failures() override { steps.push_back("settle"); }
  // An awaitable's body starts only when it is awaited, so a step that the sequence called without
  // awaiting would be absent from the list.
  boost::asio::awaitable<void> send_stop_session() override {
    steps.push_back("stop_session");
    co_return;
  }
  void set_stop_requested() override { steps.push_back("stop_requested"); }
  boost::asio::awaitable<void> drain_control() override {
    steps.push_back("drain");
    co_return;
  }
  void sync_mouse_keys() override { steps.push_back("mouse_keys"); }
  void raise_stop_signals() override { steps.push_back("signals"); }
  bool is_desktop() const override { return desktop_; }
  boost::asio::awaitable<void> put_back_display() override {
    steps.push_back("display");
    co_return;
  }
  void stop_capture() override { steps.push_back("capture"); }
  boost::asio::awaitable<void> close_channels() override {
    steps.push_back("channels");
    co_return;
  }
  boost::asio::awaitable<void> close_connection() override {
    steps.push_back("connection");
    co_return;
  }

 private:
  bool desktop_;
};

TEST(EndSequence, RunsItsStepsInOrderAndPutsTheDisplayBackOnlyForDesktops) {
  for (bool desktop : {true, false}) {
    RecordingSteps steps(desktop);
    // Declared after steps and so destroyed first, which keeps the recorder alive for as long as
    // the coroutine that refers to it. run returns once the sequence has no work left, so the list
    // is complete when compared.
    boost::asio::io_context io;
    boost::asio::co_spawn(io, run_end_sequence(steps), boost::asio::detached);
    io.run();
    std::vector<std::string> want = {"log",     "settle",     "stop_session", "stop_requested",
                                     "drain",   "mouse_keys", "signals",      "display",
                                     "capture", "channels",   "connection"};
    // Index 7 is "display", counting from "log" at 0; adding or moving a step before it means
    // changing this number.
    if (!desktop) want.erase(want.begin() + 7);
    EXPECT_EQ(steps.steps, want) << desktop;
  }
}

}  // namespace
}  // namespace tq::core::session
