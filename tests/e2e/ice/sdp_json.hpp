#pragma once
// The "sdp" member of the one-line JSON objects the peer scripts print, unescaped.

#include <string>

namespace rtc::test {

inline std::string sdp_from_json(const std::string& json) {
  auto key = json.find("\"sdp\":");
  if (key == std::string::npos) return "";
  auto start = json.find('"', key + 6);
  if (start == std::string::npos) return "";
  std::string out;
  for (size_t i = start + 1; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    char e = json[++i];
    out += e == 'r' ? '\r' : e == 'n' ? '\n' : e == 't' ? '\t' : e;
  }
  return out;
}

}  // namespace rtc::test
