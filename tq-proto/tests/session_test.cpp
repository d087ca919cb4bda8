/*
 * These tests call three string helpers and compare each result with a literal: the display form
 * of a device id, its digits alone, and the canonical name of a session kind. The inputs lean on
 * UTF-8 edge cases, because the helpers take raw bytes and must neither split a character nor
 * mistake one for ASCII.
 */
#include "tq-proto/session.hpp"

#include <gtest/gtest.h>

namespace tq::proto {
namespace {

TEST(FormatDeviceId, GroupsNineBytesAndLeavesOtherLengths) {
  EXPECT_EQ(format_device_id("123456789"), "123 456 789");
  EXPECT_EQ(format_device_id("abcdefghi"), "abc def ghi");
  // The last input is nine bytes long, but bytes three and four form one character, so a cut after
  // byte three would split it.
  for (const char* same : {"12345678", "1234567890", "123 456 789", "",
                           "12\xc3\xa9"
                           "45678"}) {
    EXPECT_EQ(format_device_id(same), same);
  }
}

TEST(DeviceIdDigits, KeepsOnlyAsciiDigits) {
  EXPECT_EQ(device_id_digits("123-456 789"), "123456789");
  EXPECT_EQ(device_id_digits("no digits"), "");
  EXPECT_EQ(device_id_digits(""), "");
  EXPECT_EQ(device_id_digits("\xd9\xa1\xd9\xa2"
                             "7"),
            "7");  // Arabic-Indic one and two
}

TEST(NormalizeSessionKind, TrimsLowerCasesAndDefaultsToDesktop) {
  struct Case {
    std::optional<std::string_view> in;
    std::string_view out;
  };
  // Only whole words match, so "tunnels" and "file" fall back to "desktop".
  const Case cases[] = {
      {std::nullopt, "desktop"},
      {"", "desktop"},
      {"   ", "desktop"},
      {"Files", "files"},
      {" files ", "files"},
      {"FILES\n", "files"},
      {"TUNNEL", "tunnel"},
      {"tunnels", "desktop"},
      {"file", "desktop"},
      {"\xc2\xa0tunnel\xc2\xa0", "tunnel"},  // no-break spaces
      {"\xe3\x80\x80"
       "files\xe3\x80\x80",
       "files"},  // ideographic spaces
      {"\xe2\x80\x8a"
       "files\xe2\x80\xa9",
       "files"},  // hair space, paragraph separator
      {"\xe2\x80\x8b"
       "files",
       "desktop"},  // zero-width space is not white space
      {"fil\xc3\xa9s", "desktop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_session_kind(c.in), c.out) << (c.in ? *c.in : "(absent)");
  }
}

}  // namespace
}  // namespace tq::proto
