#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq::base {

enum class HexCase { kLower, kUpper };

std::string to_hex(std::span<const uint8_t> bytes, HexCase letter_case = HexCase::kLower);
// Bytes as upper-case hex pairs joined by ':', the form of SDP fingerprints.
std::string to_hex_colon(std::span<const uint8_t> bytes);
// Accepts either case; nullopt for an odd length or a non-hex character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace tq::base
