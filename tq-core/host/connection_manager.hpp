#pragma once
// The task that keeps a hosting computer reachable: one signaling connection at a time,
// registered, reconnected with a backoff, and every server message dispatched to the
// admission, to the sessions or to waiting ICE-server requests. It ends once the state's
// `running` is false.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "tq-core/host/host_state.hpp"

namespace tq::core {

inline constexpr uint64_t kMaxBackoffSeconds = 15;
inline constexpr auto kReconnectAfterClose = std::chrono::seconds(2);
inline constexpr auto kConnectedCheck = std::chrono::seconds(5);

// Runs on a strand of its own on the state's executor; nothing waits for it or cancels it.
boost::asio::awaitable<void> run_host_connection_manager(std::shared_ptr<HostState> state);

// Starts the manager as its own task on the state's executor.
webrtc::TaskHandle start_host_connection_manager(std::shared_ptr<HostState> state);

// The wait after a failed attempt that waited `backoff` seconds: doubled, at most 15.
uint64_t next_backoff(uint64_t backoff);

}  // namespace tq::core
