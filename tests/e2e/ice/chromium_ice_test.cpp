// Our ICE agent against Chromium's over loopback UDP, in both roles: the offerer controls.
// Chromium's descriptions also go through our SDP parser.
#include <gtest/gtest.h>

#include <filesystem>

#include "rtc/sdp/attributes.hpp"
#include "rtc/sdp/sdp.hpp"
#include "tests/e2e/ice/sdp_json.hpp"
#include "tests/e2e/ice/udp_driver.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::ice::test {
namespace {

using namespace std::chrono_literals;

struct ChromiumCase {
  const char* name;
  // Also fixes the roles: the driver is built as controlling exactly when this is false.
  bool chromium_offers;
  Protocol protocol;  // ours: a UDP host candidate, or an ICE-TCP passive one
  bool restart;       // Chromium restarts ICE once connected
};

class AgainstChromium : public ::testing::TestWithParam<ChromiumCase> {};

// The pair at the end of a line of the peer, "... local->remote", as Chromium names it.
struct ReportedPair {
  // Chromium's local end, left of the arrow. What it calls remote is our address.
  SocketAddress chromium;
  SocketAddress ours;
};
std::optional<ReportedPair> reported_pair(std::string_view line) {
  auto space = line.rfind(' ');
  auto arrow = line.find("->", space == std::string_view::npos ? 0 : space);
  if (space == std::string_view::npos || arrow == std::string_view::npos) return std::nullopt;
  auto chromium = SocketAddress::parse(line.substr(space + 1, arrow - space - 1));
  auto ours = SocketAddress::parse(line.substr(arrow + 2));
  if (!chromium || !ours) return std::nullopt;
  return ReportedPair{*chromium, *ours};
}

// For failure messages. It is written from our side, so a matching pair reads in the opposite
// order to Chromium's line.
std::string selected_text(const IceAgent& agent) {
  auto t = agent.selected_transport();
  return t ? t->local.to_string() + "->" + t->peer.to_string() : "none";
}

// Whether our selected 5-tuple is the pair Chromium reported, whatever interfaces it used.
bool on_reported_pair(const IceAgent& agent, const ReportedPair& pair) {
  auto t = agent.selected_transport();
  // Compared crosswise, since each side calls its own end local. It is false while nothing is
  // selected, so it can be polled from the start.
  return t && t->peer == pair.chromium && t->local == pair.ours;
}

TEST_P(AgainstChromium, Connects) {
  const bool chromium_offers = GetParam().chromium_offers;
  const Protocol protocol = GetParam().protocol;
  // Made before the peer starts because they travel on its command line. The later restart must
  // use these same values, or Chromium would check against credentials our agent does not hold.
  const auto after_restart = generate_parameters();
  // Absolute, because the peer also runs with this as its working directory, where a relative
  // script path would no longer resolve.
  auto dir = std::filesystem::absolute(tq::test::source_dir() + "/tests/e2e/ice/chromium").string();
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(tq::test::source_dir() +
                               "/tests/e2e/chromium/node_modules/playwright-core"))
    GTEST_SKIP() << "chromium or playwright-core is missing (scripts/setup installs them)";
  AgentConfig cfg;
  cfg.consent_interval = 500ms;
  cfg.disconnected_timeout = 1500ms;
  UdpIceDriver ours(!chromium_offers, cfg, protocol);
  auto our_candidate = to_sdp_value(ours.agent().local_candidates().at(0));

  tq::test::SubprocessOptions opts;
  opts.capture_stdout = true;
  // The test ends the peer by writing "close" to its input.
  opts.pipe_stdin = true;
  opts.cwd = dir;
  tq::test::Subprocess peer(
      {"/usr/bin/node", dir + "/ice_peer.mjs", chromium_offers ? "offer" : "answer",
       ours.agent().local_parameters().username_fragment, ours.agent().local_parameters().password,
       our_candidate, GetParam().restart ? after_restart.username_fragment : "",
       GetParam().restart ? after_restart.password : ""},
      opts);
  ASSERT_TRUE(peer.started());
  auto first = peer.read_line(60s);
  ASSERT_TRUE(first) << "chromium peer printed nothing";
  auto offer = sdp::parse_sdp(rtc::test::sdp_from_json(*first));
  ASSERT_TRUE(offer) << offer.error().message << "\n" << *first;
  // Compares parsed descriptions rather than text, so this shows that nothing we model is lost,
  // not that the bytes are equal.
  EXPECT_EQ(sdp::parse_sdp(offer->marshal()).value(), *offer);
  auto creds = sdp::remote_ice_credentials(*offer);
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_TRUE(sdp::has_ice_option(*offer, "trickle"));
  if (!chromium_offers) {
    // An answer may not leave the DTLS role open, and here Chromium is expected to take the active
    // side.
    EXPECT_EQ(sdp::setup(offer->media.at(0)), sdp::Setup::kActive);
  }
  ASSERT_TRUE(
      ours.agent().set_remote_parameters({creds->ufrag, creds->pwd, false}, UdpIceDriver::now()));
  size_t loopback = 0;
  for (const auto& c : sdp::candidates(offer->media.at(0))) {
    ASSERT_TRUE(ours.agent().add_remote_candidate(c, UdpIceDriver::now()));
    // Every candidate is handed over, whatever its interface, but our socket is bound to
    // 127.0.0.1. At least one loopback candidate of the tested protocol is required, so a setup
    // problem fails here with the offer printed and not as a connection timeout.
    if (c.address == "127.0.0.1" && c.protocol == protocol) ++loopback;
  }
  ASSERT_GT(loopback, 0u) << "no loopback candidate in Chromium's offer:\n" << *first;
  ours.agent().add_remote_end_of_candidates();

  std::vector<std::string> lines;
  // Takes at most one line and waits no more than 5 ms, since it runs inside run_until conditions.
  // A long blocking read there would hold up the agent's checks and timers.
  auto read_some = [&] {
    if (auto l = peer.read_line(5ms)) lines.push_back(*l);
  };
  ASSERT_TRUE(ours.run_until(
      [&] {
        read_some();
        return ours.agent().connection_state() == RTCIceConnectionState::kConnected;
      },
      20s));
  // The roles never clash in these cases, so each side must still have the one it started with.
  EXPECT_EQ(ours.agent().role(),
            chromium_offers ? RTCIceRole::kControlled : RTCIceRole::kControlling);
  ASSERT_TRUE(ours.run_until(
      [&] {
        read_some();
        return !lines.empty();
      },
      20s));
  // Both ends end on one pair. Chromium may report it before its nomination of that pair
  // has reached our selection (our own check of it is still under way), so wait for it.
  EXPECT_TRUE(lines[0].starts_with("ice connected ")) << lines[0];
  auto reported = reported_pair(lines[0]);
  ASSERT_TRUE(reported) << lines[0];
  // We offered a single host candidate, so that is the address Chromium must have paired with.
  EXPECT_EQ(reported->ours, ours.local()) << lines[0];
  EXPECT_TRUE(ours.run_until(
      [&] {
        read_some();
        return on_reported_pair(ours.agent(), *reported);
      },
      10s))
      << lines[0] << "; ours " << selected_text(ours.agent());
  // Kept beyond this check: the restart below compares against it to show that the path did not
  // change.
  auto t = ours.agent().selected_transport().value();
  EXPECT_EQ(t.protocol, protocol);
  EXPECT_TRUE(ours.agent().accepts_from(t));

  if (GetParam().restart) {
    std::optional<sdp::SessionDescription> renewed;
    ASSERT_TRUE(ours.run_until(
        [&] {
          read_some();
          if (lines.size() < 2) return false;
          // The wait ends at the second line even if it does not parse, so bad output is reported
          // at once by the assertion below and not after 20 s.
          if (auto parsed = sdp::parse_sdp(rtc::test::sdp_from_json(lines[1])))
            renewed = std::move(*parsed);
          return true;
        },
        20s));
    ASSERT_TRUE(renewed) << lines.back();
    auto fresh = sdp::remote_ice_credentials(*renewed).value();
    // A changed ufrag is what tells an ICE restart from a mere renegotiation.
    EXPECT_NE(fresh.ufrag, creds->ufrag);
    // Our side restarts before it is given Chromium's new parameters, so the next check sees the
    // agent with a restart begun but no new remote credentials yet.
    ours.restart(after_restart);
    EXPECT_EQ(ours.agent().selected_transport(), t);  // the old path carries on meanwhile
    ASSERT_TRUE(
        ours.agent().set_remote_parameters({fresh.ufrag, fresh.pwd, false}, UdpIceDriver::now()));
    for (const auto& c : sdp::candidates(renewed->media.at(0)))
      ASSERT_TRUE(ours.agent().add_remote_candidate(c, UdpIceDriver::now()));
    // events only grows, so its present length divides old from new. Without it the SelectedPair
    // of the first connection would already satisfy the search.
    size_t selections = ours.events.size();
    auto reselected = [&] {
      for (size_t i = selections; i < ours.events.size(); ++i)
        if (std::holds_alternative<event::SelectedPair>(ours.events[i])) return true;
      return false;
    };
    // Chromium may see its nomination answered before our own check of the pair comes back.
    ASSERT_TRUE(ours.run_until(
        [&] {
          read_some();
          // Both are needed, and they may come in either order.
          return lines.size() >= 3 && reselected();
        },
        20s))
        << "lines " << lines.size() << ", reselected " << reselected();
    EXPECT_TRUE(lines[2].starts_with("restarted connected ")) << lines[2];
    auto again = reported_pair(lines[2]);
    ASSERT_TRUE(again) << lines[2];
    EXPECT_TRUE(ours.run_until(
        [&] {
          read_some();
          return on_reported_pair(ours.agent(), *again);
        },
        10s))
        << lines[2] << "; ours " << selected_text(ours.agent());
    // The agent must now hold the credentials of the renewed description and not those of the
    // first.
    EXPECT_EQ(ours.agent().remote_parameters()->username_fragment, fresh.ufrag);
    // Drops the renewed description and the "restarted connected" line. Three lines become one, so
    // the next line is at index 1 whether or not this case restarted.
    lines.erase(lines.begin() + 1, lines.begin() + 3);
  }

  // Chromium closes when told; consent runs out on our side.
  ASSERT_TRUE(peer.write_stdin("close\n"));
  ASSERT_TRUE(ours.run_until(
      [&] {
        read_some();
        return lines.size() >= 2;
      },
      20s));
  EXPECT_EQ(lines[1], "closed");
  // Nobody tells our agent about the close: the state has to follow from unanswered consent
  // checks, with 5 s allowed against a 1500 ms timeout.
  EXPECT_TRUE(ours.run_until(
      [&] { return ours.agent().connection_state() == RTCIceConnectionState::kDisconnected; }, 5s));
  EXPECT_EQ(peer.wait(10s), 0);
}

// ICE-TCP is tried only with Chromium offering, and so is the restart; plain UDP covers both
// directions.
INSTANTIATE_TEST_SUITE_P(
    Roles, AgainstChromium,
    ::testing::Values(ChromiumCase{"ChromiumOffers", true, Protocol::kUdp, false},
                      ChromiumCase{"ChromiumAnswers", false, Protocol::kUdp, false},
                      ChromiumCase{"ChromiumOffersOverIceTcp", true, Protocol::kTcp, false},
                      ChromiumCase{"ChromiumRestartsIce", true, Protocol::kUdp, true}),
    [](const ::testing::TestParamInfo<ChromiumCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace rtc::ice::test
