#pragma once
// The viewer's task on every channel the host opens on a tunnel: on "control" it proves the
// code (the host proves itself first), then watches for the host's end of the session.

#include "tq-core/tunnel/tunnel_handle.hpp"

namespace tq::core::tunnel {

// Records the channel in the handle and starts its control task on the current executor.
files::Task<void> spawn_tunnel_control(std::shared_ptr<TunnelHandle> tunnel,
                                       std::shared_ptr<files::Channel> channel);
files::Task<void> run_tunnel_control(std::shared_ptr<TunnelHandle> tunnel,
                                     std::shared_ptr<files::Channel> channel);

}  // namespace tq::core::tunnel
