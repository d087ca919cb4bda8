#pragma once
// Unicode text helpers shared by the key exchange and the SDP text functions (trimming is
// tq-base's).

#include <string>
#include <string_view>
#include <vector>

namespace tq::core {

// The fields of text between runs of White_Space characters; no empty fields. Bytes that are
// not valid UTF-8 count as other characters.
std::vector<std::string_view> split_white_space(std::string_view text);

// The Unicode default lower-case mapping (full mapping, context-sensitive final sigma
// included) of UTF-8 text. Invalid UTF-8 sequences are kept as U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace tq::core
