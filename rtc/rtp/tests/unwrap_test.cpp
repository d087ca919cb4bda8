#include "rtc/rtp/unwrap.hpp"

#include <gtest/gtest.h>

namespace rtc::rtp {
namespace {

// Every starting point near the wrap, forward in steps with a reordered packet in between.
TEST(Unwrap, SequenceNumbersAcrossWrapAround) {
  for (uint32_t start : {0u, 1u, 0x7fffu, 0x8000u, 0xfff0u, 0xffffu}) {
    SequenceUnwrapper u;
    int64_t base = u.unwrap(static_cast<uint16_t>(start));
    for (int64_t i = 1; i < 70000; i += 3) {
      uint16_t s = static_cast<uint16_t>(start + i);
      ASSERT_EQ(u.unwrap(s), base + i) << start << " " << i;
      // A late packet two behind keeps its place without moving the line.
      ASSERT_EQ(u.unwrap(static_cast<uint16_t>(s - 2)), base + i - 2);
    }
  }
}

TEST(Unwrap, TimestampsAcrossWrapAround) {
  TimestampUnwrapper u;
  int64_t base = u.unwrap(0xffffff00u);
  EXPECT_EQ(u.unwrap(0x00000100u), base + 0x200);
  EXPECT_EQ(u.unwrap(0xfffffff0u), base + 0xf0);  // older, behind the wrap
  EXPECT_EQ(u.unwrap(0x80000000u), base + 0x80000100);
}

TEST(Unwrap, SerialOrder) {
  EXPECT_TRUE(seq_newer(1, 0));
  EXPECT_TRUE(seq_newer(0, 0xffff));
  EXPECT_FALSE(seq_newer(0xffff, 0));
  EXPECT_FALSE(seq_newer(5, 5));
  EXPECT_TRUE(seq_newer(0x7fff, 0));
  EXPECT_FALSE(seq_newer(0x8000, 0));
}

}  // namespace
}  // namespace rtc::rtp
