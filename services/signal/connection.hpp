#pragma once
// One WebSocket connection of the embedded server: `connection_task` reads frames and applies
// them to the hub; `connection_sender_task` alone writes frames, from the connection's outbox.
// Both run on the connection's strand (the socket's executor).

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "services/signal/hub.hpp"
#include "services/signal/upgraded_stream.hpp"

namespace tq::signal {

using WebSocket = boost::beast::websocket::stream<UpgradedStream>;

// Incoming messages longer than this end the connection.
inline constexpr size_t kMaxIncomingMessage = 524288;
// A connection whose outbox grows past either bound is closed: one stalled peer never holds
// the hub's memory.
inline constexpr tq::core::QueueLimits kOutboxLimits{1024, 8 * 1024 * 1024};

// Serves an accepted WebSocket until it ends; the socket's executor must be a strand.
boost::asio::awaitable<void> connection_task(std::shared_ptr<WebSocket> ws,
                                             std::shared_ptr<SignalHub> hub);

}  // namespace tq::signal
