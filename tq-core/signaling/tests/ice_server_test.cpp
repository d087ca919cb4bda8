/*
 * Checks how raw ICE server entries are cleaned: build_ice_server turns one entry's URLs and
 * optional credentials into a server, or into nullopt when nothing usable is left, and
 * sanitize_ice_servers does the same over a list. The tests compare whole values or exact URL
 * lists, so a stray credential or a changed order fails too. The last test carries a cleaned list
 * on into a peer connection.
 */
#include "tq-core/signaling/ice_server.hpp"

#include <gtest/gtest.h>

#include "rtc/peer/peer_connection.hpp"

namespace tq::core {
namespace {

using Urls = std::vector<std::string>;
using Opt = std::optional<std::string>;

TEST(BuildIceServer, CleansUrlsAndCredentials) {
  struct Case {
    const char* name;
    Urls urls;
    Opt user, pass;
    std::optional<IceServer> expected;
  };
  // The prefix "stun:" is 5 bytes, so 507 more make exactly 512, the longest URL kept; one more
  // 'a' makes 513 and drops it.
  const std::string u512 = "stun:" + std::string(507, 'a');
  // URLs are trimmed, the no-break space included, but credentials are not: a user of two blanks
  // counts as present. A TURN URL needs both user and credential non-empty, and losing it leaves a
  // STUN URL beside it in place.
  const Case cases[] = {
      {"trimmed stun",
       {" \u00a0stun:a.example:3478\t"},
       {},
       {},
       IceServer{{"stun:a.example:3478"}, {}, {}}},
      {"stun drops credentials", {"stun:a"}, "u", "p", IceServer{{"stun:a"}, {}, {}}},
      {"turn without credential", {"turn:t"}, "u", "", std::nullopt},
      {"turn without user", {"turn:t", "turns:t"}, {}, "p", std::nullopt},
      {"turn keeps both", {"turn:t"}, "u", "p", IceServer{{"turn:t"}, "u", "p"}},
      {"stun kept, turn dropped", {"stun:s", "turn:t"}, {}, {}, IceServer{{"stun:s"}, {}, {}}},
      {"user of blanks stays", {"turn:t"}, "  ", "p", IceServer{{"turn:t"}, "  ", "p"}},
      {"512 bytes", {u512}, {}, {}, IceServer{{u512}, {}, {}}},
      {"513 bytes", {u512 + "a"}, {}, {}, std::nullopt},
      {"blanks only", {"   "}, {}, {}, std::nullopt},
      {"other scheme and bare host", {"http:x", "stun.example.org"}, {}, {}, std::nullopt},
      {"scheme case", {"STUN:Host.Example"}, {}, {}, IceServer{{"STUN:Host.Example"}, {}, {}}},
      {"stun query kept", {"stun:h?x=1"}, {}, {}, IceServer{{"stun:h?x=1"}, {}, {}}},
      {"double slash", {"stun://h"}, {}, {}, std::nullopt},
      {"turn query checked",
       {"turn:h?transport=udp", "turn:h?bad"},
       "u",
       "p",
       IceServer{{"turn:h?transport=udp"}, "u", "p"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_ice_server(c.urls, c.user, c.pass), c.expected) << c.name;
  }
}

TEST(BuildIceServer, KeepsEightUrlsCountingOnlyKeptOnes) {
  Urls ten;
  for (int i = 0; i < 10; ++i) ten.push_back("stun:h" + std::to_string(i));
  auto first = build_ice_server(ten, {}, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->urls, Urls(ten.begin(), ten.begin() + 8));

  Urls bad_first = ten;
  // With two unusable URLs in front, h2 to h9 are exactly eight. If the cap counted inputs, only
  // h2 to h7 would come back.
  bad_first[0] = "x:1";
  bad_first[1] = "";
  auto second = build_ice_server(bad_first, {}, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->urls, Urls(ten.begin() + 2, ten.end()));
}

TEST(SanitizeIceServers, SkipsUnusableAndCapsAtSixteen) {
  std::vector<IceServer> in;
  in.push_back(IceServer{{}, {}, {}});           // no URLs: dropped
  in.push_back(IceServer{{"turn:t"}, "", "p"});  // empty user: dropped
  for (int i = 0; i < 20; ++i) in.push_back(IceServer{{"stun:h" + std::to_string(i)}, {}, {}});
  auto out = sanitize_ice_servers(in);
  // Of 22 entries 20 are usable and 16 stay, h0 to h15. Had the two dropped ones used up places,
  // the last would be h13.
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[0].urls[0], "stun:h0");
  EXPECT_EQ(out[15].urls[0], "stun:h15");
  EXPECT_EQ(in.size(), 22u);
}

// What cleaning keeps, a peer connection takes: both use the stack's one URL parser.
TEST(SanitizeIceServers, WhatItKeepsBuildsAPeerConnection) {
  const std::vector<IceServer> in = {
      IceServer{{"STUN:host"}, {}, {}},
      IceServer{{"Turn:t:3478", "turns:[2001:db8::1]:5349?transport=tcp"}, "u", "p"},
      IceServer{{"stun:h?x"}, {}, {}},
  };
  auto cleaned = sanitize_ice_servers(in);
  // Equality with the input shows that scheme case, brackets and queries pass through unchanged.
  ASSERT_EQ(cleaned, in);
  rtc::PeerConnectionSettings settings;
  for (const auto& s : cleaned)
    settings.configuration.ice_servers.push_back(
        rtc::RTCIceServer{s.urls, s.username.value_or(""), s.credential.value_or("")});
  auto pc = rtc::RTCPeerConnection::create(settings, rtc::Instant{});
  ASSERT_TRUE(pc) << pc.error().message;
  EXPECT_EQ(pc->get_configuration().ice_servers[0].urls, Urls{"STUN:host"});
}

}  // namespace
}  // namespace tq::core
