/*
 * Pins the plain helper functions of the tunnel types: the choice of an auth kind, the parsing of
 * forwards and channel labels, the destination filter and the JSON text of a tunnel's state. The
 * tests share nothing and call the helpers directly, with no socket or event loop. Four of the
 * five walk a table of inputs, and the trace set in each round names the row that failed.
 */
#include "tq-core/tunnel/tunnel_types.hpp"

#include <gtest/gtest.h>

namespace tq::core::tunnel {
namespace {

TEST(ChooseAuthKind, RequestedKindElseThePasswordRule) {
  struct Case {
    std::optional<std::string> requested;
    std::string password;
    std::string kind;
  };
  // Without a requested kind, six ASCII letters or digits left after trimming make a pin, and
  // nothing left makes a prompt. The row with the two-byte letter is six bytes long, so a check of
  // the length alone would wrongly call it a pin; its literal is split because the hex escape
  // would otherwise swallow the C and D after it. A requested kind comes back as it is, even an
  // unknown one.
  const Case cases[] = {
      {std::nullopt, "", "prompt"},
      {std::nullopt, " \t ", "prompt"},
      {std::nullopt, " ab12CD ", "pin"},
      {std::nullopt, "ab-2CD", "unattended"},
      {std::nullopt,
       "ab\xC3\xA9"
       "CD",
       "unattended"},
      {std::nullopt, "abcde", "unattended"},
      {std::nullopt, "abcdefg", "unattended"},
      {"help", "ab12CD", "help"},
      {"odd kind", "", "odd kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(choose_auth_kind(c.requested, c.password), c.kind);
  }
}

TEST(TunnelForwards, ObjectAndArrayFormsAndRefusals) {
  // One list may mix objects with arrays in field order, and the unknown key x is ignored.
  auto both = parse_tunnel_forwards(
      R"([{"id":"a","local_port":2222,"remote_host":"::1","remote_port":22,"x":1},)"
      R"(["b",8080,"web",80]])");
  ASSERT_TRUE(both) << both.error().describe();
  EXPECT_EQ(*both, (std::vector<TunnelForward>{{"a", 2222, "::1", 22}, {"b", 8080, "web", 80}}));
  struct Case {
    const char* text;
    const char* fault;  // a part of the error text
  };
  // Arrays need exactly four elements, keys may neither repeat nor be absent, and 65536 is one
  // more than a 16-bit port holds.
  const Case cases[] = {
      {R"([["b",8080,"web"]])", "struct TunnelForward with 4 elements"},
      {R"([["b",8080,"web",80,1]])", "fewer elements in array"},
      {R"([5])", "struct TunnelForward"},
      {R"([{"id":"a","local_port":65536,"remote_host":"h","remote_port":1}])", "65536"},
      {R"([{"id":"a","id":"b","local_port":1,"remote_host":"h","remote_port":1}])", "duplicate"},
      {R"([{"id":"a","local_port":1,"remote_host":"h"}])", "remote_port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_tunnel_forwards(c.text);
    // Stops the test if a text parses after all, since there is then no error to look into.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.fault), std::string::npos) << r.error().message;
  }
}

TEST(TunnelLabels, BuiltAndParsed) {
  EXPECT_EQ(tunnel_label("127.0.0.1", 3389), "tcp:127.0.0.1:3389");
  EXPECT_EQ(tunnel_label("::1", 22), "tcp:::1:22");
  struct Case {
    std::string label;
    std::optional<TunnelRequest> request;
  };
  // The port follows the last colon, so tcp:::1:22 splits into ::1 and 22. Hosts keep their
  // brackets and spaces. A port may have a plus sign or leading zeros, but needs a digit and may
  // not exceed 65535.
  const Case cases[] = {
      {"tcp:", std::nullopt},
      {"tcp:example:", std::nullopt},
      {"tcp::22", std::nullopt},
      {"tcp:example:65536", std::nullopt},
      {"tcp:example:2x", std::nullopt},
      {"tcp:example:+", std::nullopt},
      {"tcp:example:-1", std::nullopt},
      {"tcp:example:+22", TunnelRequest{"example", 22}},
      {"tcp:example:022", TunnelRequest{"example", 22}},
      {"tcp:127.0.0.1:0", TunnelRequest{"127.0.0.1", 0}},
      {"tcp:::1:22", TunnelRequest{"::1", 22}},
      {"tcp:[::1]:22", TunnelRequest{"[::1]", 22}},
      {"tcp: Host :1", TunnelRequest{" Host ", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_tunnel_label(c.label), c.request);
  }
}

TEST(TunnelDestinations, RefusedAndAllowed) {
  // febf::1 is in the last block of the link-local range fe80::/10, and an IPv4-mapped address is
  // judged by the IPv4 address inside it.
  for (const char* a :
       {"169.254.169.254", "0.0.0.0", "255.255.255.255", "239.1.2.3", "224.0.0.1", "fe80::1",
        "ff02::1", "::", "::ffff:169.254.1.1", "::ffff:0.0.0.0", "febf::1"}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(is_allowed_tunnel_destination(boost::asio::ip::make_address(a)));
  }
  for (const char* a : {"127.0.0.1", "10.0.0.5", "192.168.1.10", "240.0.0.1", "::1",
                        "::ffff:127.0.0.1", "fec0::1", "8.8.8.8"}) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(is_allowed_tunnel_destination(boost::asio::ip::make_address(a)));
  }
}

TEST(TunnelInfoJson, NineKeysInOrderWithNullLastError) {
  TunnelInfo info{
      "tun-7", "123 456 789", "Office", TunnelState::connected, {{"a", 2222, "::1", 22}}, 2, 10,
      20,      std::nullopt};
  // Compares the whole text, so a changed key order fails just as a changed value does.
  EXPECT_EQ(tunnel_info_to_json(info),
            R"({"session_id":"tun-7","target_device_id":"123 456 789","target_name":"Office",)"
            R"("state":"connected","forwards":[{"id":"a","local_port":2222,"remote_host":"::1",)"
            R"("remote_port":22}],"active_connections":2,"bytes_sent":10,"bytes_received":20,)"
            R"("last_error":null})");
  info.state = TunnelState::failed;
  info.last_error = "Peer connection lost";
  info.forwards.clear();
  EXPECT_NE(tunnel_info_to_json(info).find(R"("state":"failed","forwards":[],)"),
            std::string::npos);
  EXPECT_NE(tunnel_info_to_json(info).find(R"("last_error":"Peer connection lost"})"),
            std::string::npos);
}

}  // namespace
}  // namespace tq::core::tunnel
