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
  bool chromium_offers;
  Protocol protocol;  // ours: a UDP host candidate, or an ICE-TCP passive one
  bool restart;       // Chromium restarts ICE once connected
};

class AgainstChromium : public ::testing::TestWithParam<ChromiumCase> {};

TEST_P(AgainstChromium, Connects) {
  const bool chromium_offers = GetParam().chromium_offers;
  const Protocol protocol = GetParam().protocol;
  const auto after_restart = generate_parameters();
  auto dir = std::filesystem::absolute(tq::test::source_dir() + "/tests/e2e/ice/chromium").string();
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(dir + "/node_modules/playwright-core"))
    GTEST_SKIP() << "chromium or playwright-core is missing (scripts/setup installs them)";
  AgentConfig cfg;
  cfg.consent_interval = 500ms;
  cfg.disconnected_timeout = 1500ms;
  UdpIceDriver ours(!chromium_offers, cfg, protocol);
  auto our_candidate = to_sdp_value(ours.agent().local_candidates().at(0));

  tq::test::SubprocessOptions opts;
  opts.capture_stdout = true;
  opts.cwd = dir;
  tq::test::Subprocess peer(
      {"/usr/bin/node", dir + "/ice_peer.mjs", chromium_offers ? "offer" : "answer",
       ours.agent().local_parameters().username_fragment, ours.agent().local_parameters().password,
       our_candidate, "2000", GetParam().restart ? after_restart.username_fragment : "",
       GetParam().restart ? after_restart.password : ""},
      opts);
  ASSERT_TRUE(peer.started());
  auto first = peer.read_line(60s);
  ASSERT_TRUE(first) << "chromium peer printed nothing";
  auto offer = sdp::parse_sdp(rtc::test::sdp_from_json(*first));
  ASSERT_TRUE(offer) << offer.error().message << "\n" << *first;
  EXPECT_EQ(sdp::parse_sdp(offer->marshal()).value(), *offer);
  auto creds = sdp::remote_ice_credentials(*offer);
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_TRUE(sdp::has_ice_option(*offer, "trickle"));
  if (!chromium_offers) {
    EXPECT_EQ(sdp::setup(offer->media.at(0)), sdp::Setup::kActive);
  }
  ASSERT_TRUE(
      ours.agent().set_remote_parameters({creds->ufrag, creds->pwd, false}, UdpIceDriver::now()));
  size_t loopback = 0;
  for (const auto& c : sdp::candidates(offer->media.at(0))) {
    ASSERT_TRUE(ours.agent().add_remote_candidate(c, UdpIceDriver::now()));
    if (c.address == "127.0.0.1" && c.protocol == protocol) ++loopback;
  }
  ASSERT_GT(loopback, 0u) << "no loopback candidate in Chromium's offer:\n" << *first;
  ours.agent().add_remote_end_of_candidates();

  std::vector<std::string> lines;
  auto read_some = [&] {
    if (auto l = peer.read_line(5ms)) lines.push_back(*l);
  };
  ASSERT_TRUE(ours.run_until(
      [&] {
        read_some();
        return ours.agent().connection_state() == RTCIceConnectionState::kConnected;
      },
      20s));
  EXPECT_EQ(ours.agent().role(),
            chromium_offers ? RTCIceRole::kControlled : RTCIceRole::kControlling);
  ASSERT_TRUE(ours.run_until(
      [&] {
        read_some();
        return !lines.empty();
      },
      20s));
  auto t = ours.agent().selected_transport().value();
  EXPECT_EQ(t.protocol, protocol);
  // Chromium names its candidate by its base address; its socket answers from loopback.
  EXPECT_TRUE(lines[0].starts_with("ice connected ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(":" + std::to_string(t.peer.port()) +
                                 "->127.0.0.1:" + std::to_string(ours.local().port())))
      << lines[0];
  EXPECT_TRUE(ours.agent().accepts_from(t));

  if (GetParam().restart) {
    std::optional<sdp::SessionDescription> renewed;
    ASSERT_TRUE(ours.run_until(
        [&] {
          read_some();
          if (lines.size() < 2) return false;
          if (auto parsed = sdp::parse_sdp(rtc::test::sdp_from_json(lines[1])))
            renewed = std::move(*parsed);
          return true;
        },
        20s));
    ASSERT_TRUE(renewed) << lines.back();
    auto fresh = sdp::remote_ice_credentials(*renewed).value();
    EXPECT_NE(fresh.ufrag, creds->ufrag);
    ours.restart(after_restart);
    EXPECT_EQ(ours.agent().selected_transport(), t);  // the old path carries on meanwhile
    ASSERT_TRUE(
        ours.agent().set_remote_parameters({fresh.ufrag, fresh.pwd, false}, UdpIceDriver::now()));
    for (const auto& c : sdp::candidates(renewed->media.at(0)))
      ASSERT_TRUE(ours.agent().add_remote_candidate(c, UdpIceDriver::now()));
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
          return lines.size() >= 3 && reselected();
        },
        20s))
        << "lines " << lines.size() << ", reselected " << reselected();
    EXPECT_TRUE(lines[2].starts_with("restarted connected ")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with("->127.0.0.1:" + std::to_string(ours.local().port())))
        << lines[2];
    EXPECT_EQ(ours.agent().remote_parameters()->username_fragment, fresh.ufrag);
    lines.erase(lines.begin() + 1, lines.begin() + 3);
  }

  // Chromium closes after lingering; consent runs out on our side.
  ASSERT_TRUE(ours.run_until(
      [&] {
        read_some();
        return lines.size() >= 2;
      },
      20s));
  EXPECT_EQ(lines[1], "closed");
  EXPECT_TRUE(ours.run_until(
      [&] { return ours.agent().connection_state() == RTCIceConnectionState::kDisconnected; }, 5s));
  EXPECT_EQ(peer.wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, AgainstChromium,
    ::testing::Values(ChromiumCase{"ChromiumOffers", true, Protocol::kUdp, false},
                      ChromiumCase{"ChromiumAnswers", false, Protocol::kUdp, false},
                      ChromiumCase{"ChromiumOffersOverIceTcp", true, Protocol::kTcp, false},
                      ChromiumCase{"ChromiumRestartsIce", true, Protocol::kUdp, true}),
    [](const ::testing::TestParamInfo<ChromiumCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace rtc::ice::test
