/*
 * Checks the DCEP codec in both directions. Structs go through serialize_dcep and parse_dcep and
 * must come back equal, while a hand-written byte sequence pins the layout itself, since an
 * encoder and a parser sharing one mistake would still agree with each other. Malformed input has
 * to be refused.
 */
#include "rtc/datachannel/dcep.hpp"

#include <gtest/gtest.h>

namespace rtc::datachannel {
namespace {

TEST(Dcep, RoundTripsEveryChannelType) {
  // Each reliability kind appears ordered and unordered. The last case fills both 16-bit length
  // fields: 12 header bytes and two strings of 65535 make a message of 131082 bytes.
  const DcepOpen cases[] = {
      {true, Reliability::kReliable, 0, 0, "control", ""},
      {false, Reliability::kReliable, 0, 256, "tiles-sync", "p"},
      {true, Reliability::kMaxRetransmits, 3, 0, "", "x"},
      {false, Reliability::kMaxRetransmits, 0, 0, "u", ""},
      {true, Reliability::kMaxLifetime, 1500, 0, "t", ""},
      {false, Reliability::kMaxLifetime, 65535, 0, std::string(65535, 'l'),
       std::string(65535, 'p')},
  };
  for (const auto& open : cases) {
    auto wire = serialize_dcep(open);
    auto back = parse_dcep(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<DcepOpen>(*back), open);
  }
  EXPECT_EQ(serialize_dcep(DcepAck{}), std::vector<uint8_t>{0x02});
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*parse_dcep(std::vector<uint8_t>{0x02})));
}

TEST(Dcep, ReadsTheWireFormat) {
  // OPEN, partial reliable rexmit unordered, priority 1, 5 retransmits, label "ab", protocol "c".
  const std::vector<uint8_t> wire = {0x03, 0x81, 0x00, 0x01, 0, 0, 0, 5, 0, 2, 0, 1, 'a', 'b', 'c'};
  auto m = parse_dcep(wire);
  ASSERT_TRUE(m);
  const auto& open = std::get<DcepOpen>(*m);
  // Channel type 0x81 holds two facts: the bit 0x80 means unordered, and the remaining 0x01
  // selects the retransmit limit.
  EXPECT_FALSE(open.ordered);
  EXPECT_EQ(open.reliability, Reliability::kMaxRetransmits);
  EXPECT_EQ(open.reliability_parameter, 5u);
  EXPECT_EQ(open.priority, 1);
  EXPECT_EQ(open.label, "ab");
  EXPECT_EQ(open.protocol, "c");
  EXPECT_EQ(serialize_dcep(open), wire);
}

TEST(Dcep, RefusesMalformedMessages) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x01},
      {0x02, 0x00},
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0},               // short header
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a'},       // label cut short
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'},  // trailing byte
      {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},            // unknown channel type
  };
  // The inputs differ in length (0, 1, 2, 11, 13, 14, 12), so the printed size tells which one was
  // accepted.
  for (const auto& b : bad) EXPECT_FALSE(parse_dcep(b)) << b.size();
}

}  // namespace
}  // namespace rtc::datachannel
