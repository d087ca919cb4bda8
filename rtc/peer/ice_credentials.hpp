#pragma once
// The ICE user fragment and password a description announces, found as a restart check needs
// them: the session level first, then the first active media section that carries one, then
// the first inactive one. The fragment and the password are looked up independently.

#include <optional>
#include <string>
#include <string_view>

namespace rtc::peer {

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const IceCredentials&) const = default;
};

// Nothing when the text does not parse or lacks either value.
std::optional<IceCredentials> ice_credentials(std::string_view sdp_text);

}  // namespace rtc::peer
