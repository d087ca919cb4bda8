#pragma once
// The signal hub: the meeting point of the embedded server. Hosts register under their
// device ids, viewers are paired with hosts, and messages are relayed within a pairing.
// One lock guards all maps; every operation does its map work and its (non-blocking) pushes
// under it and never waits. Operations that rate-limit take `now`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"
#include "tq-core/signaling/message_queue.hpp"

namespace tq::signal {

using SignalOutbox = tq::core::QueueSender;
using tq::core::SignalingMessage;

enum class ClientKind { Host, Viewer };

struct RateWindow {
  uint32_t count = 0;
  tq::base::TimePoint window_start{};
};

inline constexpr uint32_t kPromptLimit = 6;
inline constexpr uint32_t kAccountLimit = 10;
inline constexpr auto kRateWindow = std::chrono::seconds(60);

// A refused RegisterHost or ConnectToHost: the Error to send back.
struct Refusal {
  std::string code;
  std::string message;
};

class SignalHub {
 public:
  // `draw` gives the random number of a new viewer id (tests pass their own); rate windows
  // and the server's timers run on `clock`.
  explicit SignalHub(std::function<uint32_t()> draw = {},
                     tq::base::Clock& clock = tq::base::Clock::steady());
  tq::base::Clock& clock() const { return *clock_; }

  // On success the registered device id. `previous_id` is the connection's current client
  // id; when it names another entry of this connection, that entry is released first, as a
  // disconnect would release it.
  tq::Result<std::string, Refusal> register_host(const tq::core::msg::RegisterHost& payload,
                                                 const SignalOutbox& own,
                                                 const std::optional<std::string>& previous_id);
  // On success the new viewer id.
  tq::Result<std::string, Refusal> connect_to_host(const tq::core::msg::ConnectToHost& payload,
                                                   const SignalOutbox& own,
                                                   const std::optional<std::string>& previous_id,
                                                   tq::base::TimePoint now);
  void relay_message(const std::string& client_id, const SignalOutbox& own,
                     SignalingMessage message);
  // Removes the client's entries that still belong to `own` and tells its peers.
  void disconnect_client(const std::string& client_id, const SignalOutbox& own);

  size_t host_count() const;
  size_t viewer_count() const;

 private:
  struct HostRecord {
    std::string device_id;
    std::string device_key;
    SignalOutbox outbox;
    bool account_access = false;
  };
  struct ViewerLink {
    std::string host_id;
    SignalOutbox outbox;
  };
  struct ClientRole {
    ClientKind kind;
    SignalOutbox outbox;
  };

  void disconnect_locked(const std::string& client_id, const SignalOutbox& own);
  const SignalOutbox* hub_find_peer(const ClientRole* sender, const std::string& client_id,
                                    const std::string& target_id) const;
  bool rate_limit_exceeded(std::unordered_map<std::string, RateWindow>& limits,
                           const std::string& key, uint32_t limit, tq::base::TimePoint now);

  std::function<uint32_t()> draw_;
  tq::base::Clock* clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, HostRecord> hosts_;
  std::map<std::string, ViewerLink> viewers_;
  std::unordered_map<std::string, ClientRole> clients_;
  std::unordered_map<std::string, RateWindow> prompt_limits_;
  std::unordered_map<std::string, RateWindow> account_limits_;
};

// Whether two sending ends belong to one queue.
inline bool same_outbox(const SignalOutbox& a, const SignalOutbox& b) {
  return a.queue() == b.queue();
}

}  // namespace tq::signal
