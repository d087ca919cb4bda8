#include "tq-core/signaling/text_util.hpp"

#include <cstdint>

namespace tq::core {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Length in bytes of the white-space character at the front of `s`, or 0.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (b(0) < 0x80) return is_white_space(b(0)) ? 1 : 0;
  if ((b(0) & 0xe0) == 0xc0 && s.size() >= 2) {
    uint32_t cp = (b(0) & 0x1fu) << 6 | (b(1) & 0x3fu);
    return is_white_space(cp) ? 2 : 0;
  }
  if ((b(0) & 0xf0) == 0xe0 && s.size() >= 3) {
    uint32_t cp = (b(0) & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
    return is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

// Length in bytes of the white-space character at the back of `s`, or 0.
size_t trailing_space(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto lead = static_cast<uint8_t>(s[s.size() - n]);
    if ((lead & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    return leading_space(s.substr(s.size() - n)) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace tq::core
