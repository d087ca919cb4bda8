#pragma once
// The viewer end of a port tunnel: its own signaling connection, a session of kind "tunnel",
// the answer to the host's offer on a peer connection of its own, the key exchange, then one
// local listener per forward.

#include "tq-core/tunnel/tunnel_handle.hpp"

namespace tq::core::tunnel {

// Returns only once the whole set-up, listeners included, succeeded or failed; the error is
// the text the user sees.
files::Task<Result<std::shared_ptr<TunnelHandle>>> run_tunnel_client(TunnelClientConfig config);

}  // namespace tq::core::tunnel
