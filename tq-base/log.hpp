#pragma once
// Per-target loggers over spdlog. The filter comes from QUORVANE_LOG in the form
// "level,target=level,...": a directive applies to every target that starts with its name,
// the longest match winning. Never log a PIN, password, key, token, secret or credential;
// pass text that came from a peer through peer_text().

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tq::base {

// The logger of one target, such as "tq_core::session"; created on first use and cached.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Replaces the filter (tests, and the shell once it reads its settings); re-levels every logger.
void set_log_filter(std::string_view filter);

// Replaces the outputs of every logger, present and future (the desktop program's own
// line format and log file).
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);

// The level a target logs at under the current filter.
spdlog::level::level_enum log_level_for(std::string_view target);

// Escapes control characters and quotes, and cuts the text to `max_chars` bytes of input,
// marking the cut with "…". For text that came from a peer or a viewer.
std::string peer_text(std::string_view text, size_t max_chars = 120);

}  // namespace tq::base
