#pragma once
// The viewer's tasks after set-up: one listener per forward, each accepted connection on a
// "tcp:" data channel of its own, and the watcher that follows the host's end of the session
// and the connection's losses.

#include <boost/asio/ip/tcp.hpp>

#include "tq-base/clock.hpp"
#include "tq-core/tunnel/tunnel_handle.hpp"

namespace tq::core::tunnel {

// A Disconnected connection that is not back to Connected within this time is lost.
inline constexpr std::chrono::seconds kReconnectGrace{10};

files::Task<void> accept_tunnel_connections(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> listener, std::string remote_host,
    std::uint16_t remote_port, std::shared_ptr<TunnelHandle> tunnel,
    std::shared_ptr<TunnelPeer> peer);

// The abort of a listener task: closes its listener on the listener's own executor.
TaskAbort listener_abort(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);

files::Task<void> watch_tunnel_session(std::shared_ptr<SetupQueue> events,
                                       std::shared_ptr<TunnelHandle> tunnel,
                                       std::shared_ptr<TunnelPeer> peer,
                                       base::Clock& clock = base::Clock::steady());

}  // namespace tq::core::tunnel
