/*
 * Checks SocketAddress through its text form: what parse() accepts, what to_string() gives back,
 * how scope ids affect equality and hashing, and which ranges the classifiers cover. Most
 * addresses are built with parse(), so a fault there shows up in the other tests too.
 */
#include "rtc/common/net.hpp"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(SocketAddress, ParsesAndFormatsBothFamilies) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view back;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true, "127.0.0.1:5000"},
      {"[::1]:443", true, "[::1]:443"},
      {"[fe80::1]:0", true, "[fe80::1]:0"},
      {"[fe80::1%3]:9", true, "[fe80::1%3]:9"},
      {"[fe80::1%]:9", false, ""},
      {"[fe80::1%eth0]:9", false, ""},
      {"1.2.3.4%2:9", false, ""},
      {"1.2.3.4", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"::1:80", false, ""},
      {"[1.2.3.4]:80", false, ""},
      {"example.com:80", false, ""},
  };
  for (const auto& c : cases) {
    auto a = SocketAddress::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    // Refused texts have no value to format, so their `back` stays empty and unused.
    if (a) {
      EXPECT_EQ(a->to_string(), c.back);
    }
  }
}

TEST(SocketAddress, ScopeIdTellsLinkLocalPeersApart) {
  auto a = SocketAddress::parse("[fe80::1%2]:9").value();
  auto b = SocketAddress::parse("[fe80::1%3]:9").value();
  EXPECT_EQ(a.scope_id(), 2u);
  EXPECT_NE(a, b);
  // Unequal values may share a hash in general. These two cannot, as the hash mixes the scope id
  // in last, over otherwise equal input.
  EXPECT_NE(std::hash<SocketAddress>{}(a), std::hash<SocketAddress>{}(b));
  EXPECT_EQ(a.ip_string(), "fe80::1");  // what a candidate carries
  b.set_scope_id(2);
  EXPECT_EQ(a, b);
  auto v4 = SocketAddress::parse("10.0.0.1:9").value();
  // set_scope_id() stores 0 for IPv4, so a scope cannot make two equal IPv4 addresses differ.
  v4.set_scope_id(4);
  EXPECT_EQ(v4.scope_id(), 0u);
}

TEST(SocketAddress, Classifies) {
  EXPECT_TRUE(SocketAddress::parse("127.9.9.9:1")->is_loopback());
  EXPECT_TRUE(SocketAddress::parse("[::1]:1")->is_loopback());
  EXPECT_TRUE(SocketAddress::parse("169.254.1.1:1")->is_link_local());
  EXPECT_TRUE(SocketAddress::parse("[fe80::5]:1")->is_link_local());
  EXPECT_TRUE(SocketAddress::parse("172.20.0.1:1")->is_private());
  EXPECT_FALSE(SocketAddress::parse("172.32.0.1:1")->is_private());
  EXPECT_TRUE(SocketAddress::parse("0.0.0.0:1")->is_unspecified());
}

}  // namespace
}  // namespace rtc
