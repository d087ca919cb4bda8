/*
 * Tests two conversions of ICE server lists: the reduction to servers usable without credentials,
 * and the translation to the stack's own type. Both keep the order of what remains.
 */
#include "tq-core/webrtc_util/peer_config.hpp"

#include <gtest/gtest.h>

namespace tq::core {
namespace {

IceServer server(std::vector<std::string> urls, std::optional<std::string> user = {},
                 std::optional<std::string> pass = {}) {
  return IceServer{std::move(urls), std::move(user), std::move(pass)};
}

// URLs are filtered one by one, and a server left with none is dropped. The first entry shrinks
// from three URLs to one, with "TURNS" matched regardless of case.
TEST(StunOnlyServers, DropsEveryServerWithCredentialsAndEveryTurnUrl) {
  const std::vector<IceServer> in = {
      server({"stun:a:3478", "turn:a:3478?transport=udp", "TURNS:a:5349"}),
      server({"turn:b:3478"}),                   // TURN without credentials: gone whole
      server({"stun:c:3478"}, std::string("")),  // a user name present, even empty: gone
      server({"stun:d:3478"}, std::nullopt, std::string("x")),
      server({"turn:e:3478"}, std::string("u"), std::string("p")),
      server({"weird", ":odd"}),  // a URL without a scheme, or with an empty one, stays
      server({}),
  };
  const std::vector<IceServer> want = {server({"stun:a:3478"}), server({"weird", ":odd"})};
  EXPECT_EQ(stun_only_servers(in), want);
  EXPECT_TRUE(stun_only_servers({}).empty());
}

// URLs are passed on exactly as given, so the spaces around " stun:y " survive.
TEST(ToRtcIceServers, SkipsServersWithoutUrlsAndFillsMissingTextsWithEmpty) {
  const auto out = to_rtc_ice_servers({
      server({}),
      server({"turn:x:3478", "turns:x:5349"}),
      server({" stun:y "}, std::string("u"), std::string("p")),
  });
  const std::vector<rtc::RTCIceServer> want = {
      {{"turn:x:3478", "turns:x:5349"}, "", ""},
      {{" stun:y "}, "u", "p"},
  };
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace tq::core
