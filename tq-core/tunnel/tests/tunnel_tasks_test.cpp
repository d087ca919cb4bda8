/*
 * Tests the tasks that run once a tunnel is up: the accept loop, which opens a channel for each
 * local connection, and the watcher, which turns host and peer events into the tunnel's state.
 * `ScriptedPeer` takes the place of the peer connection and records labels and candidates. The
 * tests step the loop with `run_one()` until a recorded value or a done flag changes, so they
 * follow events and not real time.
 */
#include "tq-core/tunnel/tunnel_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tq-core/files/tests/scripted_channel.hpp"
#include "tq-core/tunnel/tests/log_capture.hpp"

namespace tq::core::tunnel {
namespace {

using boost::asio::ip::tcp;
using files::testing::ScriptedChannel;

class ScriptedPeer final : public TunnelPeer {
 public:
  files::Task<Result<std::shared_ptr<files::Channel>>> create_data_channel(
      std::string label) override {
    // Returns before anything is recorded, so `labels` lists only channels that were really
    // created.
    if (create_failure) co_return fail(*create_failure);
    auto channel = std::make_shared<ScriptedChannel>(label);
    labels.push_back(label);
    channel->end_events();  // never opens
    channels.push_back(channel);
    co_return std::shared_ptr<files::Channel>(channel);
  }
  files::Task<Result<void>> add_ice_candidate(msg::IceCandidate candidate) override {
    candidates.push_back(candidate.candidate);
    if (candidate.candidate == "bad") co_return fail("unknown candidate");
    co_return Result<void>{};
  }
  files::Task<void> close() override { co_return; }

  std::optional<std::string> create_failure;
  std::vector<std::string> labels, candidates;
  std::vector<std::shared_ptr<ScriptedChannel>> channels;
};

struct TasksFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<TunnelHandle> tunnel =
      std::make_shared<TunnelHandle>(TunnelClientConfig{}, "tun-9", "pin");
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>();
  std::shared_ptr<tcp::acceptor> listener = std::make_shared<tcp::acceptor>(
      io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // Saved up front because the listener may be closed later, and a closed acceptor can no longer
  // tell its address.
  tcp::endpoint at = listener->local_endpoint();
  bool listener_done = false;

  void start_listener() {
    boost::asio::co_spawn(io, accept_tunnel_connections(listener, "::1", 22, tunnel, peer),
                          [this](std::exception_ptr) { listener_done = true; });
  }
  void connect_client() {
    tcp::socket client(io);
    client.connect(at);
    // Steps the loop until a channel was requested or the listener ended. With `create_failure`
    // set the sum is at least 1, so the loop is skipped and the caller has to drive `io` itself.
    while (peer->labels.size() + (peer->create_failure ? 1 : 0) == 0 && !listener_done)
      io.run_one();
    // Keeps the client's end open after this function, so that a test can still read from it.
    clients.push_back(std::move(client));
  }
  std::vector<tcp::socket> clients;
};

TEST_F(TasksFixture, EveryConnectionGetsItsOwnChannel) {
  start_listener();
  for (int i = 0; i < 2; ++i) {
    tcp::socket client(io);
    client.connect(at);
    // Comparing with the count from before this connection makes each pass wait for its own
    // channel: 0 to 1, then 1 to 2.
    const size_t before = peer->labels.size();
    while (peer->labels.size() == before) io.run_one();
  }
  // The label is "tcp:", the host "::1" and ":22" joined without brackets.
  EXPECT_EQ(peer->labels, (std::vector<std::string>{"tcp:::1:22", "tcp:::1:22"}));
  EXPECT_FALSE(listener_done);
  // `listener_abort` returns a callback, and the second pair of parentheses runs it. The pending
  // accept then ends and the coroutine finishes.
  listener_abort(listener)();
  while (!listener_done) io.run_one();
  boost::system::error_code ec;
  tcp::socket late(io);
  late.connect(at, ec);
  EXPECT_TRUE(ec);  // the port is free again: nobody listens
}

TEST_F(TasksFixture, ChannelCreationFailureMarksTheTunnelFailedAndEndsThisListener) {
  testing::LogCapture log("tq_core::tunnel");
  peer->create_failure = "peer connection driver stopped";
  start_listener();
  connect_client();
  while (!listener_done) io.run_one();
  EXPECT_EQ(log.count("create_data_channel(tcp:::1:22) failed: peer connection driver stopped"),
            1u);
  // The log line names the label, while the text kept for the user leaves it out.
  EXPECT_EQ(tunnel->last_error.get(), "Tunnel channel failed: peer connection driver stopped");
  EXPECT_EQ(tunnel->state.get(), TunnelState::failed);
}

TEST_F(TasksFixture, ConnectionAfterShutdownIsClosedWithoutAChannel) {
  // The listener is still open and takes one more connection. It must notice the shutdown then,
  // drop that connection and end.
  tunnel->active = false;
  start_listener();
  connect_client();
  while (!listener_done) io.run_one();
  EXPECT_TRUE(peer->labels.empty());
  char byte;
  boost::system::error_code ec;
  clients[0].read_some(boost::asio::buffer(&byte, 1), ec);
  // eof shows that the accepted socket was closed without any data.
  EXPECT_EQ(ec, boost::asio::error::eof);
}

struct WatchCase {
  const char* name;
  std::vector<TunnelSetupEvent> script;
  // Moves the clock by `kReconnectGrace` once the whole script has been handled.
  bool let_grace_pass;
  // nullopt means that the watcher must leave no error, which differs from an empty text.
  std::optional<std::string> last_error;
  bool shut_down_first = false;
};

TEST(TunnelWatcher, ReactsToTheHostAndToLosses) {
  // A missing reason gets the default text, but an empty one is kept, so "" is a real expected
  // error here.
  const WatchCase cases[] = {
      {"end without reason",
       {SignalEvent{msg::EndSession{"v", std::nullopt}}},
       false,
       "Host ended the session"},
      {"end with empty reason", {SignalEvent{msg::EndSession{"v", ""}}}, false, ""},
      {"failed", {ConnectionStateEvent{PeerState::Failed}}, false, "Peer connection lost"},
      {"closed", {ConnectionStateEvent{PeerState::Closed}}, false, "Peer connection lost"},
      // A connection that comes back within the grace keeps its tunnel, and candidates are
      // applied meanwhile.
      {"recovered",
       {ConnectionStateEvent{PeerState::Disconnected},
        SignalEvent{msg::IceCandidate{"v", "candidate:2", "0", 0}},
        ConnectionStateEvent{PeerState::Connected}},
       true,
       std::nullopt},
      {"not recovered",
       {ConnectionStateEvent{PeerState::Disconnected}},
       true,
       "Peer connection lost"},
      {"ignored",
       {AuthOutcome{}, SignalEvent{msg::Ping{}}, ConnectionStateEvent{PeerState::New}},
       false,
       std::nullopt},
      // The user's shutdown closes the connection; the tunnel stays disconnected, not failed.
      {"closed after shutdown",
       {ConnectionStateEvent{PeerState::Closed}},
       false,
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    base::ManualClock clock;
    auto tunnel = std::make_shared<TunnelHandle>(TunnelClientConfig{}, "tun-8", "pin");
    tunnel->state.set(TunnelState::connected);
    // Must come before the script is handled, since the case checks that a close arriving after
    // the shutdown changes nothing.
    if (c.shut_down_first) shutdown_tunnel(*tunnel);
    auto peer = std::make_shared<ScriptedPeer>();
    auto events = std::make_shared<SetupQueue>();
    // Held by pointer so that the test can drop it midway, which closes the queue and ends a
    // watcher that is still waiting.
    auto sender = std::make_unique<SetupSender>(events);
    for (const auto& e : c.script) (void)sender->push(e);
    // Applied last: once it is, the watcher has handled the whole script.
    (void)sender->push(SignalEvent{msg::IceCandidate{"v", "marker", std::nullopt, std::nullopt}});
    bool done = false;
    boost::asio::co_spawn(io, watch_tunnel_session(events, tunnel, peer, clock),
                          [&](std::exception_ptr) { done = true; });
    while (!done && (peer->candidates.empty() || peer->candidates.back() != "marker")) io.run_one();
    // In "recovered" the connection is back by now, so the grace passing must have no effect.
    if (c.let_grace_pass) clock.advance(kReconnectGrace);
    // Only "not recovered" has both an error and a passed grace, so only there the sender is kept:
    // that watcher has to end through the timer alone. Dropping the sender could hide a timer that
    // never fires.
    if (!c.last_error || !c.let_grace_pass) sender.reset();  // ends a watcher still running
    while (!done) io.run_one();
    EXPECT_EQ(tunnel->last_error.get(), c.last_error);
    // A shutdown by the user takes precedence, then an error means failed, and otherwise the
    // tunnel is still connected.
    EXPECT_EQ(tunnel->state.get(), c.shut_down_first ? TunnelState::disconnected
                                   : c.last_error    ? TunnelState::failed
                                                     : TunnelState::connected);
    if (std::string(c.name) == "recovered") {
      // The candidate sent between the loss and the return was applied, in its order before the
      // marker.
      EXPECT_EQ(peer->candidates, (std::vector<std::string>{"candidate:2", "marker"}));
    }
  }
}

}  // namespace
}  // namespace tq::core::tunnel
