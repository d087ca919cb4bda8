/*
 * Checks the byte-level rules for H.264 access units framed by start codes, and the vendor string
 * match. A NAL unit's type is the low five bits of its header byte, so 0x67 gives 7 (SPS) and 0x65
 * gives 5 (IDR slice).
 */
#include "tq-platform/encode/encoder_rules.hpp"

#include <gtest/gtest.h>

namespace tq::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(EncoderRules, IntelVendor) {
  EXPECT_TRUE(is_intel_vendor(" VEN_8086\t"));
  EXPECT_TRUE(is_intel_vendor("ven_8086"));
  // Case and surrounding blanks are ignored, but the rest has to match in full, so one extra
  // character fails.
  EXPECT_FALSE(is_intel_vendor("ven_8086x"));
  EXPECT_FALSE(is_intel_vendor("VEN_10DE"));
  EXPECT_FALSE(is_intel_vendor(std::nullopt));
}

TEST(EncoderRules, ContainsIdrNeedsAByteBehindTheHeader) {
  EXPECT_FALSE(contains_idr(Bytes{0, 0, 1, 0x65}));
  EXPECT_TRUE(contains_idr(Bytes{0, 0, 1, 0x65, 0x88}));
  EXPECT_TRUE(contains_idr(Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 0x88}));
  EXPECT_FALSE(contains_idr(Bytes{0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x41, 0x9A}));
}

TEST(EncoderRules, NalUnitRangesIncludeFourByteStartCodes) {
  Bytes au{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
  auto r = nal_unit_ranges(au);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (std::pair<std::size_t, std::size_t>{0, 6}));
  // A range begins at the first zero of its start code and ends where the next one begins, so the
  // three ranges cover all 17 bytes without gaps.
  EXPECT_EQ(r[1], (std::pair<std::size_t, std::size_t>{6, 11}));
  EXPECT_EQ(r[2], (std::pair<std::size_t, std::size_t>{11, 17}));
  EXPECT_EQ(nal_unit_type(au, 0, 6), 9);
  EXPECT_EQ(nal_unit_type(au, 11, 17), 5);
  EXPECT_TRUE(nal_unit_ranges(Bytes{0, 0}).empty());
}

TEST(EncoderRules, KeyframesGetTheCachedParameterSets) {
  Bytes cache;
  Bytes bare{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  EXPECT_EQ(ensure_parameter_sets(cache, bare), bare);  // nothing cached yet
  Bytes full{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  EXPECT_EQ(ensure_parameter_sets(cache, full), full);
  EXPECT_EQ(cache, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE}));
  // The cached sets go behind the access unit delimiter (type 9) and in front of the IDR slice,
  // since a decoder needs them before the slice.
  Bytes patched = ensure_parameter_sets(cache, bare);
  Bytes expected{0, 0, 0, 1, 0x09, 0xF0};
  expected.insert(expected.end(), cache.begin(), cache.end());
  expected.insert(expected.end(), {0, 0, 0, 1, 0x65, 0x88, 0x84});
  EXPECT_EQ(patched, expected);
  EXPECT_TRUE(has_parameter_sets(patched));
  EXPECT_TRUE(contains_idr(patched));
  EXPECT_FALSE(has_parameter_sets(bare));
}

TEST(EncoderRules, FillerCountsFromItsStartCode) {
  Bytes au{0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0xFF, 0x80};
  // The filler unit starts at offset 7: 3 start code bytes, the header and 4 more bytes make 8.
  EXPECT_EQ(filler_bytes(au), 8u);
  Bytes only{0, 0, 0, 1, 0x0C, 0xFF, 0xFF};
  EXPECT_EQ(filler_bytes(only), 7u);
  EXPECT_EQ(filler_bytes(Bytes{0, 0, 1, 0x41, 1, 2}), 0u);
}

}  // namespace
}  // namespace tq::platform
