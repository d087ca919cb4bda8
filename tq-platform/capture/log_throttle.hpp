#pragma once
// One log line per interval at most for a state that may change often (the pointer's), with
// the number of changes held back. Sans-IO: every call takes `now`.

#include <cstdint>
#include <optional>
#include <string>

#include "tq-base/clock.hpp"

namespace tq::platform {

struct LogThrottle {
  std::optional<std::string> pending;
  std::uint32_t changes = 0;
  std::optional<std::string> last_line;
  std::optional<base::TimePoint> last_at;
  base::Duration interval = std::chrono::seconds(5);
};
// A new state line; answers what to log now, if anything.
std::optional<std::string> throttle_new_line(LogThrottle& t, std::string line, base::TimePoint now);
// Whether a held-back line is due now.
std::optional<std::string> throttle_log_line(LogThrottle& t, base::TimePoint now);

}  // namespace tq::platform
