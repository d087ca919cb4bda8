#pragma once
// Small text rules that do not depend on the locale: ASCII case, UTF-8 well-formedness and
// the Unicode White_Space property.

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::base {

// A to Z lowered; every other byte unchanged.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

// Equal once A to Z are lowered in both.
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The length in bytes of the White_Space character that `text` starts with, or 0. Bytes that
// are not well-formed UTF-8 are other characters.
size_t white_space_prefix(std::string_view text);

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace tq::base
