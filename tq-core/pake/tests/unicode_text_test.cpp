/*
 * Checks that white-space splitting drops empty fields and that lower-casing follows context and
 * can change a string's length in code points.
 */
#include "tq-core/pake/unicode_text.hpp"

#include <gtest/gtest.h>

namespace tq::core {
namespace {

TEST(UnicodeTextTest, SplitsAtRunsOfWhiteSpace) {
  // U+00A0 lies between two plain spaces, so a mixed run must still count as one gap.
  const auto f = split_white_space("  sha-256 \u00A0 AB:CD\t\tx ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "sha-256");
  EXPECT_EQ(f[1], "AB:CD");
  EXPECT_EQ(f[2], "x");
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(UnicodeTextTest, LowerCasesWithTheFullDefaultMapping) {
  EXPECT_EQ(unicode_lower("AB3K9M"), "ab3k9m");
  EXPECT_EQ(unicode_lower("\u00C9T\u00C9"), "\u00E9t\u00E9");
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");             // one code point to two
  EXPECT_EQ(unicode_lower("\u039F\u03A3"), "\u03BF\u03C2");  // final sigma
  EXPECT_EQ(unicode_lower("\u03A3\u039F"), "\u03C3\u03BF");
}

}  // namespace
}  // namespace tq::core
