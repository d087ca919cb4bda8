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
      {"1.2.3.4", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"::1:80", false, ""},
      {"[1.2.3.4]:80", false, ""},
      {"example.com:80", false, ""},
  };
  for (const auto& c : cases) {
    auto a = SocketAddress::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->to_string(), c.back);
    }
  }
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
