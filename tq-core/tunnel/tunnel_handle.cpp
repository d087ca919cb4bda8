/*
 * Copies a tunnel's state out for display and ends the tunnel by shutdown or by failure. Shutdown
 * and failure meet at the `state` lock and use `active` under it, so a failure that arrives after
 * a shutdown changes nothing. A failure only records the state and its text; listeners, signaling
 * and the peer connection are released by shutdown.
 */
#include "tq-core/tunnel/tunnel_handle.hpp"

#include <random>

#include "tq-base/log.hpp"
#include "tq-core/pake/pake.hpp"

namespace tq::core::tunnel {
namespace {

auto log() { return base::logger("tq_core::tunnel"); }

}  // namespace

std::string new_tunnel_session_id() {
  // One generator per thread, so callers on different threads need no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  return "tun-" + std::to_string(static_cast<std::uint32_t>(generator()));
}

TunnelInfo snapshot_tunnel(TunnelHandle& tunnel) {
  TunnelInfo info;
  info.session_id = tunnel.session_id;
  info.target_device_id = tunnel.config.target_device_id;
  info.target_name = tunnel.config.target_name;
  auto state = tunnel.state.lock();
  info.state = *state;
  info.forwards = tunnel.config.forwards;
  info.active_connections = tunnel.stats->active_connections.load();
  info.bytes_sent = tunnel.stats->bytes_sent.load();
  info.bytes_received = tunnel.stats->bytes_received.load();
  info.last_error = tunnel.last_error.get();
  return info;
}

void shutdown_tunnel(TunnelHandle& tunnel) {
  {
    auto state = tunnel.state.lock();
    tunnel.active.store(false);
    *state = TunnelState::disconnected;
  }
  // Swapping leaves the list empty and lets the aborts run outside its lock. A second shutdown
  // then finds no task, no signaling client and no peer.
  std::vector<TaskAbort> tasks;
  {
    auto list = tunnel.tasks.lock();
    tasks.swap(*list);
  }
  for (auto& abort : tasks) abort();
  std::shared_ptr<SignalingClient> signaling;
  {
    auto slot = tunnel.signaling.lock();
    signaling = std::move(*slot);
  }
  if (signaling) {
    // EndSession must be handed over before stop() ends the client.
    signaling->send(msg::EndSession{pake::device_id_digits(tunnel.config.target_device_id),
                                    std::string(kClosedByUser)});
    // Its keep-alive would otherwise hold the WebSocket open for ever.
    signaling->stop();
  }
  std::shared_ptr<TunnelPeer> peer;
  {
    auto slot = tunnel.peer_connection.lock();
    peer = std::move(*slot);
  }
  if (peer && tunnel.spawn_close) tunnel.spawn_close(std::move(peer));
}

void fail_tunnel(TunnelHandle& tunnel, const std::string& text) {
  {
    // A tunnel shut down stays disconnected: its watcher, not aborted yet, may see the
    // connection close that the shutdown started.
    auto state = tunnel.state.lock();
    if (!tunnel.active.load()) return;
    *state = TunnelState::failed;
  }
  log()->warn("Tunnel {}: {}", tunnel.session_id, base::peer_text(text));
  tunnel.last_error.set(text);
}

// An empty `failure` means that authentication succeeded.
void report_auth_outcome(TunnelHandle& tunnel, std::optional<std::string> failure) {
  auto sender = tunnel.setup_events.lock();
  if (*sender) (void)sender->push(AuthOutcome{std::move(failure)});
}

TunnelGuard::~TunnelGuard() {
  // fail_tunnel leaves `active` set, so a failed tunnel is still shut down here.
  if (handle_ && handle_->active.load()) shutdown_tunnel(*handle_);
}

}  // namespace tq::core::tunnel
