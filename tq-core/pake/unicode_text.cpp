#include "tq-core/pake/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace tq::core {
namespace {

// The White_Space property (Unicode PropList.txt): 25 code points.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence of length n at text[i]; false when it is not well formed.
bool decode_at(std::string_view text, size_t i, size_t n, uint32_t& out) {
  if (i + n > text.size()) return false;
  const auto b0 = static_cast<uint8_t>(text[i]);
  uint32_t c;
  if (n == 1) {
    if (b0 >= 0x80) return false;
    out = b0;
    return true;
  }
  if (n == 2 && (b0 & 0xE0) == 0xC0)
    c = b0 & 0x1F;
  else if (n == 3 && (b0 & 0xF0) == 0xE0)
    c = b0 & 0x0F;
  else
    return false;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800)) return false;
  out = c;
  return true;
}

// Length of a white-space character starting at i, or 0. Every White_Space code point
// takes one to three bytes.
size_t white_space_at(std::string_view text, size_t i) {
  uint32_t c;
  for (size_t n = 1; n <= 3; ++n)
    if (decode_at(text, i, n, c)) return is_white_space(c) ? n : 0;
  return 0;
}

// Length of a white-space character ending just before end, or 0.
size_t white_space_before(std::string_view text, size_t end) {
  uint32_t c;
  for (size_t n = 1; n <= 3 && n <= end; ++n)
    if (decode_at(text, end - n, n, c)) return is_white_space(c) ? n : 0;
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    const size_t n = white_space_at(text.substr(0, end), begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const size_t n = white_space_before(text.substr(begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0, start = 0;
  while (i < text.size()) {
    const size_t n = white_space_at(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (i > start) fields.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (text.size() > start) fields.push_back(text.substr(start));
  return fields;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tq::core
