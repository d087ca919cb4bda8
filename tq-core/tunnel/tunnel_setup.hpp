#pragma once
// The viewer's set-up loop: it reacts to the host's answers on signaling, the key exchange's
// outcome and the peer connection's events until the connection is up, the host's control
// channel is open and the code is proven, or fails with the text the user sees.

#include "tq-base/clock.hpp"
#include "tq-core/tunnel/tunnel_handle.hpp"

namespace tq::core::tunnel {

inline constexpr std::chrono::seconds kSetupDeadline{45};

// The loop's reactions to the host's offer and candidates (built on the peer connection).
class SetupPeerOps {
 public:
  virtual ~SetupPeerOps() = default;
  // Builds the connection on the first offer and answers every offer; a set-up error text.
  virtual files::Task<std::optional<std::string>> handle_offer(msg::Offer offer) = 0;
  // Applies the candidate, or queues it until the offer is in.
  virtual files::Task<void> handle_remote_candidate(msg::IceCandidate candidate) = 0;
  virtual bool has_peer() const = 0;
};

struct SetupFlags {
  bool host_accepted = false;
  bool connected = false;
  bool control_opened = false;
  bool authenticated = false;
};

struct SetupContext {
  std::shared_ptr<TunnelHandle> tunnel;
  std::string digits;  // the host's device ID digits
  std::shared_ptr<SignalingClient> signaling;
  std::shared_ptr<SetupQueue> events;
  std::shared_ptr<SetupPeerOps> peer;
  base::TimePoint deadline;
  base::Clock* clock = &base::Clock::steady();
  SetupFlags flags;
};

// ConnectToHost with the handle's current kind.
msg::ConnectToHost connect_request(TunnelHandle& tunnel, const std::string& digits);

// Ends with success, or the set-up error text.
files::Task<Result<void>> tunnel_client_connect(std::shared_ptr<SetupContext> ctx);

}  // namespace tq::core::tunnel
