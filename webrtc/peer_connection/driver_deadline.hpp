#pragma once
// The deadline step of a driver turn: one sleep for the earliest deadline of the core, the
// STUN gatherer and the relay manager, or a due deadline handled at once, at most once a
// millisecond so that a deadline that stays due cannot spin the thread.

#include <optional>

#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

inline constexpr Duration kIdleSleep = std::chrono::seconds(86400);
inline constexpr Duration kMinDirectTimeoutGap = std::chrono::milliseconds(1);

struct DeadlineDecision {
  bool handle_now = false;  // call handle_timeout at once, without waiting
  Duration sleep{};         // otherwise the turn's timer sleeps this long
};

// The earliest present deadline, or now plus a day.
Instant earliest_deadline(Instant now, std::optional<Instant> core, std::optional<Instant> stun,
                          std::optional<Instant> turn);

// `last_direct` is the loop's last_direct_timeout, updated here.
DeadlineDecision decide_deadline(Instant deadline, Instant now,
                                 std::optional<Instant>& last_direct);

}  // namespace webrtc
