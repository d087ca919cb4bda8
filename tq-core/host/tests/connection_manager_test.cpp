/*
 * Runs the host connection manager as a task against scripted connection attempts and a clock
 * moved by hand. A test queues the outcomes of the attempts, calls `start`, then delivers messages
 * or closes the connection and watches the log, the events and the session inboxes. Before moving
 * the clock over a wait, it calls `loop.sync()` so that the wait has begun; otherwise the wait
 * would count from the later time.
 */
#include "tq-core/host/connection_manager.hpp"

#include <gtest/gtest.h>

#include "tq-core/host/tests/host_test_util.hpp"

namespace tq::core {
namespace {

using namespace testing;

class Manager : public ::testing::Test {
 protected:
  // Creates the state and starts the manager at once, so outcomes are queued before this call and
  // sessions or ICE waiters are added after it.
  void start() {
    HostServices services;
    services.executor = loop.io().get_executor();
    services.clock = &loop.clock;
    services.connect = connector.connector();
    state = std::make_shared<HostState>(test_config(), events, std::move(services));
    task = start_host_connection_manager(state);
  }
  void TearDown() override {
    if (state) stop_host_service(*state);
    // Whatever the manager waits for ends; the stop is seen within 15 seconds.
    EXPECT_TRUE(eventually([&] {
      // Each poll moves the clock one more second, so whichever wait the manager is in, idle
      // check, backoff or reconnect, runs out and it sees the stop.
      loop.clock.advance(1s);
      return task.is_finished();
    }));
  }
  // Moves the clock to just before `wait` after the manager began it, then onto it, and
  // expects attempt `n` (from 1) to come exactly then.
  void expect_attempt_after(std::chrono::milliseconds wait, size_t n) {
    loop.sync();  // the manager has started its wait
    loop.clock.advance(wait - 1ms);
    EXPECT_TRUE(stays_false([&] { return connector.attempts() >= n; })) << "early: " << n;
    loop.clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return connector.attempts() == n; })) << n;
  }
  bool exited() { return log.count("Host connection manager exited for 123456789") == 1; }
  // A session entry for `viewer` whose inbox the test reads.
  std::shared_ptr<MessageQueue> add_session(const std::string& viewer) {
    // The entry is stored directly, without admission; the returned queue is the one its `deliver`
    // pushes into.
    auto inbox = std::make_shared<MessageQueue>();
    SessionInfo info;
    info.viewer_id = viewer;
    std::lock_guard lock(state->sessions_mutex);
    state->sessions[viewer] = std::make_shared<SessionEntry>(
        CommandSender(std::make_shared<CommandQueue>()), QueueSender(inbox), info);
    return inbox;
  }

  // Declared first, so it captures from before the manager starts until the other members are
  // gone.
  LogCapture log;
  NetLoop loop;
  ScriptedConnector connector{loop.clock};
  std::shared_ptr<ScriptedHostEvents> events = std::make_shared<ScriptedHostEvents>();
  std::shared_ptr<HostState> state;
  webrtc::TaskHandle task;
};

// Six failures wait 1, 2, 4, 8, 15 and 15 s, and the seventh attempt connects. A closed connection
// has its own fixed wait of 2 s, apart from the backoff, which the successful connection set back
// to 1 s.
TEST_F(Manager, BackoffDoublesToFifteenAndResetsAfterAConnection) {
  for (int i = 0; i < 6; ++i) connector.then_fail("refused " + std::to_string(i));
  connector.then_connect();
  connector.then_fail("refused again");
  start();
  ASSERT_TRUE(eventually([&] { return connector.attempts() == 1; }));
  const int waits[] = {1, 2, 4, 8, 15, 15};
  for (size_t i = 0; i < std::size(waits); ++i) {
    // Attempt 1 comes without a wait, so the wait at index `i` leads to attempt `i + 2`.
    expect_attempt_after(std::chrono::seconds(waits[i]), i + 2);
    EXPECT_EQ(log.count(fmt::format("Signaling connect error for host 123456789: refused {}. "
                                    "Retrying in {}s...",
                                    i, waits[i])),
              1u);
  }
  EXPECT_EQ(log.count("Connecting host 123456789 to signaling ws://127.0.0.1:1/ws"), 7u);
  auto conn = connector.connection(0);
  ASSERT_TRUE(eventually([&] { return events->count("signaling true") == 1; }));
  conn->close();
  ASSERT_TRUE(eventually([&] {
    return log.count("Signaling stream closed for host 123456789. Reconnecting in 2s...") == 1;
  }));
  EXPECT_EQ(events->count("signaling false"), 1u);
  expect_attempt_after(2s, 8);
  // The close did not touch the backoff: the failure after it waits 1 second.
  ASSERT_TRUE(eventually([&] { return log.count("refused again. Retrying in 1s...") == 1; }));
  expect_attempt_after(1s, 9);
}

TEST_F(Manager, RegistersAfterReportingOnlineAndReportsTheServersText) {
  connector.then_connect();
  start();
  auto conn = connector.connection(0);
  ASSERT_TRUE(eventually([&] { return conn->sent_of<msg::RegisterHost>().size() == 1; }));
  // With RegisterHost already sent, the only event so far is the online report, so the
  // registration did not wait for a reply.
  EXPECT_EQ(events->calls(), (std::vector<std::string>{"signaling true"}));
  EXPECT_TRUE(is_signaling_connected(*state));
  // Differs from the host's own 123456789, which shows that the ID in the server's message is what
  // gets reported.
  conn->deliver(msg::HostRegistered{"987654321"});
  conn->deliver(msg::Error{"REGISTRATION_FAILED", "This device ID is online from another"});
  ASSERT_TRUE(eventually([&] { return events->count("registered 987654321") == 1; }));
  ASSERT_TRUE(eventually([&] {
    return log.count("Signaling error [REGISTRATION_FAILED]: This device ID is online") == 1;
  }));
  EXPECT_EQ(log.count("Host registered on signaling network as 987654321"), 1u);
  // The error leaves the connection up: no new attempt, no new registration.
  loop.sync();
  // Covers three idle checks, enough for a reconnect or a second registration to show.
  loop.clock.advance(kConnectedCheck * 3);
  EXPECT_TRUE(stays_false([&] { return connector.attempts() > 1; }));
  EXPECT_EQ(conn->sent_of<msg::RegisterHost>().size(), 1u);
  EXPECT_EQ(events->count("signaling false"), 0u);
}

// The target ID picks the session's inbox. An unknown viewer and an Offer, which a host does not
// take, are dropped with no log line and no reply.
TEST_F(Manager, RoutesByTargetIdAndDropsTheRestSilently) {
  connector.then_connect();
  connector.then_connect();
  start();
  auto inbox = add_session("viewer-a");
  auto conn = connector.connection(0);
  conn->deliver(msg::Answer{"viewer-a", "v=0"});
  conn->deliver(msg::IceCandidate{"viewer-a", "candidate:1", "0", 0});
  conn->deliver(msg::EndSession{"viewer-nobody", "bye"});
  conn->deliver(msg::Offer{"viewer-a", "v=0", std::nullopt});
  conn->deliver(msg::EndSession{"viewer-a", "done"});
  std::vector<SignalingMessage> got;
  // Three of the five messages arrive. The Offer was delivered before the last EndSession, so
  // finding that EndSession third proves the Offer was skipped.
  ASSERT_TRUE(eventually([&] {
    while (auto m = inbox->try_pop()) got.push_back(std::move(*m));
    return got.size() == 3;
  }));
  EXPECT_EQ(got[0], SignalingMessage(msg::Answer{"viewer-a", "v=0"}));
  EXPECT_EQ(got[2], SignalingMessage(msg::EndSession{"viewer-a", "done"}));
  EXPECT_EQ(log.count("viewer-nobody"), 0u);
  EXPECT_EQ(conn->sent().size(), 1u);  // RegisterHost only

  // A new connection still reaches the running session.
  conn->close();
  ASSERT_TRUE(eventually([&] { return events->count("signaling false") == 1; }));
  loop.sync();
  loop.clock.advance(kReconnectAfterClose);
  auto again = connector.connection(1);
  again->deliver(msg::Answer{"viewer-a", "v=1"});
  ASSERT_TRUE(eventually([&] { return inbox->try_pop().has_value(); }));
  // EndSession was only passed on: the manager leaves the entry in place, and removing it belongs
  // to the session's own ending.
  EXPECT_EQ(list_session_infos(*state).size(), 1u);
}

// One list answers one waiter. The waiter that gave up must not use the list up, so it goes to
// `first`, while `second` keeps waiting until the close drops it.
TEST_F(Manager, IceRepliesGoToWaitersInOrderAndEndWithTheConnection) {
  connector.then_connect();
  start();
  auto conn = connector.connection(0);
  ASSERT_TRUE(eventually([&] { return is_signaling_connected(*state); }));
  auto gave_up = add_ice_waiter(*state);
  auto first = add_ice_waiter(*state);
  auto second = add_ice_waiter(*state);
  gave_up->close_receiver();
  std::vector<IceServer> list{{{"stun:127.0.0.1:3478"}, {}, {}}};
  conn->deliver(msg::IceServers{list});
  ASSERT_TRUE(eventually([&] { return first->try_pop() == std::optional(list); }));
  EXPECT_FALSE(second->try_pop());
  conn->close();
  auto ended = loop.spawn(second->receive());
  // These 30 seconds are real time, a bound on a hang, not time on the test clock.
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended.get().value(), std::nullopt);  // unanswered
}

// The stop does not wake an idle manager; it is noticed when the 5 s check runs out: 2 s before
// the stop and 3 s after it.
TEST_F(Manager, StopWhileIdleExitsAtTheFiveSecondCheck) {
  connector.then_connect();
  start();
  auto conn = connector.connection(0);
  ASSERT_TRUE(eventually([&] { return conn->sent().size() == 1; }));
  loop.sync();
  loop.clock.advance(2s);
  stop_host_service(*state);
  loop.clock.advance(3s - 1ms);  // 5 s after the pass began
  EXPECT_TRUE(stays_false([&] { return exited(); }));
  loop.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return exited(); }));
  EXPECT_EQ(events->count("signaling false"), 1u);
  // Leaving because of the stop is not treated as a closed stream, so no reconnect is announced or
  // tried.
  EXPECT_EQ(log.count("Signaling stream closed"), 0u);
  EXPECT_EQ(connector.attempts(), 1u);
}

// The flag is cleared directly, so the message is what wakes the manager. It must look at
// `running` before dispatching, and it exits without the clock moving.
TEST_F(Manager, MessageAfterTheStopIsNotDispatched) {
  connector.then_connect();
  start();
  auto conn = connector.connection(0);
  ASSERT_TRUE(eventually([&] { return conn->sent().size() == 1; }));
  state->running.store(false);
  conn->deliver(msg::HostRegistered{"123456789"});
  ASSERT_TRUE(eventually([&] { return exited(); }));
  EXPECT_EQ(events->count("registered 123456789"), 0u);
}

// The stop comes while the attempt is under way, when there is no client yet to close. The manager
// must check again when the attempt completes, close the new client, and neither store, report nor
// register it.
TEST_F(Manager, AttemptCompletingAfterTheStopIsStoppedAtOnce) {
  connector.then_connect(3000ms);
  start();
  ASSERT_TRUE(eventually([&] { return connector.attempts() == 1; }));
  loop.sync();  // the attempt has begun its 3 seconds
  stop_host_service(*state);
  loop.clock.advance(3s);
  auto conn = connector.connection(0);
  ASSERT_TRUE(eventually([&] { return exited(); }));
  EXPECT_TRUE(conn->closed->load());
  EXPECT_TRUE(conn->sent().empty());  // no RegisterHost
  EXPECT_TRUE(events->calls().empty());
  EXPECT_EQ(state->signaling, nullptr);
}

// The wait doubles up to a cap of 15: 8 gives 15 rather than 16, and 15 stays.
TEST(Backoff, Sequence) {
  EXPECT_EQ(next_backoff(1), 2u);
  EXPECT_EQ(next_backoff(4), 8u);
  EXPECT_EQ(next_backoff(8), 15u);
  EXPECT_EQ(next_backoff(15), 15u);
}

}  // namespace
}  // namespace tq::core
