/*
 * Tests the ICE server helpers: cutting the scheme off a URL, telling a usable TURN server from
 * others, and merging the configured servers into a list from elsewhere. The merge builds on the
 * TURN check, which depends on URL and credentials together.
 */
#include "tq-core/webrtc_util/ice_helpers.hpp"

#include <gtest/gtest.h>

namespace tq::core {
namespace {

IceServer server(std::vector<std::string> urls, std::optional<std::string> user = {},
                 std::optional<std::string> pass = {}) {
  return IceServer{std::move(urls), std::move(user), std::move(pass)};
}

// The cut is at the first colon, and text without one comes back whole. Only ASCII letters are
// lowered, so "Ä" keeps its bytes.
TEST(IceHelpers, SplitUrlScheme) {
  EXPECT_EQ(split_url_scheme("TURNS:host:5349"), "turns");
  EXPECT_EQ(split_url_scheme("stun.example.org"), "stun.example.org");
  EXPECT_EQ(split_url_scheme(""), "");
  EXPECT_EQ(split_url_scheme(":x"), "");
  EXPECT_EQ(split_url_scheme("ÄB:x"), "Äb");
}

TEST(IceHelpers, IsTurnServer) {
  EXPECT_TRUE(is_turn_server(server({"stun:a", "TURN:b"}, "u", "p")));
  EXPECT_FALSE(is_turn_server(server({"turn:b"}, "u", "")));
  EXPECT_FALSE(is_turn_server(server({"turn:b"}, std::nullopt, "p")));
  EXPECT_FALSE(is_turn_server(server({"stun:b"}, "u", "p")));
}

// "turn:x" is passed over for its empty password and "stun:c" for not being TURN, which leaves 2 +
// 1 = 3 servers.
TEST(IceHelpers, MergeAppendsConfiguredTurnOnlyWithoutTurn) {
  std::vector<IceServer> configured = {server({"stun:c"}), server({"turn:t"}, "u", "p"),
                                       server({"turn:x"}, "u", "")};
  auto choice = merge_ice_servers({server({"stun:a"}), server({"stun:b"})},
                                  IceSource::FromSignalingServer, configured);
  ASSERT_EQ(choice.servers.size(), 3u);
  EXPECT_EQ(choice.servers[2], configured[1]);
  EXPECT_TRUE(choice.has_turn);
  EXPECT_EQ(choice.source, IceSource::FromSignalingServer);

  auto own =
      merge_ice_servers({server({"turn:own"}, "a", "b")}, IceSource::FreshFromApi, configured);
  EXPECT_EQ(own.servers.size(), 1u);
  EXPECT_TRUE(own.has_turn);

  auto none = merge_ice_servers({}, IceSource::ConfiguredList, {server({"turn:x"}, "u", "")});
  EXPECT_TRUE(none.servers.empty());
  EXPECT_FALSE(none.has_turn);
}

}  // namespace
}  // namespace tq::core
