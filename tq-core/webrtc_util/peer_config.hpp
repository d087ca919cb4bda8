#pragma once
// What a host connection is configured with: the STUN-only reduction of an ICE list for a
// viewer over the relay limit, the conversion of our ICE records into the stack's, and the
// one video codec every host connection offers (H.264 Constrained Baseline 3.1, packetization
// mode 1, payload type 102).

#include <vector>

#include "rtc/media/media_engine.hpp"
#include "rtc/peer/configuration.hpp"
#include "tq-core/signaling/ice_server.hpp"

namespace tq::core {

// Servers without a user name and a credential (present counts, even empty), each with its
// URLs other than "turn" and "turns"; servers left without a URL go.
std::vector<IceServer> stun_only_servers(const std::vector<IceServer>& servers);

// One record per server with a URL: URLs as they are, a missing user name or credential empty.
std::vector<rtc::RTCIceServer> to_rtc_ice_servers(const std::vector<IceServer>& servers);

inline constexpr const char* kH264Fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

// The host's H.264 codec record, made anew on each call.
rtc::media::RTCRtpCodecParameters rtc_config_defaults();

}  // namespace tq::core
