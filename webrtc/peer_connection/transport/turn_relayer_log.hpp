#pragma once
// The loggers of the relay manager's modules.

#include <spdlog/spdlog.h>

namespace webrtc {
spdlog::logger& turn_relayer_log();
spdlog::logger& turn_lifecycle_log();
spdlog::logger& turn_tcp_log();
}  // namespace webrtc
