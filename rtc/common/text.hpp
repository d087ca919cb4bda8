#pragma once
// Small strict helpers for the stack's text formats (SDP, candidate lines).

#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace rtc::text {

// Fields between separators; runs of separators give no empty fields.
inline std::vector<std::string_view> split(std::string_view text, char sep = ' ') {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(sep, i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Decimal digits only (no sign, no space), within T's range.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  static_assert(std::is_unsigned_v<T>);
  if (text.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace rtc::text
