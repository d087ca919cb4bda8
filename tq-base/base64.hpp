#pragma once
// Base64 with the standard alphabet of RFC 4648 section 4 and "=" padding, no line breaks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq::base {

std::string base64_encode(std::span<const uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The strict decoder: refuses a character outside the alphabet, a length that is not a
// multiple of four, missing or surplus padding, and unused bits that are not zero.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

// Decodes into `out` (cleared first); false on the same refusals. Lets hot paths reuse a buffer.
bool base64_decode_into(std::string_view text, std::vector<uint8_t>& out);

}  // namespace tq::base
