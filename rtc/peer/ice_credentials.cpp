/*
 * Parses the description's text, runs one lookup for each credential, and returns a pair only when
 * both lookups succeed.
 */
#include "rtc/peer/ice_credentials.hpp"

#include "rtc/sdp/sdp.hpp"

namespace rtc::peer {

namespace {

std::optional<std::string> find(const sdp::SessionDescription& sd, std::string_view key) {
  if (auto v = sd.value(key)) return v;
  // Activity is judged by the attribute alone; a section with port 0 but no a=inactive is still
  // searched in this pass.
  for (const auto& m : sd.media)
    if (!m.has("inactive"))
      if (auto v = m.value(key)) return v;
  for (const auto& m : sd.media)
    if (m.has("inactive"))
      if (auto v = m.value(key)) return v;
  return std::nullopt;
}

}  // namespace

std::optional<IceCredentials> ice_credentials(std::string_view sdp_text) {
  auto sd = sdp::parse_sdp(sdp_text);
  if (!sd) return std::nullopt;
  auto ufrag = find(*sd, "ice-ufrag");
  auto pwd = find(*sd, "ice-pwd");
  if (!ufrag || !pwd) return std::nullopt;
  return IceCredentials{std::move(*ufrag), std::move(*pwd)};
}

}  // namespace rtc::peer
