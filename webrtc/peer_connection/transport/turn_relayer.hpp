#pragma once
// The TURN relay manager of one connection, owned by the driver task (no locks). It keeps one
// TURN client per (local address, server address) pair and around them what ICE needs: relay
// candidates, relayed packets for the agent, the clients' packets to send, permissions asked
// for, packets waiting for a permission, releases under way and relayed addresses that are
// gone. Time is read from the runtime's clock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/common/net.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/ice/url.hpp"
#include "rtc/peer/configuration.hpp"
#include "tq-base/result.hpp"
#include "turn-client/client.hpp"
#include "webrtc/peer_connection/driver_addr.hpp"

namespace webrtc {

// The STUN gatherer's gathering states.
enum class GatherState : uint8_t { New, Gathering, Complete };

// Transport kinds of allocations and connect requests.
enum class TurnTransport : uint8_t { Udp = 0, Tcp = 1, Tls = 2 };
std::string_view to_string(TurnTransport t);  // "udp", "tcp", "tls"

// One TURN-over-TCP allocation to be made.
struct TurnConnectRequest {
  std::string url;
  std::string username;
  std::string credential;
  std::string server;  // "host:port", an IPv6 host in brackets
  TurnTransport transport = TurnTransport::Tcp;
  uint8_t reconnects = 0;
};

// A connect to start: the request's server text, its id and transport.
struct TurnConnectJob {
  std::string server;
  uint64_t id = 0;
  TurnTransport transport = TurnTransport::Tcp;
};

struct TurnDemuxResult {
  enum class Kind : uint8_t { NotTurn, Active, Releasing };
  Kind kind = Kind::NotTurn;
  FourTuple key;
};

// One relay-candidate result of handle_event: the end of relay gathering, or a candidate.
struct RelayGatheringEnd {};
struct LocalRelayCandidate {
  rtc::ice::Candidate candidate;
};
using RelayEvent = std::variant<RelayGatheringEnd, LocalRelayCandidate>;

// Keyed by (local address, server address); the same pair names an allocation's TURN stream.
using AllocationKey = FourTuple;

struct Allocation {
  turn::TurnClient client;
  std::string server_url;
  rtc::SocketAddress local_address;
  std::optional<rtc::SocketAddress> relayed_address;
  std::optional<turn::TransactionId> allocate_id;
  bool settled = false;
  TurnTransport transport = TurnTransport::Udp;
};

struct Release {
  Allocation allocation;
  Instant deadline{};
  rtc::SocketAddress relayed_address;
};

struct GoneRelay {
  uint64_t dropped = 0;
  bool released = false;
};

using RelayPair = std::pair<rtc::SocketAddress, rtc::SocketAddress>;  // (relayed, peer)

inline constexpr size_t kMaxBufferedPerPair = 64;
inline constexpr Duration kTcpHoldBack = std::chrono::seconds(1);
inline constexpr Duration kReleaseWait = std::chrono::seconds(2);

class TurnRelayer {
 public:
  enum class GatheringState : uint8_t { Idle = 1, Gathering = 2, Finished = 3 };

  TurnRelayer() = default;
  TurnRelayer(std::vector<rtc::SocketAddress> local_addresses,
              std::vector<rtc::RTCIceServer> ice_servers, rtc::RTCIceTransportPolicy policy,
              std::optional<Duration> refresh_interval, std::shared_ptr<Runtime> runtime);
  TurnRelayer(TurnRelayer&&) = default;
  TurnRelayer& operator=(TurnRelayer&&) = default;

  GatheringState relay_gathering_state() const { return relay_gathering_state_; }

  // The TURN part of gathering: UDP allocations for every local address and TURN server,
  // TURN-over-TCP entries held back or queued. The error is the first that ended the pass.
  Task<tq::Result<void>> start_allocations();
  // One pass over the clients' events; answers the next relay candidate or the end marker.
  std::optional<RelayEvent> handle_event();
  void rotate_credentials(std::vector<rtc::RTCIceServer> ice_servers,
                          rtc::RTCIceTransportPolicy policy);

  // The next packet a TURN client wants sent; protocol TCP means the allocation's TURN stream.
  std::optional<rtc::TaggedPacket> next_transmit();
  std::optional<Instant> poll_timeout() const;
  tq::Result<void> handle_timeout(Instant now);

  // Inbound: which client a received packet is for, and handing it over.
  TurnDemuxResult demux_inbound(const rtc::TaggedPacket& packet) const;
  tq::Result<void> handle_inbound(rtc::TaggedPacket packet);
  // Packets relayed to this end, for ICE, as received on their relayed address.
  std::optional<rtc::TaggedPacket> poll_relayed();

  // Outbound.
  bool is_relay_address(const rtc::SocketAddress& local) const {
    return relay_owners_.count(local) > 0;
  }
  bool has_relay_addresses() const { return !relay_owners_.empty(); }
  tq::Result<void> send_via_relay(rtc::TaggedPacket packet);
  bool drop_for_gone_relay(const rtc::SocketAddress& local);

  // The socket or stream under an allocation failed; ends gathering when that was the last.
  void note_transport_failure(const FourTuple& key);
  void note_stream_closed(const FourTuple& key) { note_transport_failure(key); }
  void on_transport_lost(const AllocationKey& key);

  // TURN over TCP.
  void queue_tcp_connect(TurnConnectRequest request);
  std::vector<TurnConnectJob> take_tcp_connects();
  const std::map<uint64_t, TurnConnectRequest>& tcp_connects() const { return tcp_connects_; }
  // A connect task's result: the stream's addresses or its error. Answers the pair when a TURN
  // client now runs on the stream.
  std::optional<FourTuple> start_turn_client(uint64_t id, tq::Result<FourTuple> stream);
  void start_due_allocations(Instant now);
  void decide_tcp_fallback(Instant now);
  // TURN streams of released or lost allocations, for the driver to close.
  std::vector<FourTuple> take_streams_to_close() { return std::exchange(streams_to_close_, {}); }

  // Release (turn_lifecycle.cpp).
  void send_release(const AllocationKey& key, Instant now);
  void release_all();
  void abandon_releases();
  bool has_allocations_or_releases() const { return !allocations_.empty() || !releases_.empty(); }
  // Counts the driver's hand-overs of its relay manager at its end or a rebind (tests).
  void close() { close_count().fetch_add(1); }
  static std::atomic<uint64_t>& close_count();

  // Read access for the driver and tests.
  const std::map<AllocationKey, Allocation>& allocations() const { return allocations_; }
  std::map<AllocationKey, Allocation>& allocations_mut() { return allocations_; }
  const std::map<AllocationKey, Release>& releases() const { return releases_; }
  const std::map<rtc::SocketAddress, GoneRelay>& gone_relays() const { return gone_relays_; }
  const std::map<RelayPair, std::deque<rtc::TaggedPacket>>& buffered_packets() const {
    return buffered_packets_;
  }
  const std::vector<TurnConnectRequest>& held_back_tcp() const { return held_back_tcp_; }
  std::optional<Instant> tcp_hold_back_deadline() const { return tcp_hold_back_deadline_; }
  const std::vector<rtc::RTCIceServer>& ice_servers() const { return ice_servers_; }
  Instant now() const;

 private:
  friend struct TurnLifecycle;
  tq::Result<void> start_udp_allocation(const rtc::ice::Url& url, const rtc::RTCIceServer& server,
                                        const std::vector<rtc::SocketAddress>& resolved,
                                        const std::string& url_text);
  void check_end_of_gathering();
  std::optional<FourTuple> owner_key(const rtc::SocketAddress& relayed) const;
  void forget_relay(const rtc::SocketAddress& relayed);
  bool mark_relay_gone(const rtc::SocketAddress& relayed, bool released);
  void handle_allocation_events(const AllocationKey& key);
  void settle_releases(Instant now, std::vector<AllocationKey>* settled);
  void queue_stream_close(const AllocationKey& key, TurnTransport transport);
  std::optional<rtc::ice::Candidate> build_candidate(const Allocation& a, std::string* error) const;

  std::vector<rtc::SocketAddress> local_addresses_;
  std::vector<rtc::RTCIceServer> ice_servers_;
  std::deque<rtc::TaggedPacket> outgoing_;
  std::deque<rtc::TaggedPacket> inbound_;
  std::deque<RelayEvent> relay_candidates_;
  std::vector<TurnConnectJob> tcp_connects_to_spawn_;
  std::vector<AllocationKey> streams_to_close_;
  std::vector<TurnConnectRequest> held_back_tcp_;
  std::optional<Duration> refresh_interval_;
  std::optional<Instant> tcp_hold_back_deadline_;
  std::shared_ptr<Runtime> runtime_;
  std::map<AllocationKey, Allocation> allocations_;
  std::map<rtc::SocketAddress, AllocationKey> relay_owners_;
  std::map<turn::TransactionId, RelayPair> permission_requests_;
  std::map<RelayPair, turn::TransactionId> pending_permissions_;
  std::map<RelayPair, std::deque<rtc::TaggedPacket>> buffered_packets_;
  std::map<AllocationKey, Release> releases_;
  std::map<uint64_t, TurnConnectRequest> tcp_connects_;
  std::map<rtc::SocketAddress, GoneRelay> gone_relays_;
  rtc::RTCIceTransportPolicy ice_transport_policy_ = rtc::RTCIceTransportPolicy::kUnspecified;
  GatheringState relay_gathering_state_ = GatheringState::Idle;
};

}  // namespace webrtc
