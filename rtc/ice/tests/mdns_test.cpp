#include "rtc/ice/mdns.hpp"

#include <gtest/gtest.h>

namespace rtc::ice {
namespace {

TEST(Mdns, QueryAsksForBothFamilies) {
  auto q = build_mdns_query("abc-123.local");
  // header, then "abc-123" "local" root, type A class IN, then the same name for AAAA
  ASSERT_GE(q.size(), 12u);
  EXPECT_EQ(q[5], 2);  // two questions
  const uint8_t name[] = {7, 'a', 'b', 'c', '-', '1', '2', '3', 5, 'l', 'o', 'c', 'a', 'l', 0};
  EXPECT_TRUE(std::equal(std::begin(name), std::end(name), q.begin() + 12));
  EXPECT_FALSE(parse_mdns_response(q));  // a query is not an answer
}

TEST(Mdns, ReadsAnswersIncludingCompressedNames) {
  MdnsRecord records[] = {{"host-1.local", SocketAddress::v4({10, 0, 0, 7}, 0), 120},
                          {"host-1.local", SocketAddress::parse("[fe80::1]:0").value(), 120}};
  auto answer = build_mdns_answer(records);
  EXPECT_EQ(parse_mdns_response(answer).value(), std::vector<MdnsRecord>(records, records + 2));

  // Second record's name as a pointer to the first (offset 12), upper case first name.
  std::vector<uint8_t> packet = {
      0, 0,   0x84, 0,   0,   0,   0, 2, 0, 0,    0, 0,  6, 'H', 'O', 'S', 'T', '-', '2',
      5, 'l', 'o',  'c', 'a', 'l', 0, 0, 1, 0x80, 1, 0,  0, 0,   10,  0,   4,   192, 168,
      0, 9,   0xC0, 12,  0,   1,   0, 1, 0, 0,    0, 10, 0, 4,   192, 168, 0,   10};
  auto parsed = parse_mdns_response(packet).value();
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].name, "host-2.local");
  EXPECT_EQ(parsed[1].name, "host-2.local");
  EXPECT_EQ(parsed[1].address.ip_string(), "192.168.0.10");
}

TEST(Mdns, RefusesMalformedAnswers) {
  std::vector<std::vector<uint8_t>> cases = {
      {},
      {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0},                  // short header
      {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12},     // pointer loop
      {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 'a', 'b'},  // label past end
      {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1},  // rdata
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(parse_mdns_response(cases[i])) << i;
}

}  // namespace
}  // namespace rtc::ice
