// The tunnel commands over a scripted tunnel client: the settings it gets, the map of running
// tunnels and the texts the page sees.
#include <gtest/gtest.h>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/tests/shell_fixture.hpp"

namespace desktop {
namespace {
using namespace desktop::testing;
namespace tunnel = tq::core::tunnel;

// Answers every set-up with the next scripted result and keeps the settings it was given.
struct ScriptedTunnels {
  // Guards the records below, which the set-up coroutine and the stop callback both change.
  std::mutex mutex;
  std::vector<tunnel::TunnelClientConfig> configs;
  std::vector<tq::Result<std::string>> results;  // a session ID, or the error text
  int aborted = 0;

  // The installed function and the stop callbacks keep a pointer to this object, so it has to be
  // alive whenever they run.
  void install(AppState& app) {
    app.services.run_tunnel = [this](tunnel::TunnelClientConfig c)
        -> Task<tq::Result<std::shared_ptr<tunnel::TunnelHandle>>> {
      // A unique_lock and not a guard, so that it can be released before the handle is built and
      // returned.
      std::unique_lock lock(mutex);
      // Copied, because the settings are moved into the handle further down.
      configs.push_back(c);
      // Takes the results in order. A test has to script one for each set-up that gets this far,
      // as front() on an empty vector is undefined.
      auto next = results.front();
      results.erase(results.begin());
      lock.unlock();
      if (!next) co_return tq::fail(next.error().display());
      auto h = std::make_shared<tunnel::TunnelHandle>(std::move(c), *next, "pin");
      // The state and the three counters are what kInfo expects to see in the snapshot.
      h->state.set(tunnel::TunnelState::connected);
      h->stats->bytes_sent = 10;
      h->stats->bytes_received = 20;
      h->stats->active_connections = 1;
      // Counts the stops: the callback sits among the tunnel's tasks and runs when the tunnel is
      // torn down.
      h->tasks.lock()->push_back([this] {
        std::lock_guard l(mutex);
        ++aborted;
      });
      co_return h;
    };
  }
};

constexpr const char* kForwards =
    R"([{"id":"f1","local_port":8080,"remote_host":"localhost","remote_port":80}])";

// The extra text is pasted in behind the forwards, so it must be empty or begin with a comma.
std::string connect_args(const std::string& extra) {
  return std::string(R"({"args":{"targetId":"987654321","password":"abc234","forwards":)") +
         kForwards + extra + "}}";
}

// Compared as text, so the order of the fields matters too. With no name given, the device ID
// serves as the target's name.
const std::string kInfo =
    R"({"session_id":"tun-1","target_device_id":"987654321","target_name":"987654321",)"
    R"("state":"connected","forwards":[{"id":"f1","local_port":8080,"remote_host":"localhost",)"
    R"("remote_port":80}],"active_connections":1,"bytes_sent":10,"bytes_received":20,)"
    R"("last_error":null})";

TEST(Tunnels, ConnectBuildsTheClientSettingsAndAnswersTheSnapshot) {
  Shell shell;
  ScriptedTunnels client;
  client.install(*shell.app);
  client.results = {std::string("tun-1"), std::string("tun-2"), std::string("tun-3")};

  // A null name, a URL of blanks and an empty token all count as not given: the name falls back to
  // the ID, the URL to the configured one, and the token to none.
  auto a = shell.call("tunnel_connect",
                      connect_args(R"(,"targetName":null,"signalUrl":"   ","accountToken":"",)"
                                   R"("accountSecret":"sec")"));
  EXPECT_EQ(error_of(a), "(ok) " + kInfo);
  ASSERT_EQ(client.configs.size(), 1u);
  const auto& c = client.configs[0];
  EXPECT_EQ(c.signal_url, "wss://signal.example/ws");
  EXPECT_EQ(c.target_device_id, "987654321");
  EXPECT_EQ(c.target_name, "987654321");
  EXPECT_EQ(c.password, "abc234");
  EXPECT_EQ(c.auth_kind, std::nullopt);
  EXPECT_EQ(c.account_secret, "sec");
  EXPECT_EQ(c.account_token, std::nullopt);
  EXPECT_EQ(c.caller_name, "test-host (tunnel)");
  EXPECT_EQ(c.forwards, (std::vector<tunnel::TunnelForward>{{"f1", 8080, "localhost", 80}}));
  EXPECT_EQ(c.ice_servers, default_ice_servers(*shell.app));

  // A given URL is not trimmed; blank secrets are none; the array form reads the same.
  ASSERT_TRUE(shell.call("tunnel_connect",
                         connect_args(R"(,"targetName":"Office","signalUrl":" ws://10.1.1.1/ws",)"
                                      R"("authKind":"unattended","accountSecret":" \t")")));
  // Blanks are looked at only to decide whether a URL was given. One with other text keeps its
  // leading space.
  EXPECT_EQ(client.configs[1].signal_url, " ws://10.1.1.1/ws");
  EXPECT_EQ(client.configs[1].target_name, "Office");
  EXPECT_EQ(client.configs[1].auth_kind, "unattended");
  EXPECT_EQ(client.configs[1].account_secret, std::nullopt);
  // In the array form the place decides the meaning, so absent values hold theirs as null: "tok"
  // sits sixth and comes out as the account token.
  ASSERT_TRUE(shell.call(
      "tunnel_connect",
      std::string(R"({"args":["987654321",null,"",null,null,"tok",)") + kForwards + R"(,null]})"));
  EXPECT_EQ(client.configs[2].account_token, "tok");
  EXPECT_EQ(client.configs[2].password, "");
}

TEST(Tunnels, ListKeepsEndedTunnelsUntilDisconnected) {
  Shell shell;
  ScriptedTunnels client;
  client.install(*shell.app);
  EXPECT_EQ(error_of(shell.call("tunnel_list")), "(ok) []");

  // The first set-up fails and the second succeeds. A failed one passes its text to the page and
  // leaves no entry in the list.
  client.results = {tq::fail("Wrong PIN or password"), std::string("tun-1")};
  EXPECT_EQ(error_of(shell.call("tunnel_connect", connect_args(""))), "Wrong PIN or password");
  EXPECT_EQ(error_of(shell.call("tunnel_list")), "(ok) []");

  ASSERT_TRUE(shell.call("tunnel_connect", connect_args("")));
  EXPECT_EQ(error_of(shell.call("tunnel_list")), "(ok) [" + kInfo + "]");

  // The host ended it: still listed, as the client left it.
  {
    std::lock_guard lock(shell.app->tunnels_mutex);
    // Changes the handle directly, as a client would on losing its host. Nothing takes the entry
    // out of the map, so the list has to show the new state.
    auto& h = *shell.app->tunnels.at("tun-1")->handle();
    h.state.set(tunnel::TunnelState::disconnected);
    h.active = false;
  }
  auto listed = shell.call("tunnel_list");
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(R"("state":"disconnected")"), std::string::npos) << *listed;

  // Disconnecting still works on a tunnel that has already ended, and it runs the tunnel's tasks
  // once. That also removes the entry, so a second try finds nothing.
  EXPECT_EQ(error_of(shell.call("tunnel_disconnect", R"({"sessionId":"tun-1"})")), "(ok) null");
  EXPECT_EQ(client.aborted, 1);
  EXPECT_EQ(error_of(shell.call("tunnel_disconnect", R"({"sessionId":"tun-1"})")),
            "Tunnel not found");
  EXPECT_EQ(error_of(shell.call("tunnel_list")), "(ok) []");
}

TEST(Tunnels, ReplacingAnEntryStopsTheOldTunnel) {
  Shell shell;
  ScriptedTunnels client;
  client.install(*shell.app);
  // Both set-ups get the same session ID, so the second takes the first one's place in the map.
  // One stop is expected, for the old tunnel, while the new one stays listed.
  client.results = {std::string("tun-1"), std::string("tun-1")};
  ASSERT_TRUE(shell.call("tunnel_connect", connect_args("")));
  ASSERT_TRUE(shell.call("tunnel_connect", connect_args("")));
  EXPECT_EQ(client.aborted, 1);
  EXPECT_EQ(error_of(shell.call("tunnel_list")), "(ok) [" + kInfo + "]");
}

TEST(Tunnels, ArgumentErrorsAndTheRealClientsFirstCheck) {
  Shell shell;  // the real tunnel client: it refuses empty forwards before connecting anywhere
  EXPECT_EQ(
      error_of(shell.call("tunnel_connect",
                          R"({"args":{"targetId":"987654321","password":"","forwards":[]}})")),
      "No port forwards configured");
  auto missing =
      error_of(shell.call("tunnel_connect", R"({"args":{"targetId":"987654321","password":""}})"));
  // Only the start of the message is fixed. The rest comes from the parser and merely has to name
  // the missing field.
  EXPECT_EQ(missing.rfind("invalid args `args` for command `tunnel_connect`: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("forwards"), std::string::npos) << missing;
  EXPECT_EQ(error_of(shell.call("tunnel_disconnect", "{}"))
                .rfind("invalid args `sessionId` for command `tunnel_disconnect`: ", 0),
            0u);
  // None of the refused calls may leave an entry behind.
  EXPECT_EQ(error_of(shell.call("tunnel_list")), "(ok) []");
}

}  // namespace
}  // namespace desktop
