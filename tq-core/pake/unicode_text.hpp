#pragma once
// Unicode text helpers shared by the key exchange and the SDP text functions.

#include <string>
#include <string_view>
#include <vector>

namespace tq::core {

// Removes leading and trailing characters with the Unicode White_Space property from UTF-8
// text. Bytes that are not valid UTF-8 count as other characters.
std::string_view trim_white_space(std::string_view text);

// The fields of text between runs of White_Space characters; no empty fields.
std::vector<std::string_view> split_white_space(std::string_view text);

// The Unicode default lower-case mapping (full mapping, context-sensitive final sigma
// included) of UTF-8 text. Invalid UTF-8 sequences are kept as U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace tq::core
