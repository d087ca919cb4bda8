/*
 * Holds back the newest state line and lets it out once the interval since the last logged line
 * has passed; older held lines are overwritten and only counted.
 */
#include "tq-platform/capture/log_throttle.hpp"

#include <fmt/format.h>

namespace tq::platform {

std::optional<std::string> throttle_log_line(LogThrottle& t, base::TimePoint now) {
  if (t.last_at && now - *t.last_at < t.interval) return std::nullopt;
  if (!t.pending) return std::nullopt;
  std::string line = std::move(*t.pending);
  t.pending.reset();
  std::uint32_t count = t.changes;
  t.changes = 0;
  // A state that went from A to B and back to A within the interval logs nothing.
  if (t.last_line && *t.last_line == line) return std::nullopt;
  std::string text =
      count < 2 ? line : fmt::format("{} ({} changes since the last line)", line, count);
  t.last_line = std::move(line);
  t.last_at = now;
  return text;
}

std::optional<std::string> throttle_new_line(LogThrottle& t, std::string line,
                                             base::TimePoint now) {
  t.pending = std::move(line);
  if (t.changes != UINT32_MAX) ++t.changes;
  return throttle_log_line(t, now);
}

}  // namespace tq::platform
