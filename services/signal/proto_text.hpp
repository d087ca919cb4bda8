#pragma once
// Stand-ins for the wire protocol's text helpers until that library lands.

#include <optional>
#include <string>
#include <string_view>

#include "tq-core/signaling/text_util.hpp"

namespace tq::signal {

inline std::string device_id_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

inline std::string normalize_session_kind(const std::optional<std::string>& kind) {
  if (!kind) return "desktop";
  std::string k(tq::core::trim_unicode_space(*kind));
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k == "tunnel" || k == "files" ? k : "desktop";
}

}  // namespace tq::signal
