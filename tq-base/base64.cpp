/*
 * Converts between bytes and Base64 text, three bytes to four characters at a time. Both
 * directions share one alphabet, which is turned into a reverse table at compile time. The decoder
 * handles full groups first and a padded last group separately, where it also checks the unused
 * bits.
 */
#include "tq-base/base64.hpp"

#include <array>

namespace tq::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, including '=', map to -1.
constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize((bytes.size() + 2) / 3 * 4);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

// After a refusal `out` may still hold the groups decoded before the bad one.
bool base64_decode_into(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 4) return false;
  if (text.empty()) return true;
  size_t pad = 0;
  // Looking at the second last character is valid, as the length is at least four here.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.reserve(text.size() / 4 * 3);
  const size_t full = text.size() - (pad ? 4 : 0);
  for (size_t i = 0; i < full; i += 4) {
    int a = kReverse[static_cast<unsigned char>(text[i])];
    int b = kReverse[static_cast<unsigned char>(text[i + 1])];
    int c = kReverse[static_cast<unsigned char>(text[i + 2])];
    int d = kReverse[static_cast<unsigned char>(text[i + 3])];
    // One -1 makes the whole OR negative, so a single test covers four characters, and '=' before
    // the last group is refused too.
    if ((a | b | c | d) < 0) return false;
    uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  if (pad) {
    std::string_view last = text.substr(full);
    int a = kReverse[static_cast<unsigned char>(last[0])];
    int b = kReverse[static_cast<unsigned char>(last[1])];
    if (a < 0 || b < 0) return false;
    if (pad == 2) {
      // "TQ==" has values 19 and 16 and gives 19 << 2 | 16 >> 4 = 77. "TR==" would give the same
      // byte, but its low four bits are 1, so it is refused.
      if ((b & 0x0F) != 0) return false;
      out.push_back(static_cast<uint8_t>(a << 2 | b >> 4));
    } else {
      int c = kReverse[static_cast<unsigned char>(last[2])];
      if (c < 0 || (c & 0x03) != 0) return false;
      out.push_back(static_cast<uint8_t>(a << 2 | b >> 4));
      out.push_back(static_cast<uint8_t>((b & 0x0F) << 4 | c >> 2));
    }
  }
  return true;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  if (!base64_decode_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace tq::base
