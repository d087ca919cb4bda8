#pragma once
// The watchdog a session starts on every Disconnected report of its connection: 10 seconds
// later it ends the session with "Connection lost", unless the session is stopping or the
// connection reported Connected again since that Disconnected.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "tq-core/host/session_entry.hpp"
#include "tq-core/session/session_shared.hpp"

namespace tq::core {

// `generation`: the session's connection generation when the Disconnected came.
boost::asio::awaitable<void> connection_watchdog(std::shared_ptr<session::SessionShared> shared,
                                                 CommandSender commands, std::uint64_t generation);

}  // namespace tq::core
