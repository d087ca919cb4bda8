#include "tq-proto/session.hpp"

namespace tq::proto {

std::string format_device_id(std::string_view id) {
  // A cut inside a multi-byte character would split it: such a text stays as it is.
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(id[i]) & 0xc0) == 0x80; };
  if (id.size() != 9 || continuation(3) || continuation(6)) return std::string(id);
  std::string out;
  out.reserve(11);
  out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6));
  return out;
}

std::string device_id_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

namespace {

// The length of the Unicode White_Space character that `s` starts with, or 0.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
  if (s.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xa0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xe2 && b1 == 0x80 &&
        (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The length of the White_Space character that `s` ends with, or 0.
size_t trailing_space(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view normalize_session_kind(std::optional<std::string_view> kind) {
  if (!kind) return kSessionKindDesktop;
  std::string_view s = *kind;
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  if (s.size() != 5 && s.size() != 6) return kSessionKindDesktop;
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == kSessionKindFiles) return kSessionKindFiles;
  if (lower == kSessionKindTunnel) return kSessionKindTunnel;
  return kSessionKindDesktop;
}

}  // namespace tq::proto
