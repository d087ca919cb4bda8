#pragma once
// The relay limit of a session whose viewer has not proved its code yet: at most 6 such
// viewers within a minute get TURN servers; the others connect over STUN only.

#include <string>
#include <vector>

#include "tq-core/host/host_state.hpp"
#include "tq-core/webrtc_util/ice_helpers.hpp"

namespace tq::core {

// Asked before the ICE build, only when the choice holds a TURN server. On a refusal the
// choice and the configured list keep their STUN servers only. Returns whether the relay
// stays.
bool apply_relay_limit(HostState& state, const std::string& viewer_id, IceChoice& choice,
                       std::vector<IceServer>& configured);

}  // namespace tq::core
