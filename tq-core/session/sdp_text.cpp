/*
 * Scans session descriptions line by line without building a parsed form. The fingerprint reader
 * trims each line before matching, whereas the attribute filter tests a shortened view but copies
 * the untouched segment, which preserves the line endings.
 */
#include "tq-core/session/sdp_text.hpp"

#include <cstdint>
#include <vector>

#include "tq-base/text.hpp"
#include "tq-core/pake/unicode_text.hpp"

namespace tq::core::session {
namespace {

constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";

constexpr std::string_view kTransportPrefixes[] = {
    "a=ice-ufrag:", "a=ice-pwd:",   "a=ice-options:",     "a=fingerprint:",
    "a=setup:",     "a=candidate:", "a=end-of-candidates"};

// An optional "+" and one or more digits whose value fits 32 bits and is 0.
bool reads_as_zero(std::string_view field) {
  if (!field.empty() && field[0] == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing on long input. "000" and
    // "+0" read as zero; "+" alone and "4294967296" do not.
    if (value > UINT32_MAX) return false;
  }
  return value == 0;
}

// The line must begin with "m=", as substr(2) relies on it. In "m=video 0 UDP/TLS/RTP/SAVPF 96"
// the second field, 0, is the port.
bool rejected_media_line(std::string_view line) {
  const std::vector<std::string_view> fields = split_white_space(line.substr(2));
  return fields.size() >= 2 && reads_as_zero(fields[1]);
}

}  // namespace

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
  size_t pos = 0;
  while (pos < sdp.size()) {
    const size_t lf = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, lf == std::string_view::npos ? sdp.npos : lf - pos);
    pos = lf == std::string_view::npos ? sdp.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_white_space(line);
    if (!line.starts_with(kFingerprintPrefix)) continue;
    const std::vector<std::string_view> fields =
        split_white_space(line.substr(kFingerprintPrefix.size()));
    // The first matching line settles the result, so a later fingerprint is not tried.
    // "a=fingerprint:sha-256 ab:0C" gives "AB0C", without the hash name.
    if (fields.size() < 2) return std::nullopt;
    std::string out;
    for (char c : fields[1]) {
      if (c == ':') continue;
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
  }
  return std::nullopt;
}

std::string strip_rejected_media_attributes(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  // False until the first media line, so session-level transport attributes are kept.
  bool rejected = false;
  size_t pos = 0;
  while (pos < sdp.size()) {
    const size_t lf = sdp.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? sdp.size() : lf + 1;
    const std::string_view segment = sdp.substr(pos, end - pos);
    pos = end;
    std::string_view test = segment;
    while (!test.empty() && (test.back() == '\r' || test.back() == '\n')) test.remove_suffix(1);
    bool drop = false;
    if (test.starts_with("m=")) {
      // Each media line decides anew for the lines after it and is itself kept, so the number and
      // order of sections do not change.
      rejected = rejected_media_line(test);
    } else if (rejected && !test.empty()) {
      for (std::string_view prefix : kTransportPrefixes)
        if (test.starts_with(prefix)) drop = true;
    }
    if (!drop) out.append(segment);
  }
  return out;
}

}  // namespace tq::core::session
