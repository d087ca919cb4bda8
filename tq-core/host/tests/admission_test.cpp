/*
 * Drives the admission of viewer requests against a real HostState, with a scripted shell, a fake
 * signaling connection and a clock moved by hand. A request goes in through `admit`. A refusal by
 * the session limit or the lockout is answered before that call returns, so tests read `responses`
 * at once; other requests wait for `decide` or the deadline, and their outcome comes from the
 * loop, so tests poll for it. An accepted request ends up in `responses`, in `sessions` and in
 * `launches`.
 */
#include "tq-core/host/admission.hpp"

#include <gtest/gtest.h>

#include "tq-core/host/tests/host_test_util.hpp"

namespace tq::core {
namespace {

using namespace testing;

msg::IncomingConnectionRequest request(std::string viewer, std::optional<std::string> auth = "pin",
                                       std::optional<std::string> kind = std::nullopt,
                                       std::optional<std::string> name = "Ann") {
  return {std::move(viewer), std::move(auth), std::move(name), std::move(kind), std::nullopt};
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override { make_state({}); }
  // Replaces `events` and `state` together, since the state keeps its own reference to the events.
  // A test that needs another policy calls it again before its first request.
  void make_state(ScriptedHostEvents::Policy policy) {
    events = std::make_shared<ScriptedHostEvents>(std::move(policy));
    HostServices services;
    services.executor = loop.io().get_executor();
    services.clock = &loop.clock;
    // Keeps the launch instead of running a session. Nothing then ends the session, so its entry
    // stays in `sessions` and goes on holding its slot.
    services.start_session = [this](SessionLaunch launch) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(launch));
      return webrtc::TaskHandle();
    };
    state = std::make_shared<HostState>(test_config(), events, std::move(services));
  }
  void admit(msg::IncomingConnectionRequest r) { admit_incoming_request(state, conn.client, r); }
  // Admits and waits until the shell has been asked.
  void admit_to_shell(msg::IncomingConnectionRequest r) {
    // Copied before the move below, because the poll still needs the ID.
    std::string viewer = r.viewer_id;
    admit(std::move(r));
    // A failed ASSERT leaves only this helper, not the test that called it. The ID in the message
    // tells which request never reached the shell.
    ASSERT_TRUE(eventually([&] {
      for (const auto& q : events->requests())
        if (q.viewer_id == viewer) return true;
      return false;
    })) << viewer;
  }
  // Requests still waiting end at their deadline, so no task outlives the test.
  void TearDown() override {
    // Moves past the deadline of every request still undecided; each gives up its place in
    // `waiting_requests`, which the poll below watches.
    loop.clock.advance(kDecisionDeadline);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(state->sessions_mutex);
      return state->waiting_requests.empty();
    }));
    loop.sync();
  }
  // Writes entries straight into the map, past admission, so they cause no answers, events or code
  // weights. Only their number matters; nobody reads their queues.
  void fill_sessions(size_t n) {
    std::lock_guard lock(state->sessions_mutex);
    for (size_t i = 0; i < n; ++i) {
      SessionInfo info;
      info.viewer_id = "running-" + std::to_string(i);
      state->sessions[info.viewer_id] =
          std::make_shared<SessionEntry>(CommandSender(std::make_shared<CommandQueue>()),
                                         QueueSender(std::make_shared<MessageQueue>()), info);
    }
  }
  std::vector<msg::ConnectionResponse> responses() {
    return conn.sent_of<msg::ConnectionResponse>();
  }
  size_t launched() {
    std::lock_guard lock(mutex);
    return launches.size();
  }

  // Declared before `state` and so destroyed after it: the state holds the loop's executor and a
  // pointer to its clock.
  NetLoop loop;
  FakeConnection conn;
  std::shared_ptr<ScriptedHostEvents> events;
  std::shared_ptr<HostState> state;
  // Guards `launches`, which the session starter fills while the test thread reads it.
  std::mutex mutex;
  std::vector<SessionLaunch> launches;
};

// The limit of 8 covers entries and waiting requests together: 6 + 2 leaves no place for viewer-c,
// although only six sessions have entries.
TEST_F(Admission, SessionLimitCountsWaitingRequests) {
  LogCapture log;
  fill_sessions(6);
  admit_to_shell(request("viewer-a", "prompt"));
  admit_to_shell(request("viewer-b", "prompt"));  // 6 sessions and 2 waiting: full
  admit(request("viewer-c", "prompt"));
  auto r = responses();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (msg::ConnectionResponse{"viewer-c", false, "The host is busy"}));
  EXPECT_EQ(log.count("Refusing viewer-c: 8 sessions are already running"), 1u);

  // A refusal gives its slot back.
  events->decide("viewer-a", IncomingDecision::refuse());
  // The two answers are viewer-c's refusal and now viewer-a's. Then 6 entries and viewer-b leave
  // room for viewer-d, which makes 8 again.
  ASSERT_TRUE(eventually([&] { return responses().size() == 2; }));
  admit_to_shell(request("viewer-d", "prompt"));
  // An acceptance turns its slot into the entry: still full.
  events->decide("viewer-b", IncomingDecision::accept({}));
  // Once viewer-b has started there are 7 entries and viewer-d waiting, still 8. Had the
  // acceptance freed the waiting slot without an entry in its place, viewer-e would get in.
  ASSERT_TRUE(eventually([&] { return launched() == 1; }));
  admit(request("viewer-e", "prompt"));
  EXPECT_EQ(responses().back(), (msg::ConnectionResponse{"viewer-e", false, "The host is busy"}));
}

TEST_F(Admission, SevenSessionsLeaveRoomForOne) {
  fill_sessions(7);
  admit_to_shell(request("viewer-a", "pin"));
  EXPECT_TRUE(responses().empty());
}

// Duplicates are told by viewer ID alone: the second request names another auth type and is still
// dropped. The single answer at the end is the acceptance, so neither duplicate was answered, and
// the first entry stays as it was.
TEST_F(Admission, DuplicateViewerGetsNoAnswer) {
  admit_to_shell(request("viewer-a", "pin"));
  admit(request("viewer-a", "prompt"));  // still waiting: a duplicate
  EXPECT_TRUE(stays_false([&] { return events->requests().size() > 1; }));
  events->decide("viewer-a", IncomingDecision::accept({}));
  ASSERT_TRUE(eventually([&] { return launched() == 1; }));
  admit(request("viewer-a", "pin"));  // now running: a duplicate too
  EXPECT_TRUE(stays_false([&] { return events->requests().size() > 1; }));
  auto r = responses();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].accepted);
  EXPECT_EQ(list_session_infos(*state).size(), 1u);
}

TEST_F(Admission, AcceptedRequestIsAnsweredEnteredReportedAndStarted) {
  // The padded, capitalised kind must be stored as "tunnel", trimmed and in lower case.
  auto r = request("viewer-a", "prompt", " Tunnel ", "Bob");
  r.ice_servers = std::vector<IceServer>{{{"stun:127.0.0.1:3478"}, {}, {}}};
  admit_incoming_request(state, conn.client, r);
  ASSERT_TRUE(eventually([&] { return events->requests().size() == 1; }));
  events->decide("viewer-a", IncomingDecision::accept({true, true, true, true, true}));
  ASSERT_TRUE(eventually([&] { return launched() == 1; }));
  EXPECT_EQ(responses(), (std::vector<msg::ConnectionResponse>{{"viewer-a", true, std::nullopt}}));
  auto infos = list_session_infos(*state);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].caller_name, "Bob");
  EXPECT_EQ(infos[0].session_kind, "tunnel");
  EXPECT_TRUE(infos[0].authenticated);  // "prompt" needs no proof
  EXPECT_FALSE(infos[0].connected);
  // A wall-clock time in seconds since 1970, not a reading of the clock the test moves.
  EXPECT_GT(infos[0].started_at, 1600000000u);
  EXPECT_EQ(events->started(), infos);
  // Taken only now, since `launched()` locks the same non-recursive mutex.
  std::lock_guard lock(mutex);
  EXPECT_EQ(launches[0].ice_servers, r.ice_servers);
  EXPECT_EQ(launches[0].permissions, infos[0].permissions);
  EXPECT_EQ(launches[0].client, conn.client);
}

struct TunnelCase {
  const char* kind;
  bool granted;
  bool tunneling;
};

// Tunneling needs both a grant in the decision and the kind "tunnel" after trimming and lowering.
// A grant to "desktop" or "files" is taken out, while the other permissions pass through
// unchanged.
TEST_F(Admission, TunnelingOnlyWhenTheDecisionGrantsItToATunnel) {
  const TunnelCase cases[] = {{"tunnel", true, true},
                              {" Tunnel ", true, true},
                              {"tunnel", false, false},
                              {"desktop", true, false},
                              {"files", true, false}};
  int n = 0;
  for (const auto& c : cases) {
    std::string viewer = "viewer-" + std::to_string(n++);
    admit_to_shell(request(viewer, "unattended", c.kind));
    proto::SessionPermissions p{true, false, true, false, c.granted};
    events->decide(viewer, IncomingDecision::accept(p));
    // `n` was already raised for this case, so it equals the launches expected so far, and
    // `started().back()` belongs to this viewer.
    ASSERT_TRUE(eventually([&] { return launched() == static_cast<size_t>(n); }));
    auto info = events->started().back();
    EXPECT_EQ(info.permissions.tunneling, c.tunneling) << c.kind << " " << c.granted;
    EXPECT_TRUE(info.permissions.keyboard_mouse);
    EXPECT_FALSE(info.authenticated);
  }
}

// Checks both sides of the deadline: 1 ms before it the request still waits, and on it the viewer
// is declined. The late decision must find nothing left to start.
TEST_F(Admission, NoDecisionWithinNinetySecondsDeclines) {
  LogCapture log;
  admit_to_shell(request("viewer-a", "pin"));
  loop.clock.advance(kDecisionDeadline - 1ms);
  EXPECT_TRUE(stays_false([&] { return !responses().empty(); }));
  loop.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return !responses().empty(); }));
  EXPECT_EQ(responses()[0],
            (msg::ConnectionResponse{"viewer-a", false, "The host declined the connection"}));
  EXPECT_EQ(log.count("Rejected request from viewer-a"), 1u);
  // A late acceptance starts nothing.
  events->decide("viewer-a", IncomingDecision::accept({}));
  EXPECT_TRUE(stays_false([&] { return launched() > 0; }));
  EXPECT_TRUE(list_session_infos(*state).empty());
}

TEST_F(Admission, DroppedReplyAndDeclineAreOneRefusal) {
  make_state([](const IncomingRequest& r, SessionPermissions) -> std::optional<IncomingDecision> {
    if (r.viewer_id == "viewer-a") return IncomingDecision::refuse();
    return std::nullopt;
  });
  admit(request("viewer-a"));
  ASSERT_TRUE(eventually([&] { return responses().size() == 1; }));
  EXPECT_FALSE(responses()[0].accepted);
}

// The viewer still gets an answer, but an acceptance given after the stop is turned into a
// refusal, so no session starts on a stopped host.
TEST_F(Admission, DecisionAfterTheHostStoppedStartsNoSession) {
  admit_to_shell(request("viewer-a", "help"));
  stop_host_service(*state);
  events->decide("viewer-a", IncomingDecision::accept({}));
  ASSERT_TRUE(eventually([&] { return responses().size() == 1; }));
  EXPECT_FALSE(responses()[0].accepted);
  EXPECT_EQ(launched(), 0u);
}

struct LockoutCase {
  const char* name;
  std::vector<int32_t> weights;
  std::chrono::seconds age;  // of every recorded weight when the request comes
  bool locked;
};

class Lockout : public Admission, public ::testing::WithParamInterface<LockoutCase> {};

// The weights are recorded first and then aged together. The "prompt" request offers no code, so
// it reaches the shell in both outcomes.
TEST_P(Lockout, CodeKindsAreRefusedPromptNever) {
  const auto& c = GetParam();
  for (int32_t w : c.weights) record_auth_failure(*state, w);
  loop.clock.advance(c.age);
  EXPECT_EQ(is_locked_out(*state), c.locked);
  admit(request("viewer-pin", "pin"));
  admit_to_shell(request("viewer-prompt", "prompt"));
  auto r = responses();
  if (c.locked) {
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (msg::ConnectionResponse{"viewer-pin", false,
                                             "Too many wrong codes. Try again in a few minutes."}));
  } else {
    EXPECT_TRUE(r.empty());
  }
}

// Lockout begins at a total of 20: 5 x 4 = 20 locks, 4 x 4 + 3 x 1 = 19 does not. A failure counts
// while it is younger than 600 s, so the same 20 locks at 599 s and is gone at 600 s.
INSTANTIATE_TEST_SUITE_P(
    Windows, Lockout,
    ::testing::Values(LockoutCase{"FiveFailures", {4, 4, 4, 4, 4}, 0s, true},
                      LockoutCase{"Nineteen", {4, 4, 4, 4, 1, 1, 1}, 0s, false},
                      LockoutCase{"StillCountAt599", {4, 4, 4, 4, 4}, 599s, true},
                      LockoutCase{"GoneAt600", {4, 4, 4, 4, 4}, 600s, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Five undecided attempts at 4 each make 20, so the other 7 of 12 are refused. No more than six
// viewers hold slots at once here, below the session limit of 8, so each of these refusals comes
// from the weights.
TEST_F(Admission, BurstOfCodeRequestsStopsAtFiveOutstanding) {
  for (int i = 0; i < 12; ++i) admit(request("viewer-" + std::to_string(i), "pin"));
  ASSERT_TRUE(eventually([&] { return events->requests().size() == 5; }));
  EXPECT_EQ(responses().size(), 7u);
  for (auto& r : responses()) EXPECT_EQ(r.reason, kTooManyWrongCodes);

  // A refusal weighs nothing: its weight goes.
  events->decide("viewer-0", IncomingDecision::refuse());
  // Viewer-0's refusal takes the total from 20 to 16; viewer-x brings it back to 20 and viewer-y
  // is turned away.
  ASSERT_TRUE(eventually([&] { return responses().size() == 8; }));
  admit_to_shell(request("viewer-x", "pin"));
  admit(request("viewer-y", "pin"));
  EXPECT_EQ(responses().back().viewer_id, "viewer-y");

  // An accepted session weighs until it settles: a proof frees its weight, a failure keeps it.
  events->decide("viewer-1", IncomingDecision::accept({}));
  // Waiting for the launch puts viewer-1's acceptance among the answers first, so `back()` below
  // is the refusal of viewer-z.
  ASSERT_TRUE(eventually([&] { return launched() == 1; }));
  admit(request("viewer-z", "pin"));
  EXPECT_EQ(responses().back().viewer_id, "viewer-z");
  // Weight 0 settles the attempt as proved: 20 falls to 16 and viewer-p fits. Settling viewer-p
  // with 4 swaps its outstanding weight for a recorded failure, so the total stays 20 and viewer-q
  // is refused.
  settle_code_attempt(*state, "viewer-1", 0);
  admit_to_shell(request("viewer-p", "pin"));
  settle_code_attempt(*state, "viewer-p", 4);  // failed: recorded in its place
  admit(request("viewer-q", "pin"));
  EXPECT_EQ(responses().back().viewer_id, "viewer-q");
}

// The total is compared before the new attempt is added: at 16 the first request passes and makes
// it 20, and the next four are refused.
TEST_F(Admission, SixteenRecordedLetExactlyOneMorePass) {
  for (int i = 0; i < 4; ++i) record_auth_failure(*state, 4);
  for (int i = 0; i < 5; ++i) admit(request("viewer-" + std::to_string(i), "account"));
  ASSERT_TRUE(eventually([&] { return events->requests().size() == 1; }));
  EXPECT_EQ(responses().size(), 4u);
  // Once the window has passed, admissions resume.
  loop.clock.advance(kFailureWindow);
  // The recorded 16 have expired. The earlier request can weigh 4 at most, so this one passes
  // whether or not that request's deadline has been handled yet.
  admit_to_shell(request("viewer-late", "pin"));
}

// Control characters go first, including U+0080 to U+009F, then the name is cut to 60 characters.
// Outer spaces stay, but a name with nothing except spaces becomes the default.
TEST(CallerName, Cleaning) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::string(70, 'x'), std::string(60, 'x')},
      {std::string("\x01\x1f\x7f\xc2\x80\xc2\x9f"), "Remote Viewer"},
      {std::string("   "), "Remote Viewer"},
      {std::nullopt, "Remote Viewer"},
      {std::string(""), "Remote Viewer"},
      {std::string(" Ann "), " Ann "},
      {std::string("A\nn\tn"), "Ann"},
      // Characters, not bytes: 61 two-byte letters keep 60.
      {[] {
         std::string s;
         // Each letter takes two bytes: 122 bytes go in and 120 must come out. A cut by bytes
         // would leave 30 letters.
         for (int i = 0; i < 61; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "\xc3\xa9";
         return s;
       }()},
      // Control characters do not use up the 60.
      {std::string(5, '\x01') + std::string(60, 'y'), std::string(60, 'y')},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(clean_caller_name(in), out) << in.value_or("<none>");
}

// The match is exact, with no trimming or lowering, unlike the session kind. Anything else, or
// nothing, becomes "prompt".
TEST(AuthType, OnlyExactKindsStay) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"pin", "pin"},    {"help", "help"},   {"account", "account"},   {"unattended", "unattended"},
      {"PIN", "prompt"}, {" pin", "prompt"}, {std::nullopt, "prompt"}, {"other", "prompt"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(fix_auth_type(in), out) << in.value_or("<none>");
}

// A password of white space alone counts as none, and that includes the Unicode em space in the
// third case.
TEST_F(Admission, UnattendedEnabledNeedsAPasswordWithText) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {" \t\xe2\x80\x83", false}, {"pw", true}};
  int n = 0;
  for (const auto& [password, enabled] : cases) {
    {
      // Held only for the write; the request below has to read these settings.
      std::unique_lock lock(state->settings_mutex);
      state->settings.unattended_password = password;
    }
    admit_to_shell(request("viewer-" + std::to_string(n++), "prompt"));
    EXPECT_EQ(events->requests().back().unattended_enabled, enabled);
  }
}

// Admissions fall at 0 to 5 s. A refused viewer is not recorded: if viewer-6 were, six would
// remain at 60 s and viewer-7 would fail.
TEST_F(Admission, RelayAdmissionsSixPerMinute) {
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(admit_within_minute(*state, "viewer-" + std::to_string(i)));
    loop.clock.advance(1s);
  }
  EXPECT_FALSE(admit_within_minute(*state, "viewer-6"));
  loop.clock.advance(54s);  // 60 s after the first
  EXPECT_TRUE(admit_within_minute(*state, "viewer-7"));
  // Viewer-7 took the place freed by the admission at 0 s; the one at 1 s is only 59 s old and
  // still counts. Removing viewer-3 then frees a place without any wait.
  EXPECT_FALSE(admit_within_minute(*state, "viewer-8"));
  remove_relay_admissions(*state, "viewer-3");  // proved its code
  EXPECT_TRUE(admit_within_minute(*state, "viewer-9"));
}

}  // namespace
}  // namespace tq::core
