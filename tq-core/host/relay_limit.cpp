/*
 * Decides whether a session's ICE choice keeps its TURN servers. A choice without TURN passes
 * before the per-minute count is asked, so it uses up no relay admission; a refused one is cut to
 * STUN.
 */
#include "tq-core/host/relay_limit.hpp"

#include "tq-base/log.hpp"
#include "tq-core/host/admission.hpp"
#include "tq-core/ice_fetch/ice_choice.hpp"

namespace tq::core {

bool apply_relay_limit(HostState& state, const std::string& viewer_id, IceChoice& choice,
                       std::vector<IceServer>& configured) {
  if (!choice.has_turn) return true;
  if (admit_within_minute(state, viewer_id)) return true;
  reduce_to_stun(choice, configured);
  tq::base::logger("tq_core::session")
      ->warn("ICE for {}: more than {} unproven sessions used the relay within a minute; STUN only",
             "session " + viewer_id, kRelayAdmissionsPerWindow);
  return false;
}

}  // namespace tq::core
