#pragma once
// The host end of a tunnel: every data channel the viewer opens is routed here; a "tcp:"
// channel of a proven "tunnel" session with the tunneling right is connected to its
// destination, unless that destination is one the host never connects to.

#include <functional>
#include <memory>
#include <string>

#include "tq-core/tunnel/tunnel_channel.hpp"

namespace tq::core::tunnel {

inline constexpr std::chrono::seconds kConnectDeadline{10};

// What routing reads of the viewer's session.
struct TunnelGate {
  std::string viewer_id;
  std::function<bool()> authenticated;
  bool is_tunnel = false;           // the session kind is "tunnel"
  std::function<bool()> tunneling;  // read under the permissions lock
  std::shared_ptr<TunnelStats> counters;
};

// One task per channel the viewer opens; detached; logs under tq_core::session.
Task<void> route_viewer_channel(std::shared_ptr<Channel> channel, TunnelGate gate,
                                base::Clock& clock = base::Clock::steady());

// Serves one tunnel request; every failure is logged and closes the channel.
Task<void> handle_tunnel_channel(std::shared_ptr<Channel> channel, std::string label,
                                 std::shared_ptr<TunnelStats> counters,
                                 base::Clock& clock = base::Clock::steady());

}  // namespace tq::core::tunnel
