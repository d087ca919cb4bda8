#pragma once
// Text helpers of the signaling side.

#include <string>
#include <string_view>

namespace tq::core {

// `text` without leading and trailing characters of the Unicode White_Space property
// (UTF-8; bytes that are not valid UTF-8 are kept as they are).
std::string_view trim_unicode_space(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// A copy with the ASCII letters A to Z lowered.
std::string ascii_lower(std::string_view text);

}  // namespace tq::core
