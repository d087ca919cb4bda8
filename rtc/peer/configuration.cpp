/*
 * Parses each ICE server URL together with that server's username and credential, discarding the
 * result; an empty list passes.
 */
#include "rtc/peer/configuration.hpp"

#include "rtc/ice/url.hpp"

namespace rtc {

Result<void> validate_ice_servers(const std::vector<RTCIceServer>& servers) {
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto parsed = ice::parse_url(url, server.username, server.credential);
      if (!parsed) return tq::Unexpected<Error>(parsed.error());
    }
  }
  return {};
}

}  // namespace rtc
