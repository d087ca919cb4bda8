/*
 * Handles ASCII case, UTF-8 well-formedness and white space on raw bytes. decode() is the shared
 * core: validation walks forward through it one sequence at a time, and the white space functions
 * try it with lengths one to three at either end of the text. Trimming returns a view into the
 * caller's text, which must outlive it.
 */
#include "tq-base/text.hpp"

#include <cstdint>

namespace tq::base {
namespace {

// The White_Space property (Unicode PropList.txt): 25 code points, each of one to three bytes.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the well-formed sequence of n bytes at the front of `text`; false otherwise.
bool decode(std::string_view text, size_t n, uint32_t& out) {
  // Comes before text[0] is read, so empty text is refused for any n from 1 up.
  if (n > text.size()) return false;
  const auto b0 = static_cast<uint8_t>(text[0]);
  uint32_t c;
  if (n == 1) {
    if (b0 >= 0x80) return false;
    out = b0;
    return true;
  }
  if (n == 2 && (b0 & 0xE0) == 0xC0) {
    c = b0 & 0x1Fu;
  } else if (n == 3 && (b0 & 0xF0) == 0xE0) {
    c = b0 & 0x0Fu;
  } else if (n == 4 && (b0 & 0xF8) == 0xF0) {
    c = b0 & 0x07u;
  } else {
    return false;
  }
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(text[k]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3Fu);
  }
  // A value that would fit a shorter sequence is overlong: C0 AF gives 0x2F, below 0x80.
  if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && c < 0x10000) ||
      (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    return false;
  }
  out = c;
  return true;
}

// The length of the White_Space character that `text` ends with, or 0.
size_t white_space_suffix(std::string_view text) {
  uint32_t c;
  // At most one length can match, since the lead byte must announce exactly n bytes; the first
  // match therefore settles the answer.
  for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    if (decode(text.substr(text.size() - n), n, c)) return is_white_space(c) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  uint32_t c;
  while (i < text.size()) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    // Bytes that cannot lead a sequence, such as 0x80 or 0xF8, fall through to 4 and are then
    // refused by decode().
    const size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
    if (!decode(text.substr(i), n, c)) return false;
    i += n;
  }
  return true;
}

size_t white_space_prefix(std::string_view text) {
  uint32_t c;
  // Three bytes are enough for White_Space; a four-byte character matches no length and gives 0.
  for (size_t n = 1; n <= 3; ++n) {
    if (decode(text, n, c)) return is_white_space(c) ? n : 0;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

}  // namespace tq::base
