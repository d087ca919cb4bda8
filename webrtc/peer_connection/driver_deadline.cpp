/*
 * Picks the moment a driver turn must wake for and decides between sleeping and handling the
 * timeout now, using the caller's last_direct to space direct handling.
 */
#include "webrtc/peer_connection/driver_deadline.hpp"

namespace webrtc {

Instant earliest_deadline(Instant now, std::optional<Instant> core, std::optional<Instant> stun,
                          std::optional<Instant> turn) {
  std::optional<Instant> best;
  for (auto d : {core, stun, turn})
    if (d && (!best || *d < *best)) best = d;
  return best ? *best : now + kIdleSleep;
}

DeadlineDecision decide_deadline(Instant deadline, Instant now,
                                 std::optional<Instant>& last_direct) {
  if (deadline > now) {
    last_direct.reset();
    return {false, deadline - now};
  }
  if (!last_direct || now - *last_direct >= kMinDirectTimeoutGap) {
    last_direct = now;
    return {true, {}};
  }
  // A clock that went back counts as no time elapsed.
  Duration elapsed = now > *last_direct ? now - *last_direct : Duration::zero();
  // After a direct run at 0 ms, a deadline due at 0.3 ms sleeps 0.7 ms; clearing the stamp lets
  // the next due call run at once.
  last_direct.reset();
  return {false, kMinDirectTimeoutGap - elapsed};
}

}  // namespace webrtc
