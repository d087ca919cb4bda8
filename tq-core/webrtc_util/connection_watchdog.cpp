/*
 * Sleeps for kWatchdogDelay on the session's clock, then pushes an End command if
 * watchdog_ends_session says so. The stop flag and the current generation are read only after the
 * sleep, so a reconnect or stop during the wait counts.
 */
#include "tq-core/webrtc_util/connection_watchdog.hpp"

#include "tq-core/session/session_loop.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core {

boost::asio::awaitable<void> connection_watchdog(std::shared_ptr<session::SessionShared> shared,
                                                 CommandSender commands, std::uint64_t generation) {
  co_await webrtc::sleep_until(*shared->clock, shared->clock->now() + session::kWatchdogDelay);
  if (session::watchdog_ends_session(shared->stop_requested.load(), generation,
                                     shared->connection_generation.load()))
    commands.push(command::End{std::string(session::kConnectionLost)});
}

}  // namespace tq::core
