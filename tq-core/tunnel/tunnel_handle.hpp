#pragma once
// One viewer-side tunnel: its configuration, the shared handle that the shell's tunnel map,
// the watcher, the listeners and the control tasks hold, the set-up event channel, and the
// operations that report on it (snapshot), stop it (shutdown) and mark it failed.
//
// Each mutex of the handle guards its one field and is held only to copy, replace or take
// it; only snapshot_tunnel holds two (`state`, then `last_error`).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tq-core/async/locked.hpp"
#include "tq-core/files/channel.hpp"
#include "tq-core/signaling/ice_server.hpp"
#include "tq-core/signaling/signaling_client.hpp"
#include "tq-core/signaling/signaling_message.hpp"
#include "tq-core/tunnel/tunnel_types.hpp"
#include "webrtc/runtime/message_queue.hpp"

namespace tq::core::tunnel {

struct TunnelClientConfig {
  std::string signal_url;
  std::string target_device_id;
  std::string target_name;
  std::string password;
  std::string caller_name;
  std::vector<TunnelForward> forwards;
  std::vector<IceServer> ice_servers;
  std::optional<std::string> auth_kind;
  std::optional<std::string> account_secret;
  std::optional<std::string> account_token;
};

// The peer-connection states, in order.
enum class PeerState : std::uint8_t {
  Unspecified,
  New,
  Connecting,
  Connected,
  Disconnected,
  Failed,
  Closed
};

// What the tunnel does with its peer connection once built.
class TunnelPeer {
 public:
  virtual ~TunnelPeer() = default;
  virtual files::Task<Result<std::shared_ptr<files::Channel>>> create_data_channel(
      std::string label) = 0;
  virtual files::Task<Result<void>> add_ice_candidate(msg::IceCandidate candidate) = 0;
  virtual files::Task<void> close() = 0;
};

struct AuthOutcome {
  std::optional<std::string> failure;
};
struct SignalEvent {
  SignalingMessage message;
};
struct ConnectionStateEvent {
  PeerState state;
};
struct DataChannelEvent {
  std::shared_ptr<files::Channel> channel;
};
// The tunnel's signaling connection ended.
struct SignalingClosed {};
using TunnelSetupEvent =
    std::variant<AuthOutcome, SignalEvent, ConnectionStateEvent, DataChannelEvent, SignalingClosed>;
using SetupQueue = webrtc::MessageQueue<TunnelSetupEvent>;
using SetupSender = webrtc::QueueSender<TunnelSetupEvent>;

// Stops one listener task.
using TaskAbort = std::function<void()>;

struct TunnelHandle {
  TunnelHandle(TunnelClientConfig c, std::string id, std::string kind)
      : config(std::move(c)), session_id(std::move(id)), current_auth_kind(std::move(kind)) {}

  const TunnelClientConfig config;
  const std::string session_id;
  const std::shared_ptr<TunnelStats> stats = std::make_shared<TunnelStats>();
  async::Locked<std::optional<std::string>> last_error;
  async::Locked<std::shared_ptr<TunnelPeer>> peer_connection;
  async::Locked<std::shared_ptr<SignalingClient>> signaling;
  async::Locked<std::vector<TaskAbort>> tasks;
  async::Locked<std::vector<std::shared_ptr<files::Channel>>> channels;
  async::Locked<std::string> current_auth_kind;
  async::Locked<std::string> remote_fingerprint;
  async::Locked<std::string> local_fingerprint;
  async::Locked<SetupSender> setup_events;
  async::Locked<TunnelState> state{TunnelState::connecting};
  std::atomic<bool> active{true};
  // Starts the peer connection's close without waiting for it.
  std::function<void(std::shared_ptr<TunnelPeer>)> spawn_close;
};

inline constexpr std::string_view kClosedByUser = "Tunnel closed by user";
inline constexpr std::string_view kPeerLost = "Peer connection lost";
inline constexpr std::string_view kAccountRefused =
    "This computer is signed in to another account, or its owner turned off account access";

// "tun-" and a random unsigned 32-bit number.
std::string new_tunnel_session_id();

TunnelInfo snapshot_tunnel(TunnelHandle& tunnel);
// Clears `active`, marks the tunnel disconnected, stops its listeners, sends EndSession
// "Tunnel closed by user", stops its signaling connection and starts closing its peer
// connection. Never waits.
void shutdown_tunnel(TunnelHandle& tunnel);
// WARN "Tunnel {}: {}", state failed, last_error; nothing once the tunnel is no longer active.
void fail_tunnel(TunnelHandle& tunnel, const std::string& text);
// Sends AuthOutcome to the set-up loop when it still listens; never waits.
void report_auth_outcome(TunnelHandle& tunnel, std::optional<std::string> failure);

// What the shell's tunnel map holds: stops the tunnel once, when the last reference goes and
// the tunnel is still active.
class TunnelGuard {
 public:
  explicit TunnelGuard(std::shared_ptr<TunnelHandle> handle) : handle_(std::move(handle)) {}
  TunnelGuard(const TunnelGuard&) = delete;
  TunnelGuard& operator=(const TunnelGuard&) = delete;
  ~TunnelGuard();
  const std::shared_ptr<TunnelHandle>& handle() const { return handle_; }

 private:
  std::shared_ptr<TunnelHandle> handle_;
};

}  // namespace tq::core::tunnel
