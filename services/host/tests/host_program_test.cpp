/*
 * Checks the host program's start rules, its drawn identity, the server and ICE helpers it uses,
 * and the decisions made on the terminal. The plain functions are run over tables of inputs. The
 * terminal tests drive `TerminalHostEvents` through a fixture with a hand-moved clock and a list
 * that collects the printed lines, so nothing sleeps and no input is read. Each looks at a pending
 * decision without blocking, which lets it tell "still waiting" from "refused".
 */
#include "services/host/host_program.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tq::host {
namespace {

using namespace std::chrono_literals;

// The second ID has eight characters but five digits. The two blank PINs come with an ID of
// exactly six digits, so the PIN error is the one reached. A null `error` marks the case that must
// pass.
TEST(HostProgram, RefusesToStartWithoutAUsableIdOrPin) {
  const struct {
    const char* id;
    const char* pin;
    const char* error;
  } cases[] = {{"12345", "abc234", "Device ID must have at least 6 digits"},
               {"12-34-5a", "abc234", "Device ID must have at least 6 digits"},
               {"123 456", " \t", "A session PIN is required"},
               {"123 456", "", "A session PIN is required"},
               {"123456", "abc234", nullptr}};
  for (const auto& c : cases) {
    auto r = check_start(c.id, c.pin);
    if (c.error) {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      EXPECT_TRUE(r) << c.id;
    }
  }
}

TEST(HostProgram, EmbeddedServerOnlyForPort3000OnLocalAddresses) {
  const std::pair<const char*, bool> cases[] = {{"ws://localhost:3000/ws", true},
                                                {"ws://127.0.0.5:3000/ws", true},
                                                {"ws://10.1.2.3:3000/ws", true},
                                                {"ws://172.16.0.1:3000/ws", true},
                                                {"ws://172.31.255.1:3000/ws", true},
                                                {"ws://172.32.0.1:3000/ws", false},
                                                {"ws://192.168.1.1:3000/ws", true},
                                                {"ws://[::1]:3000/ws", true},
                                                {"ws://localhost:3001/ws", false},
                                                {"ws://localhost/ws", false},
                                                {"ws://8.8.8.8:3000/ws", false},
                                                {"wss://example.org:3000/ws", false},
                                                {"not a url", false}};
  for (const auto& [url, embedded] : cases) EXPECT_EQ(names_embedded_server(url), embedded) << url;
}

TEST(HostProgram, DefaultIceServersReadTheEnvironment) {
  // Cleared first, so that a value set in the shell running the tests cannot add a second entry.
  unsetenv("QUORVANE_TURN_URL");
  auto plain = default_ice_servers({"a.example", "b.example"});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].urls,
            (std::vector<std::string>{"stun:a.example:19302", "stun:b.example:19302"}));
  EXPECT_FALSE(plain[0].username);

  // A value of white space alone counts as no TURN server, leaving just the STUN entry.
  setenv("QUORVANE_TURN_URL", "  ", 1);
  EXPECT_EQ(default_ice_servers({"a"}).size(), 1u);
  // Splits into three pieces at the commas; the blank middle one is dropped and the others are
  // trimmed, which leaves two URLs in one entry.
  setenv("QUORVANE_TURN_URL", " turn:10.0.0.1:3478 ,, turns:10.0.0.1:5349 ", 1);
  setenv("QUORVANE_TURN_USERNAME", "user", 1);
  unsetenv("QUORVANE_TURN_CREDENTIAL");
  auto with_turn = default_ice_servers({"a"});
  ASSERT_EQ(with_turn.size(), 2u);
  EXPECT_EQ(with_turn[1].urls,
            (std::vector<std::string>{"turn:10.0.0.1:3478", "turns:10.0.0.1:5349"}));
  EXPECT_EQ(with_turn[1].username, "user");
  EXPECT_FALSE(with_turn[1].credential);
  // The environment belongs to the whole process, so what was set here is removed for the tests
  // that follow.
  unsetenv("QUORVANE_TURN_URL");
  unsetenv("QUORVANE_TURN_USERNAME");
}

// The draws are random, so the test checks range, length and alphabet over 50 rounds rather than
// exact values.
TEST(HostProgram, DrawnIdentity) {
  for (int i = 0; i < 50; ++i) {
    auto id = std::stoull(draw_device_id());
    EXPECT_TRUE(id >= 100000000 && id <= 999999999);
    auto pin = draw_pin();
    EXPECT_EQ(pin.size(), 6u);
    EXPECT_EQ(pin.find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789"), std::string::npos);
  }
  EXPECT_EQ(draw_device_key().size(), 32u);
}

// Gives each terminal test its own clock, printed lines and events. `clock` and `lines` are
// declared before `events`, which refers to both, so they are built before it and destroyed after
// it.
class Terminal : public ::testing::Test {
 protected:
  core::IncomingRequest request(std::string viewer, std::string auth, bool unattended = false,
                                std::string kind = "desktop") {
    return {std::move(viewer), "Ann", std::move(auth), std::move(kind), unattended};
  }
  // The decision at once, if there is one.
  std::optional<core::IncomingDecision> now(const core::PendingDecision& p) {
    // Popping takes the decision out of the queue, so a test keeps the result instead of asking
    // twice.
    return p.queue->try_pop();
  }
  tq::base::ManualClock clock;
  std::vector<std::string> lines;
  TerminalHostEvents events{[this](const std::string& l) { lines.push_back(l); }, clock};
  // A mix of granted and withheld rights, so that a result equal to the defaults cannot be
  // mistaken for an empty set.
  core::SessionPermissions defaults{true, true, false, false, false};
};

TEST_F(Terminal, HelpAndUnattendedCodesAreAcceptedAtOnce) {
  const std::tuple<const char*, bool, bool> cases[] = {
      {"help", false, true},      {"pin", true, true},   {"account", true, true},
      {"unattended", true, true}, {"pin", false, false}, {"prompt", true, false}};
  int n = 0;
  for (const auto& [auth, unattended, at_once] : cases) {
    // `n` gives every case its own viewer ID, so that no request replaces one left waiting by an
    // earlier case.
    auto d =
        now(events.incoming(request("viewer-" + std::to_string(n++), auth, unattended), defaults));
    EXPECT_EQ(d.has_value(), at_once) << auth << unattended;
    if (d) {
      EXPECT_TRUE(d->accepted);
      EXPECT_EQ(d->permissions, defaults);
    }
  }
}

TEST_F(Terminal, ThePersonDecidesAndATunnelGetsItsTunnels) {
  auto tunnel = events.incoming(request("viewer-t", "prompt", false, "tunnel"), defaults);
  // A PIN request with unattended access off, so it waits for the person like the prompt does.
  auto desk = events.incoming(request("viewer-d", "pin"), defaults);
  // An unknown viewer is reported as false and leaves both real requests waiting, as the next two
  // lines show.
  EXPECT_FALSE(events.handle_line("accept viewer-nobody"));
  EXPECT_TRUE(events.handle_line("accept viewer-t"));
  EXPECT_TRUE(events.handle_line("decline viewer-d"));
  auto t = now(tunnel);
  ASSERT_TRUE(t && t->accepted);
  EXPECT_TRUE(t->permissions.tunneling);
  auto d = now(desk);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->accepted);
}

TEST_F(Terminal, ThePersonGrantsTheRightsNamed) {
  auto some = events.incoming(request("viewer-s", "prompt"), defaults);
  auto none = events.incoming(request("viewer-n", "prompt"), defaults);
  // The first name is valid and the second is not; the line is refused as a whole.
  EXPECT_FALSE(events.handle_line("accept viewer-s keyboard_mouse,mouse"));
  EXPECT_FALSE(events.handle_line("decline viewer-s clipboard"));
  EXPECT_FALSE(now(some));  // still waiting after the lines it could not take
  EXPECT_TRUE(events.handle_line("accept viewer-s system_keys,keyboard_mouse"));
  EXPECT_TRUE(events.handle_line("accept viewer-n none"));
  auto s = now(some);
  ASSERT_TRUE(s && s->accepted);
  // The second default right is gone, which shows that named rights replace the defaults rather
  // than add to them.
  EXPECT_EQ(s->permissions, (core::SessionPermissions{true, false, false, true, false}));
  auto n = now(none);
  ASSERT_TRUE(n && n->accepted);
  EXPECT_EQ(n->permissions, core::SessionPermissions{});
}

TEST_F(Terminal, RequestsExpireAfterSixtySeconds) {
  auto p = events.incoming(request("viewer-a", "prompt"), defaults);
  // One millisecond short of the limit, at 59.999 s, the request must survive a tick.
  clock.advance(TerminalHostEvents::kShellDecisionLimit - 1ms);
  events.expire_due();
  EXPECT_FALSE(now(p));
  // Now exactly 60 s have passed, which is already enough to refuse.
  clock.advance(1ms);
  events.expire_due();
  auto d = now(p);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->accepted);
  EXPECT_EQ(lines.back(), "host://incoming-expired viewer-a");
}

}  // namespace
}  // namespace tq::host
