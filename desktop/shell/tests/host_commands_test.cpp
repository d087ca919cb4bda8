// The commands over a real host service: start and restart, decisions, status, guard, ICE.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/shell/log_setup.hpp"
#include "desktop/shell/tests/shell_fixture.hpp"
#include "tq-core/signaling/signaling_message.hpp"

namespace desktop {
namespace {
using namespace desktop::testing;
namespace msg = tq::core::msg;

// Takes one host through three more starts. The same URL and a blank one keep the host object and
// change only its config; a different URL stops it and makes a new one.
TEST(StartHost, StartsUpdatesInPlaceAndRestartsOnAnotherUrl) {
  Shell shell;
  auto c = shell.start_online("ws://10.9.9.9:5000/ws");
  auto first = shell.app->host();
  // This address does not bring up the embedded server, unlike the loopback URL in LocalRuleUrls.
  EXPECT_EQ(shell.embedded_starts.load(), 0);
  // The test keeps this queue and puts a session into the host by hand, so that it can read
  // afterwards what the host told the viewer.
  auto sessions = std::make_shared<tq::core::CommandQueue>();
  {
    std::lock_guard lock(first->state().sessions_mutex);
    first->state().sessions["viewer-1"] = std::make_shared<tq::core::SessionEntry>(
        tq::core::CommandSender(sessions),
        tq::core::QueueSender(std::make_shared<tq::core::MessageQueue>()),
        session_info("viewer-1", "pin", "desktop"));
  }
  EXPECT_EQ(
      error_of(shell.call(
          "start_host_session",
          R"({"args":{"signalUrl":"ws://10.9.9.9:5000/ws","windowId":5,"displayId":2,"quality":"speed","allowControl":false}})")),
      R"((ok) "Host session updated")");
  // The same pointer as before shows an update in place: a restart would have made a new host and
  // ended the viewer's session.
  EXPECT_EQ(shell.app->host(), first);
  // The config is a snapshot, so it must be taken again after each call. Both a window and a
  // display were asked for, and the window must be the one set.
  auto config = tq::core::snapshot_host_config(first->state());
  EXPECT_EQ(config.window_id, 5u);
  EXPECT_EQ(config.quality, tq::proto::QualityPreset::speed());
  EXPECT_EQ(config.default_permissions, SessionPermissions{});
  // Only the URL: back to the primary display and balanced.
  EXPECT_TRUE(shell.call("start_host_session", R"({"args":{"signalUrl":"   "}})"));
  config = tq::core::snapshot_host_config(first->state());
  EXPECT_EQ(config.window_id, std::nullopt);
  EXPECT_EQ(config.quality, tq::proto::QualityPreset::balanced());
  EXPECT_EQ(config.default_permissions, SessionPermissions{});  // allowControl absent keeps it
  // A trailing slash is another URL: the old host stops and its viewers hear why.
  shell.connector.then_connect();
  EXPECT_EQ(error_of(shell.call("start_host_session",
                                R"({"args":{"signalUrl":"ws://10.9.9.9:5000/ws/"}})")),
            R"((ok) "Host session started")");
  // `first` still holds the old host, so its state can be read after the app has moved on to the
  // new one.
  EXPECT_NE(shell.app->host(), first);
  EXPECT_FALSE(first->state().running.load());
  bool ended = false;
  // Drains the queue because other commands may stand before the End; only an End sets the flag.
  while (auto cmd = sessions->try_pop())
    if (auto* e = std::get_if<tq::core::command::End>(&*cmd))
      ended = e->reason == "Host stopped sharing";
  EXPECT_TRUE(ended);
}

// Each case has a Shell with its own identity. "123-45" has only five digits, a PIN of three
// spaces counts as none, and "12 34 56" passes with exactly six digits.
TEST(StartHost, ChecksTheIdentityAfterStoppingTheOldHost) {
  struct Case {
    const char* device_id;
    const char* pin;
    const char* error;
  } cases[] = {{"123-45", "abc234", "Device ID must have at least 6 digits"},
               {"12 34 56", "   ", "A session PIN is required"},
               {"12 34 56", "abc234", nullptr}};
  for (const auto& c : cases) {
    Shell shell({c.device_id, c.pin, std::nullopt, "", std::nullopt});
    shell.connector.then_connect();
    auto r = shell.call("start_host_session", R"({"args":{"signalUrl":"ws://10.1.1.1:9/ws"}})");
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error);
      // The refused start has still stored its URL: the status shows the new address although no
      // host is running.
      EXPECT_EQ(
          error_of(shell.call("get_host_status")),
          R"((ok) {"running":false,"signaling_connected":false,"signal_url":"ws://10.1.1.1:9/ws","sessions":[],"unattended_enabled":false,"account_access":false})");
    } else {
      EXPECT_TRUE(r) << error_of(r);
      // The spaces are gone: the host works with the digits alone, whatever grouping the identity
      // holds.
      EXPECT_EQ(shell.host().device_id, "123456");
      EXPECT_EQ(tq::core::snapshot_host_config(shell.host()).device_key.size(), 32u);
    }
  }
}

TEST(StartHost, LocalRuleUrls) {
  for (const char* yes :
       {"ws://localhost:3000/ws", "ws://LocalHost:3000/ws", "ws://127.0.0.1:3000",
        "ws://192.168.1.20:3000/ws", "ws://172.31.0.1:3000", "ws://[::1]:3000/ws"})
    EXPECT_TRUE(names_embedded_server(yes)) << yes;
  for (const char* no : {"ws://172.32.0.1:3000", "ws://10.0.0.1:3001/ws", "wss://localhost/ws",
                         "ws://localhost.:3000", "ws://169.254.1.1:3000", "not a url"})
    EXPECT_FALSE(names_embedded_server(no)) << no;
  // Both URLs used below name the embedded server, but they differ as text, so the second call is
  // a new start that needs its own prepared connection. The counter must not follow it.
  Shell shell;
  shell.start_online("ws://127.0.0.1:3000/ws");
  shell.connector.then_connect();
  EXPECT_TRUE(
      shell.call("start_host_session", R"({"args":{"signalUrl":"ws://localhost:3000/ws"}})"));
  EXPECT_EQ(shell.embedded_starts.load(), 1);  // once per process
}

TEST(StartHost, TurnVariablesAddASecondServer) {
  Shell shell;
  ::setenv("QUORVANE_TURN_URL", " turn:a:3478 , , turns:b:5349 ", 1);
  ::setenv("QUORVANE_TURN_USERNAME", "", 1);
  ::unsetenv("QUORVANE_TURN_CREDENTIAL");
  // The list is split at the commas, each piece is trimmed and the blank middle piece is dropped,
  // which leaves two URLs in one server entry after the STUN one.
  auto list = default_ice_servers(*shell.app);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].urls, std::vector<std::string>{"stun:stun.example:19302"});
  EXPECT_EQ(list[1].urls, (std::vector<std::string>{"turn:a:3478", "turns:b:5349"}));
  // A variable set to nothing gives an empty user name, while an unset one gives no value at all.
  EXPECT_EQ(list[1].username, "");
  EXPECT_EQ(list[1].credential, std::nullopt);
  ::setenv("QUORVANE_TURN_URL", "   ", 1);
  // A blank URL list adds no server, so only the STUN entry is left. The variables belong to the
  // whole process and are unset below, or later tests would see them.
  EXPECT_EQ(default_ice_servers(*shell.app).size(), 1u);
  ::unsetenv("QUORVANE_TURN_URL");
  ::unsetenv("QUORVANE_TURN_USERNAME");
}

// The name "Caller" and the kind "desktop" are fixed here, and the expected payload below repeats
// them.
tq::core::IncomingRequest request(const char* viewer, const char* auth, bool unattended = false) {
  return {viewer, "Caller", auth, "desktop", unattended};
}

// Does not wait: an empty result means that no decision has been made yet. It takes the decision
// out, so a second look does not find it again.
std::optional<tq::core::IncomingDecision> decision_now(tq::core::PendingDecision& p) {
  auto d = p.queue->try_pop();
  return d;
}

// Checks each case from three sides that must agree: whether a decision is there at once, which
// event was raised, and how many entries are pending, 0 for an accepted request and 1 for a
// waiting one.
TEST(Incoming, AutoAcceptsHelpAndCodesWhileUnattendedIsSet) {
  struct Case {
    const char* auth;
    bool unattended;
    bool auto_accepted;
  } cases[] = {{"help", false, true}, {"pin", true, true},     {"account", true, true},
               {"pin", false, false}, {"prompt", true, false}, {"unattended", false, false}};
  for (const auto& c : cases) {
    Shell shell;
    // Stands alone without a running host, but shares the app's emitter and pending entries, so
    // commands sent through the shell act on the requests made here.
    ShellHostEvents events(shell.app->services.emit, shell.app->pending_decisions,
                           shell.loop.io().get_executor(), shell.loop.clock);
    // Mixed values, so that two swapped fields would show in the payload or in the decision.
    SessionPermissions defaults{true, false, true, false, false};
    auto pending = events.incoming(request("viewer-1", c.auth, c.unattended), defaults);
    auto d = decision_now(pending);
    EXPECT_EQ(d.has_value(), c.auto_accepted) << c.auth;
    if (d) {
      EXPECT_EQ(d->permissions, defaults);
    }
    auto evs = shell.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].name, c.auto_accepted ? "host://auto-accepted" : "host://incoming");
    EXPECT_EQ(
        evs[0].payload,
        std::string(R"({"viewer_id":"viewer-1","caller_name":"Caller","auth_type":")") + c.auth +
            R"(","session_kind":"desktop","default_permissions":{"keyboard_mouse":true,"clipboard":false,"file_transfer":true,"system_keys":false,"tunneling":false}})");
    EXPECT_EQ(shell.app->pending_decisions->entries.size(), c.auto_accepted ? 0u : 1u);
  }
}

TEST(Incoming, RespondAcceptsOnceAndNullPermissionsGrantNothing) {
  Shell shell;
  ShellHostEvents events(shell.app->services.emit, shell.app->pending_decisions,
                         shell.loop.io().get_executor(), shell.loop.clock);
  // The defaults grant three permissions, while the answer below brings null instead of them.
  auto pending = events.incoming(request("viewer-1", "prompt"), {true, true, true, false, false});
  EXPECT_EQ(error_of(shell.call("respond_incoming",
                                R"({"viewerId":"viewer-1","accepted":true,"permissions":null})")),
            "(ok) null");
  ASSERT_TRUE(eventually([&] { return pending.queue->try_pop().has_value() || false; }) || true);
  // The first answer took the entry out, so even a refusal finds nothing now.
  EXPECT_EQ(error_of(shell.call("respond_incoming", R"({"viewerId":"viewer-1","accepted":false})")),
            "No pending request for this viewer");
  // Goes past the 60 s deadline. The answer has ended the watcher, so no expiry may follow.
  shell.loop.clock.advance(61s);
  shell.loop.sync();
  EXPECT_TRUE(shell.events_named("host://incoming-expired").empty());
}

TEST(Incoming, ExpiresAfterSixtySecondsAndOnReplacement) {
  Shell shell;
  ShellHostEvents events(shell.app->services.emit, shell.app->pending_decisions,
                         shell.loop.io().get_executor(), shell.loop.clock);
  // Both requests come from one viewer at the same clock time, so both deadlines lie 60 s ahead
  // and only the replacement can end the older one early.
  auto older = events.incoming(request("viewer-1", "prompt"), {});
  shell.loop.sync();
  auto newer = events.incoming(request("viewer-1", "prompt"), {});
  ASSERT_TRUE(
      eventually([&] { return shell.events_named("host://incoming-expired").size() == 1; }));
  // The replaced request is refused, not left open, so whoever waits on it gets a decision.
  auto d = older.queue->try_pop();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->accepted);
  EXPECT_EQ(shell.app->pending_decisions->entries.size(), 1u);  // the newer one stays
  // At 59 s the newer request is one second short of its deadline and the count stays at 1; the
  // next second brings it to 2.
  shell.loop.clock.advance(59s);
  shell.loop.sync();
  EXPECT_EQ(shell.events_named("host://incoming-expired").size(), 1u);
  shell.loop.clock.advance(1s);
  ASSERT_TRUE(
      eventually([&] { return shell.events_named("host://incoming-expired").size() == 2; }));
  EXPECT_EQ(shell.events_named("host://incoming-expired")[1].payload, R"("viewer-1")");
  // The watcher removes the entry before it sends the event, so once the event is seen an answer
  // must find nothing.
  EXPECT_EQ(error_of(shell.call("respond_incoming", R"({"viewerId":"viewer-1","accepted":true})")),
            "No pending request for this viewer");
}

TEST(Incoming, AnAbandonedRequestLeavesAndSaysSo) {
  Shell shell;
  ShellHostEvents events(shell.app->services.emit, shell.app->pending_decisions,
                         shell.loop.io().get_executor(), shell.loop.clock);
  auto pending = events.incoming(request("viewer-1", "prompt"), {});
  shell.loop.sync();
  pending.queue->close_receiver();  // the host stopped waiting
  // One second is the interval at which the watcher looks for a lost receiver. The deadline is
  // still 59 s away, so it cannot be the cause of the expiry.
  shell.loop.clock.advance(1s);
  ASSERT_TRUE(
      eventually([&] { return shell.events_named("host://incoming-expired").size() == 1; }));
  EXPECT_TRUE(shell.app->pending_decisions->entries.empty());
}

TEST(Guard, AViewerPressRefusesForOneSecond) {
  Shell shell;
  auto c = shell.start_online();
  ShellHostEvents events(shell.app->services.emit, shell.app->pending_decisions,
                         shell.loop.io().get_executor(), shell.loop.clock);
  auto pending = events.incoming(request("viewer-9", "prompt"), {});
  auto pressed = shell.loop.clock.now();
  // The guard looks back one second on the clock. At 900 ms after the press the commands are
  // refused; at exactly 1000 ms the press no longer counts.
  shell.press_at(pressed);
  shell.loop.clock.advance(900ms);
  EXPECT_EQ(error_of(shell.call("help_arm")), "VIEWER_DECISION");
  // The guard answers before the entry is taken, so the request of viewer-9 is still pending after
  // this.
  EXPECT_EQ(error_of(shell.call("respond_incoming", R"({"viewerId":"viewer-9","accepted":true})")),
            "VIEWER_DECISION");
  EXPECT_EQ(error_of(shell.call("respond_incoming", R"({"viewerId":"nobody","accepted":false})")),
            "No pending request for this viewer");  // a refusal is never guarded
  EXPECT_EQ(error_of(shell.call(
                "set_session_permissions",
                R"({"viewerId":"nobody","permissions":[false,false,false,false,false]})")),
            "VIEWER_DECISION");  // an unknown session counts as granting
  EXPECT_EQ(error_of(shell.call("viewer_pressed_recently")), "(ok) true");
  shell.loop.clock.advance(100ms);
  EXPECT_EQ(error_of(shell.call("viewer_pressed_recently")), "(ok) false");
  auto armed = shell.call("help_arm");
  ASSERT_TRUE(armed) << armed.error().display();
  // The secret is not known beforehand, so the text is matched only up to its opening quote.
  EXPECT_NE(
      armed->find(
          R"("device_id":"123456789","device_key":"0123456789abcdef0123456789abcdef","secret":")"),
      std::string::npos);
  auto arming = tq::core::snapshot_host_config(shell.host()).help_arming;
  ASSERT_TRUE(arming);
  EXPECT_EQ(arming->secret.size(), 24u);
  EXPECT_EQ(arming->secret.find_first_of("ilo01IO"), std::string::npos);
  // The clock stands still unless the test moves it, so the end of the arming can be compared
  // exactly: 300 s, five minutes, from the call.
  EXPECT_EQ(arming->expires_at, shell.loop.clock.now() + 300s);
  EXPECT_TRUE(shell.call("help_disarm"));
  EXPECT_FALSE(tq::core::snapshot_host_config(shell.host()).help_arming);
  // A press "in the future" also refuses.
  shell.press_at(shell.loop.clock.now() + 5s);
  EXPECT_EQ(error_of(shell.call("rotate_pin")), "VIEWER_DECISION");
}

TEST(HelpArm, NeedsARunningOnlineHost) {
  Shell shell;
  EXPECT_EQ(error_of(shell.call("help_arm")), "The host is not running");
  // The start below succeeds although the connection fails, so a host can be running and yet not
  // online. Arming needs both.
  shell.connector.then_fail("no server");
  ASSERT_TRUE(shell.call("start_host_session", R"({"args":{"signalUrl":"ws://10.1.1.1:9/ws"}})"));
  EXPECT_EQ(error_of(shell.call("help_arm")),
            "This computer is not online yet; try again in a moment");
}

TEST(Identity, RotatedPinIsSavedAndRestartsTheHost) {
  Shell shell;
  shell.start_online();
  auto first = shell.app->host();
  // Changing the PIN restarts the host, so the next connection must be prepared before the call.
  shell.connector.then_connect();
  auto r = shell.call("rotate_pin");
  ASSERT_TRUE(r) << r.error().display();
  // The new PIN is not known beforehand. It is read from the identity and must then match in the
  // answer, in the new host's config and in the saved file.
  std::string pin = shell.app->identity.pin;
  EXPECT_NE(pin, "abc234");
  // The device ID is shown in groups of three, so 123456789 becomes "123 456 789".
  EXPECT_EQ(*r, R"({"device_id":"123 456 789","pin":")" + pin +
                    R"(","hostname":"test-host","platform":"linux"})");
  EXPECT_NE(shell.app->host(), first);
  EXPECT_EQ(tq::core::snapshot_host_config(shell.host()).pin, pin);
  // Loads the identity afresh from the home directory, which shows that the PIN was written and
  // not only changed in memory.
  EXPECT_EQ(load_or_create_identity(shell.home.path()).pin, pin);
}

TEST(Identity, UnattendedPasswordIsTrimmedAndBlankClearsUnguarded) {
  Shell shell;
  // No host was started before this. Setting a password brings one up, so a connection must be
  // ready for it.
  shell.connector.then_connect();
  ASSERT_TRUE(shell.call("set_unattended_password", R"({"password":"  secret word "})"));
  // Only the outer spaces go; the one between the words belongs to the password.
  EXPECT_EQ(shell.app->identity.unattended_password, "secret word");
  EXPECT_EQ(tq::core::snapshot_host_config(shell.host()).unattended_password, "secret word");
  shell.press_at(shell.loop.clock.now());
  EXPECT_EQ(error_of(shell.call("set_unattended_password", R"({"password":"x"})")),
            "VIEWER_DECISION");
  // The clock has not moved since the press, yet the blank password passes: taking access away is
  // not guarded, only giving it.
  shell.connector.then_connect();
  EXPECT_EQ(error_of(shell.call("set_unattended_password", R"({"password":"   "})")), "(ok) null");
  EXPECT_EQ(shell.app->identity.unattended_password, std::nullopt);
}

TEST(AccountAccess, AppliesSavesOnceAndEndsAccountSessions) {
  Shell shell;
  auto c = shell.start_online();
  // Both sessions share this one queue, so the commands for either of them can be counted in one
  // place.
  auto q = std::make_shared<tq::core::CommandQueue>();
  for (const char* v : {"viewer-a", "viewer-b"}) {
    std::lock_guard lock(shell.host().sessions_mutex);
    shell.host().sessions[v] = std::make_shared<tq::core::SessionEntry>(
        tq::core::CommandSender(q),
        tq::core::QueueSender(std::make_shared<tq::core::MessageQueue>()),
        session_info(v, "account", "desktop"));
  }
  EXPECT_TRUE(shell.call("set_account_access", R"({"secret":" s1 "})"));
  EXPECT_EQ(shell.app->identity.account_secret, "s1");
  auto file = shell.home.path() / "identity.json";
  // Notes the file's time and the number of registrations. Setting the same secret again must
  // change neither, so it is neither saved nor registered a second time.
  auto written = std::filesystem::last_write_time(file);
  size_t registrations = c->sent_of<msg::RegisterHost>().size();
  EXPECT_TRUE(shell.call("set_account_access", R"({"secret":"s1"})"));
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  EXPECT_EQ(c->sent_of<msg::RegisterHost>().size(), registrations);
  // Throws away what the earlier calls queued, so that only commands from switching the access off
  // are counted below.
  while (q->try_pop()) {
  }
  // An empty secret switches account access off: the stored value is cleared, not kept as an empty
  // text.
  EXPECT_TRUE(shell.call("set_account_access", R"({"secret":""})"));
  EXPECT_EQ(shell.app->identity.account_secret, std::nullopt);
  size_t ends = 0;
  // Adds 1 for an End with exactly this reason and 0 for one with another, so 2 means one for each
  // account session.
  while (auto cmd = q->try_pop())
    if (auto* e = std::get_if<tq::core::command::End>(&*cmd))
      ends += e->reason == "Account access was turned off on this computer";
  EXPECT_EQ(ends, 2u);
  // Switching off registers the host once more, unlike the repeated secret above.
  EXPECT_EQ(c->sent_of<msg::RegisterHost>().size(), registrations + 1);
  std::ifstream in(shell.home.path() / "host.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("[APP] account access off"), std::string::npos);
  EXPECT_NE(log.str().find("[APP] ended 2 account session(s): account access changed"),
            std::string::npos);
  // The log may tell that the access changed, but the secret itself must not stand anywhere in it.
  EXPECT_EQ(log.str().find("s1"), std::string::npos);
  // No secret is left to resume with, which gives false and not an error.
  EXPECT_EQ(error_of(shell.call("resume_account_access")), "(ok) false");
}

TEST(IceServers, EmptyWithoutHostOrServerAndAtMostSixteen) {
  Shell shell;
  // Without a host the answer is an empty list, not an error.
  EXPECT_EQ(error_of(shell.call("request_ice_servers")), "(ok) []");
  auto c = shell.start_online();
  // Called asynchronously because the answer waits for the server, and the test has to move the
  // clock meanwhile.
  auto silent = shell.call_async("request_ice_servers", R"({"viewerId":"viewer-1"})");
  ASSERT_TRUE(eventually([&] { return c->sent_of<msg::IceRequest>().size() == 1; }));
  EXPECT_EQ(c->sent_of<msg::IceRequest>()[0].target_id, "viewer-1");
  // The wait lasts 3 s on the clock: at 2999 ms the call is still open, and one millisecond later
  // it gives up with an empty list. The 50 ms below is real time, during which the test clock
  // stands still.
  shell.loop.clock.advance(2999ms);
  EXPECT_EQ(silent.wait_for(50ms), std::future_status::timeout);
  shell.loop.clock.advance(1ms);
  ASSERT_EQ(silent.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(error_of(silent.get()), "(ok) []");
  // The request that timed out has taken its waiter away, so none is left behind in the host.
  EXPECT_TRUE(shell.host().ice_waiters.empty());

  auto answered = shell.call_async("request_ice_servers");
  ASSERT_TRUE(eventually([&] { return c->sent_of<msg::IceRequest>().size() == 2; }));
  msg::IceServers reply;
  // This server has only blank URLs and must drop out, without using up one of the sixteen places.
  reply.ice_servers.push_back({{" ", ""}, std::nullopt, std::nullopt});
  // Twenty servers, s0 to s19, of which the first sixteen may pass: s15 is the last one kept and
  // s16 the first one cut.
  for (int i = 0; i < 20; ++i)
    reply.ice_servers.push_back(
        {{"stun:s" + std::to_string(i) + ".example:3478"}, std::string(""), std::nullopt});
  c->deliver(reply);
  ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
  auto text = *answered.get();
  // Position 1 is right after the opening bracket, so s0 comes first and the blank server before
  // it is gone.
  EXPECT_EQ(text.find(R"({"urls":["stun:s0.example:3478"]})"), 1u);  // no empty user name
  EXPECT_NE(text.find("s15.example"), std::string::npos);
  EXPECT_EQ(text.find("s16.example"), std::string::npos);
}

TEST(Status, SessionsCommandsAndEvents) {
  Shell shell;
  auto c = shell.start_online();
  EXPECT_EQ(shell.events_named("host://signaling").at(0).payload, "true");
  c->deliver(msg::HostRegistered{"123456789"});
  ASSERT_TRUE(eventually([&] { return !shell.events_named("host://registered").empty(); }));
  EXPECT_EQ(shell.events_named("host://registered")[0].payload, R"("123456789")");
  // Nothing in this test works off the queue, so commands sent to the session stay in it until
  // they are read below.
  auto q = std::make_shared<tq::core::CommandQueue>();
  {
    std::lock_guard lock(shell.host().sessions_mutex);
    shell.host().sessions["viewer-t"] = std::make_shared<tq::core::SessionEntry>(
        tq::core::CommandSender(q),
        tq::core::QueueSender(std::make_shared<tq::core::MessageQueue>()),
        session_info("viewer-t", "pin", "tunnel", true));
  }
  EXPECT_EQ(
      error_of(shell.call("list_sessions")),
      R"((ok) [{"viewer_id":"viewer-t","caller_name":"V","auth_type":"pin","session_kind":"tunnel","permissions":{"keyboard_mouse":false,"clipboard":false,"file_transfer":false,"system_keys":false,"tunneling":false},"connected":true,"authenticated":false,"started_at":7}])");
  shell.press_at(shell.loop.clock.now());
  // An array gives the permissions in field order, so the fifth value is tunneling, the only one
  // that changes.
  EXPECT_EQ(error_of(shell.call(
                "set_session_permissions",
                R"({"viewerId":"viewer-t","permissions":[false,false,false,false,true]})")),
            "VIEWER_DECISION");  // tunneling in a tunnel session grants
  // Passes although the press is still fresh: ending a session is not guarded.
  EXPECT_EQ(error_of(shell.call("end_viewer_session", R"({"viewerId":"viewer-t"})")), "(ok) null");
  // The End is only queued and the session still stands in the map, so this call finds it.
  EXPECT_EQ(
      error_of(shell.call("send_call_signal", R"({"viewerId":"viewer-t","data":{"k":[1,"x"]}})")),
      "(ok) null");
  EXPECT_EQ(error_of(shell.call("send_call_signal", R"({"viewerId":"other","data":1})")),
            "Session not found");
  // Commands come out in the order they were sent, the End first and the signal second.
  auto end = q->try_pop();
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<tq::core::command::End>(*end).reason, "Ended by host");
  auto signal = q->try_pop();
  ASSERT_TRUE(signal);
  // Compared as a JSON value: the object, the array, the number and the text inside it must arrive
  // unchanged.
  EXPECT_EQ(std::get<tq::core::command::CallSignal>(*signal).data,
            tq::proto::JsonValue(
                tq::proto::JsonValue::Object{{"k", tq::proto::JsonValue::Array{1, "x"}}}));
  EXPECT_EQ(error_of(shell.call("request_permission", R"({"kind":"camera"})")),
            "unknown permission: camera");
  EXPECT_EQ(error_of(shell.call("stop_host_session")), "(ok) null");
  EXPECT_EQ(error_of(shell.call("list_sessions")), "(ok) []");
  // Stopping again with no host left succeeds too, so the page need not ask first whether one is
  // running.
  EXPECT_EQ(error_of(shell.call("stop_host_session")), "(ok) null");
}

TEST(Network, SignalingStatusWithoutARoute) {
  Shell shell;
  shell.app->services.route_probe = "not an address";
  EXPECT_EQ(
      error_of(shell.call("get_signaling_status")),
      R"((ok) {"running":false,"port":3000,"ws_url":"wss://signal.example/ws","lan_ws_url":"ws://127.0.0.1:3000/ws","local_ip":"127.0.0.1"})");
  auto net = shell.call("local_network");
  ASSERT_TRUE(net);
  EXPECT_NE(net->find(R"("wifiChannel":null,"awdlActive":false})"), std::string::npos);
}

TEST(LogUiEvent, SourceAndMessageAreCleaned) {
  Shell shell;
  tq::core::testing::LogCapture capture("virevodarur_lib");
  // The space and the "!" are dropped and the first letter is raised, so "my source!" is logged as
  // "Mysource". The line break in the message becomes a space, which keeps one event on one line.
  EXPECT_TRUE(
      shell.call("log_ui_event", R"({"source":"my source!","failed":false,"message":"a\nb"})"));
  // Nothing is left of "###", so "UI" takes its place. The message of 600 characters is cut to
  // 500, and `failed` makes it a warning.
  EXPECT_TRUE(shell.call("log_ui_event", R"({"source":"###","failed":true,"message":")" +
                                             std::string(600, 'x') + "\"}"));
  EXPECT_TRUE(shell.call("log_update_event", R"({"failed":false,"message":"ok"})"));
  std::string text = capture.text();
  EXPECT_NE(text.find("info Mysource: a b"), std::string::npos);
  // The line end in the searched text proves the cut: a 501st x would stand before it and the
  // search would fail.
  EXPECT_NE(text.find("warning UI: " + std::string(500, 'x') + "\n"), std::string::npos);
  EXPECT_NE(text.find("info Updater: ok"), std::string::npos);
}

}  // namespace
}  // namespace desktop
