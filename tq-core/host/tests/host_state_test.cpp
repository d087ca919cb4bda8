/*
 * Runs the functions that read or change a HostState and checks what comes out at the receiving
 * ends: the command queue of a session, the outbox of a fake signaling connection, the settings
 * snapshot and the captured log. The fixture puts session entries straight into the map and starts
 * no session, so a command stays queued until the test drains it. For the same reason an ended
 * session keeps its entry, and the counts after an end or a stop depend on that.
 */
#include "tq-core/host/host_state.hpp"

#include <gtest/gtest.h>

#include "tq-core/host/tests/host_test_util.hpp"

namespace tq::core {
namespace {

using namespace testing;
using proto::MonitorInfo;

// A test passes in only the callbacks it cares about. The executor is filled in when absent, while
// the clock is always replaced, so advancing loop.clock is what moves time for the state.
struct Fixture {
  explicit Fixture(HostServices services = {}) {
    if (!services.executor) services.executor = loop.io().get_executor();
    services.clock = &loop.clock;
    state = std::make_shared<HostState>(test_config(), events, std::move(services));
  }
  // An entry as admission leaves it; the session's command queue is returned.
  std::shared_ptr<CommandQueue> add_session(const std::string& viewer, const std::string& auth) {
    auto commands = std::make_shared<CommandQueue>();
    auto inbox = std::make_shared<MessageQueue>();
    SessionInfo info;
    info.viewer_id = viewer;
    info.auth_type = auth;
    // The fixture holds its own reference, so the inbox lives as long as the fixture whatever
    // happens to the entry in the map.
    inboxes.push_back(inbox);
    std::lock_guard lock(state->sessions_mutex);
    // Adding the same viewer id twice replaces the first entry; tests that count commands per
    // session therefore use distinct ids.
    state->sessions[viewer] =
        std::make_shared<SessionEntry>(CommandSender(commands), QueueSender(inbox), info);
    return commands;
  }
  // Declared before state: members are destroyed in reverse order, so the clock and io context
  // that the state refers to go after the fixture's reference to it.
  NetLoop loop;
  std::shared_ptr<ScriptedHostEvents> events = std::make_shared<ScriptedHostEvents>();
  std::shared_ptr<HostState> state;
  std::vector<std::shared_ptr<MessageQueue>> inboxes;
};

// Takes what is queued now and never waits. A second drain shows only what was sent since the
// first, which the repeated stop below uses.
std::vector<SessionCommand> drain(CommandQueue& q) {
  std::vector<SessionCommand> out;
  while (auto c = q.try_pop()) out.push_back(std::move(*c));
  return out;
}

// One choice of capture source and the command that sessions should get for it. A display_id of 0
// means that no display was chosen, and sent_id is the id after that has been resolved.
struct SourceCase {
  const char* name;
  uint32_t display_id;
  std::optional<uint32_t> window_id;
  std::optional<std::vector<MonitorInfo>> monitors;  // none: the listing fails
  bool is_window;
  uint32_t sent_id;
};

class CaptureSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CaptureSource, StoresWhatWasGivenAndSendsTheSource) {
  const SourceCase& c = GetParam();
  HostServices services;
  services.list_monitors = [&]() -> tq::Result<std::vector<MonitorInfo>> {
    if (!c.monitors) return tq::fail("No monitors found");
    return *c.monitors;
  };
  Fixture f(std::move(services));
  auto a = f.add_session("viewer-1", "pin");
  auto b = f.add_session("viewer-2", "prompt");
  // Both sessions are in the map before the call, since the command goes to the sessions found
  // there.
  set_capture_source(*f.state, c.display_id, c.window_id);
  // The settings keep the raw choice while the sessions get the resolved one: in
  // NoDisplayTakesThePrimary the stored display_id stays 0 and the command carries 6.
  auto config = snapshot_host_config(*f.state);
  EXPECT_EQ(config.display_id, c.display_id);
  EXPECT_EQ(config.window_id, c.window_id);
  for (auto* q : {a.get(), b.get()}) {
    auto sent = drain(*q);
    // ASSERT rather than EXPECT: with an empty queue the read of sent[0] below would be out of
    // bounds.
    ASSERT_EQ(sent.size(), 1u);
    auto& source = std::get<command::Source>(sent[0]);
    EXPECT_EQ(source.is_window, c.is_window);
    EXPECT_EQ(source.id, c.sent_id);
  }
}

// The primary monitor comes second here, so taking the primary (6) can be told apart from taking
// the first (5).
const std::vector<MonitorInfo> kSecondPrimary = {{5, "a", 800, 600, 1.0, false},
                                                 {6, "b", 1024, 768, 1.0, true}};
const std::vector<MonitorInfo> kNonePrimary = {{3, "a", 800, 600, 1.0, false},
                                               {4, "b", 1024, 768, 1.0, false}};

// The order of preference, case by case: a nonzero window wins over display 2; window 0 counts as
// no window, so display 2 is sent; display 0 falls to the primary, then to the first monitor
// listed, and to id 1 when the listing fails or is empty.
INSTANTIATE_TEST_SUITE_P(
    Sources, CaptureSource,
    ::testing::Values(SourceCase{"Window", 2, 77u, kSecondPrimary, true, 77},
                      SourceCase{"WindowZeroIsADisplayChoice", 2, 0u, kSecondPrimary, false, 2},
                      SourceCase{"NoDisplayTakesThePrimary", 0, std::nullopt, kSecondPrimary, false,
                                 6},
                      SourceCase{"NoPrimaryTakesTheFirst", 0, std::nullopt, kNonePrimary, false, 3},
                      SourceCase{"NoMonitorsTakesOne", 0, std::nullopt, std::nullopt, false, 1},
                      SourceCase{"EmptyListTakesOne", 0, 0u, std::vector<MonitorInfo>{}, false, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// The record has id 1, the same id that the cases without monitors above send to the sessions.
TEST(FindPrimaryDisplay, FallbackRecordWhenNothingIsListed) {
  auto m = find_primary_display([] { return tq::Result<std::vector<MonitorInfo>>(tq::fail("x")); });
  EXPECT_EQ(m, (MonitorInfo{1, "Primary Display", 1920, 1080, 1.0, true}));
}

TEST(HostState, QualityGoesToEverySessionAndIntoTheSettings) {
  Fixture f;
  set_quality_preset(*f.state, proto::QualityPreset::speed());  // no session: settings only
  EXPECT_EQ(snapshot_host_config(*f.state).quality, proto::QualityPreset::speed());
  auto a = f.add_session("viewer-1", "pin");
  auto b = f.add_session("viewer-2", "help");
  // The sessions joined after the first preset was set, so each queue holds exactly this one
  // command and not the earlier speed preset.
  set_quality_preset(*f.state, proto::QualityPreset::custom(30, 4000));
  for (auto* q : {a.get(), b.get()}) {
    auto sent = drain(*q);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<command::Quality>(sent[0]).preset, proto::QualityPreset::custom(30, 4000));
  }
}

TEST(HostState, EndAccountSessionsEndsOnlyAccountSessions) {
  Fixture f;
  LogCapture log;
  std::map<std::string, std::shared_ptr<CommandQueue>> queues;
  // One session of each kind that must survive; the queues are keyed by kind so that a failure
  // names it.
  for (const char* kind : {"pin", "help", "unattended", "prompt"})
    queues[kind] = f.add_session(std::string("viewer-") + kind, kind);
  end_account_sessions(*f.state, "Account access changed on this computer");
  for (auto& [kind, q] : queues) EXPECT_TRUE(drain(*q).empty()) << kind;
  EXPECT_EQ(log.count("Ending account session"), 0u);

  auto account = f.add_session("viewer-acc", "account");
  end_account_sessions(*f.state, "Account access was turned off on this computer");
  auto sent = drain(*account);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<command::End>(sent[0]).reason,
            "Account access was turned off on this computer");
  EXPECT_EQ(log.count("Ending account session viewer-acc: Account access was turned off on this "
                      "computer"),
            1u);
  EXPECT_EQ(list_session_infos(*f.state).size(), 5u);  // each session removes its own entry
}

TEST(HostState, RegistrationCarriesNoSecret) {
  Fixture f;
  {
    // Each block releases the settings lock before registration_snapshot is called on the same
    // state.
    std::unique_lock lock(f.state->settings_mutex);
    f.state->settings.unattended_password = "unattended-secret";
  }
  FakeConnection c;
  registration_snapshot(*f.state, *c.client);
  {
    std::unique_lock lock(f.state->settings_mutex);
    f.state->settings.account_secret = "account-secret";
  }
  registration_snapshot(*f.state, *c.client);
  auto regs = c.sent_of<msg::RegisterHost>();
  ASSERT_EQ(regs.size(), 2u);
  // The configured id "123 456 789" is registered without its spaces, and the field after it stays
  // empty although a PIN is configured. The last flag is false until an account secret is set, and
  // the second registration shows it turn true.
  EXPECT_EQ(regs[0], (msg::RegisterHost{"123456789", "", std::nullopt, "device-key", "test-host",
                                        "linux", false}));
  EXPECT_TRUE(regs[1].account_access);
  // Searching the serialized text catches a secret in whichever field it might end up, which
  // comparing single fields would not.
  for (auto& m : c.sent()) {
    std::string text = serialize_signaling_message(m);
    for (const char* secret : {"abc234", "unattended-secret", "account-secret"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(HostState, StopEndsEverySessionThenStopsTheClient) {
  std::vector<std::string> stopped_viewers;
  HostServices services;
  // Records the viewers in call order, so the test can check the order as well as the number of
  // calls.
  services.mouse_keys_viewer_stopped = [&](const std::string& v) { stopped_viewers.push_back(v); };
  Fixture f(std::move(services));
  EXPECT_FALSE(is_signaling_connected(*f.state));
  FakeConnection c;
  f.state->signaling = c.client;
  EXPECT_TRUE(is_signaling_connected(*f.state));
  std::vector<std::shared_ptr<CommandQueue>> queues;
  for (const char* v : {"viewer-1", "viewer-2", "viewer-3"})
    queues.push_back(f.add_session(v, "pin"));

  stop_host_service(*f.state);
  EXPECT_FALSE(f.state->running.load());
  EXPECT_FALSE(is_signaling_connected(*f.state));
  EXPECT_EQ(f.state->signaling, nullptr);
  EXPECT_TRUE(c.closed->load());
  EXPECT_EQ(stopped_viewers, (std::vector<std::string>{"viewer-1", "viewer-2", "viewer-3"}));
  for (auto& q : queues) {
    auto sent = drain(*q);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<command::End>(sent[0]).reason, "Host stopped sharing");
  }
  // Queued before the stop, so the writer still sends them.
  auto ends = c.sent_of<msg::EndSession>();
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[1], (msg::EndSession{"viewer-2", "Host stopped sharing"}));

  stop_host_service(*f.state);  // again: the sessions still in the map hear it again
  // Three calls from each stop. The queues were drained after the first one, so each holds just
  // the single new End.
  EXPECT_EQ(stopped_viewers.size(), 6u);
  for (auto& q : queues) EXPECT_EQ(drain(*q).size(), 1u);
}

TEST(HostState, SnapshotKeepsAnExpiredArming) {
  Fixture f;
  EXPECT_TRUE(list_session_infos(*f.state).empty());
  set_help_arming(*f.state, HelpArming{"s3cr3t", f.loop.clock.now() + 300s});
  // One second past the 300 s arming. The snapshot still returns it, so whoever reads the snapshot
  // has to compare the time itself.
  f.loop.clock.advance(301s);
  auto config = snapshot_host_config(*f.state);
  ASSERT_TRUE(config.help_arming);
  EXPECT_EQ(config.help_arming->secret, "s3cr3t");
  set_help_arming(*f.state, std::nullopt);
  EXPECT_FALSE(snapshot_host_config(*f.state).help_arming);
  store_start_option(*f.state, {true, true, false, false, false});
  EXPECT_TRUE(snapshot_host_config(*f.state).default_permissions.keyboard_mouse);
}

}  // namespace
}  // namespace tq::core
