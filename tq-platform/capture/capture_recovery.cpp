/*
 * Keeps the retry bookkeeping of one pause in a PauseState: each failure schedules the next try,
 * and a success clears it all.
 */
#include "tq-platform/capture/capture_recovery.hpp"

#include <fmt/format.h>

namespace tq::platform {

std::chrono::milliseconds pause_delay(std::uint32_t tries) {
  if (tries <= 20) return std::chrono::milliseconds(250);
  // The waits alone add up to 5 s over tries 1 to 20 and 120 s over 21 to 80.
  if (tries <= 80) return std::chrono::milliseconds(2000);
  return std::chrono::milliseconds(5000);
}

std::optional<std::string> note_capture_pause(PauseState& s, const std::string& source,
                                              const std::string& reason, base::TimePoint now) {
  // Wrapping to 0 would bring back the 250 ms delay.
  if (s.tries != UINT32_MAX) ++s.tries;
  auto delay = pause_delay(s.tries);
  s.next_try = now + delay;
  // Set once per pause, so recovery reports its whole length.
  if (!s.first_failure) s.first_failure = now;
  s.reason = reason;
  if (s.tries <= 3 || s.tries % 20 == 0)
    return fmt::format("Capture of {} is paused: {}; trying again in {} ms", source, reason,
                       delay.count());
  return std::nullopt;
}

bool retry_due(const PauseState& s, base::TimePoint now) {
  return !s.next_try || now >= *s.next_try;
}

std::optional<std::string> recover_from_pause(PauseState& s, const std::string& source,
                                              base::TimePoint now) {
  std::optional<std::string> line;
  if (s.first_failure)
    line = fmt::format("Capture of {} works again after {:.1f} s ({} tries failed)", source,
                       std::chrono::duration<double>(now - *s.first_failure).count(), s.tries);
  // Only after the line is built, which reads the old state.
  s = PauseState{};
  return line;
}

}  // namespace tq::platform
