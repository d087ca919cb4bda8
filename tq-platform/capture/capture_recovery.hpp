#pragma once
// A capture whose source fails pauses with a reason and retries on a schedule that slows
// down the longer the pause lasts. Sans-IO: every call takes `now`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tq-base/clock.hpp"

namespace tq::platform {

struct PauseState {
  std::optional<std::string> reason;
  std::optional<base::TimePoint> next_try;  // none: at once
  std::optional<base::TimePoint> first_failure;
  std::uint32_t tries = 0;  // saturating
};

// The delay before the next try after `tries` failures: 250 ms, 2 s from try 21, 5 s from 81.
std::chrono::milliseconds pause_delay(std::uint32_t tries);

// Records one failure; answers the warning to log, if this try is one that is logged
// (tries 1 to 3 and every 20th).
std::optional<std::string> note_capture_pause(PauseState& state, const std::string& source,
                                              const std::string& reason, base::TimePoint now);

// Whether the loop may try to open the source again.
bool retry_due(const PauseState& state, base::TimePoint now);

// The source opened again: resets the state; answers the INFO line when a pause had begun.
std::optional<std::string> recover_from_pause(PauseState& state, const std::string& source,
                                              base::TimePoint now);

}  // namespace tq::platform
