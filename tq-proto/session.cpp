/*
 * Splits a nine-byte ID into groups for display, reduces typed text to digits, and maps loose
 * session-kind text to fixed constants. No state is shared.
 */
#include "tq-proto/session.hpp"

#include "tq-base/text.hpp"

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

std::string_view normalize_session_kind(std::optional<std::string_view> kind) {
  if (!kind) return kSessionKindDesktop;
  const std::string_view s = tq::base::trim_white_space(*kind);
  // "files" has 5 bytes and "tunnel" 6, so other lengths leave before the lower-cased copy is
  // made.
  if (s.size() != 5 && s.size() != 6) return kSessionKindDesktop;
  const std::string lower = tq::base::ascii_lower(s);
  // Each return hands out a constant, since a view of `lower` would dangle.
  if (lower == kSessionKindFiles) return kSessionKindFiles;
  if (lower == kSessionKindTunnel) return kSessionKindTunnel;
  return kSessionKindDesktop;
}

}  // namespace tq::proto
