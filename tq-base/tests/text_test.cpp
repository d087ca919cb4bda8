#include "tq-base/text.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace tq::base {
namespace {

TEST(Text, AsciiCaseLeavesEveryOtherByteAloneWhateverTheLocale) {
  // A locale whose tolower maps bytes past 0x7F must change nothing here.
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(ascii_lower("WebSocket-ÄÖ\xC0\xDD"), "websocket-ÄÖ\xC0\xDD");
  EXPECT_EQ(ascii_lower("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("[", "{"));
  std::setlocale(LC_ALL, "C");
}

TEST(Text, Utf8Validity) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\xC3", false},              // cut short
      {"\xE2\x82", false},          // cut short
      {"\x80", false},              // a lone continuation byte
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xF0\x82\x82\xAC", false},  // overlong euro sign
      {"\xED\xA0\x80", false},      // U+D800, a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"a\xC3(", false},  // not a continuation byte
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  ab c  ", "ab c"},
      {"\u00A0\u2028x\u3000\u205F", "x"},
      {"\u0085y\u1680\u202F\u2000\u200A", "y"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"\xC2x\xA0", "\xC2x\xA0"},          // stray bytes are not white space
      {"\xE2\x80", "\xE2\x80"},            // a cut U+2000 neither
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_EQ(white_space_prefix("\u3000x"), 3u);
  EXPECT_EQ(white_space_prefix("x "), 0u);
}

}  // namespace
}  // namespace tq::base
