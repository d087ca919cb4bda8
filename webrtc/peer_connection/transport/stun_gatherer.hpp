#pragma once
// Host and server-reflexive candidates for the driver's UDP sockets. The gatherer owns no
// socket, timer or task: the driver moves its packets out (poll_transmit), its answers in
// (owns_packet, handle_read), tells it the time (poll_timeout, handle_timeout) and takes its
// events (gather_server_reflexive). Only gather() waits, on name resolution.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/peer/configuration.hpp"
#include "rtc/stun/message.hpp"
#include "webrtc/peer_connection/driver_addr.hpp"
#include "webrtc/peer_connection/transport/turn_relayer.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

inline constexpr Duration kStunRto = std::chrono::milliseconds(300);
inline constexpr uint32_t kStunMaxRetransmissions = 7;
inline constexpr uint16_t kStunDefaultPort = 3478;

// One Binding client per (local socket, STUN server). Its clock never moves back.
class StunClient {
 public:
  StunClient(FourTuple key, Instant clock) : key_(std::move(key)), clock_(clock) {}

  const FourTuple& key() const { return key_; }
  Instant clock() const { return clock_; }
  void advance_clock(Instant t) {
    if (t > clock_) clock_ = t;
  }

  // Records the transaction (attempt 0, deadline clock + 300 ms) and queues its datagram.
  void send_request(const rtc::stun::Message& request);
  // Sends a timed-out transaction again: attempt + 1, deadline clock + 300 ms × (attempt + 2).
  void retransmit(const rtc::stun::TransactionId& id, std::vector<uint8_t> request,
                  uint32_t attempts);

  rtc::Result<void> handle_timeout(Instant now);
  rtc::Result<void> handle_read(const rtc::TaggedPacket& packet);
  std::optional<Instant> poll_timeout() const;
  std::optional<rtc::TaggedPacket> poll_transmit();
  void close();
  bool closed() const { return closed_; }

  struct Finished {
    rtc::stun::TransactionId id;
    std::variant<rtc::stun::Message, rtc::Error> outcome;
    std::vector<uint8_t> request;  // for a retransmission
    uint32_t attempts = 0;
  };
  std::vector<Finished> take_finished();
  bool is_pending(const rtc::stun::TransactionId& id) const { return pending_.count(id) > 0; }

 private:
  struct Pending {
    std::vector<uint8_t> request;
    uint32_t attempts = 0;
    Instant deadline;
  };
  void queue(std::vector<uint8_t> bytes);

  FourTuple key_;
  Instant clock_;
  bool closed_ = false;
  std::map<rtc::stun::TransactionId, Pending> pending_;
  std::vector<Finished> finished_;
  std::deque<rtc::TaggedPacket> outgoing_;
};

struct StunCandidate {
  rtc::ice::RTCIceCandidateInit init;
};
struct StunComplete {};
using StunGathererEvent = std::variant<StunCandidate, StunComplete>;

class StunGatherer {
 public:
  StunGatherer() = default;
  StunGatherer(std::vector<rtc::SocketAddress> local_addrs,
               std::vector<rtc::RTCIceServer> ice_servers, rtc::RTCIceTransportPolicy policy,
               std::shared_ptr<Runtime> runtime);

  GatherState state() const { return state_; }
  void reset(std::vector<rtc::RTCIceServer> ice_servers, rtc::RTCIceTransportPolicy policy);
  // The STUN half of a gathering start; the error is that of the host candidates.
  Task<rtc::Result<void>> gather();
  rtc::Result<void> gather_host_candidates();
  std::optional<StunGathererEvent> gather_server_reflexive();

  std::optional<rtc::TaggedPacket> poll_transmit();
  void handle_write_failure(const FourTuple& key);
  bool owns_packet(const rtc::TaggedPacket& packet) const;
  rtc::Result<void> handle_read(const rtc::TaggedPacket& packet);
  std::optional<Instant> poll_timeout() const;
  rtc::Result<void> handle_timeout(Instant now);

  size_t client_count() const { return clients_.size(); }
  const std::vector<rtc::SocketAddress>& local_addrs() const { return local_addrs_; }

 private:
  void remove_client(const FourTuple& key);
  void complete_if_empty();

  std::vector<rtc::SocketAddress> local_addrs_;
  std::vector<rtc::RTCIceServer> ice_servers_;
  std::deque<rtc::TaggedPacket> outgoing_;
  std::deque<StunGathererEvent> events_;
  std::shared_ptr<Runtime> runtime_;
  std::map<FourTuple, StunClient> clients_;
  rtc::RTCIceTransportPolicy policy_ = rtc::RTCIceTransportPolicy::kUnspecified;
  GatherState state_ = GatherState::New;
};

// The address text of a "stun:" URL, ":3478" appended when it names no port; nothing for any
// other scheme.
std::optional<std::string> stun_server_text(std::string_view url);

}  // namespace webrtc
