#pragma once
// The TURN relay manager as the driver sees it: every point where the driver hands work to
// TURN goes through this object. It holds no allocations yet: gathering ends at once with its
// end marker, nothing is demultiplexed to it, and it queues no packets.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/common/net.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/peer/configuration.hpp"
#include "tq-base/result.hpp"
#include "webrtc/peer_connection/driver_addr.hpp"

namespace webrtc {

enum class GatherState : uint8_t { New, Gathering, Complete };

// A TURN-over-TCP connect request, built by the gathering start.
struct TurnTcpRequest {
  std::string server_url;
  std::string username;
  std::string credential;
  std::string connect_target;  // "host:port", an IPv6 host in brackets
  rtc::Protocol transport = rtc::Protocol::kTcp;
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

class TurnRelayer {
 public:
  TurnRelayer() = default;
  TurnRelayer(std::vector<rtc::SocketAddress> local_addrs,
              std::vector<rtc::RTCIceServer> ice_servers, rtc::RTCIceTransportPolicy policy,
              std::optional<Duration> turn_refresh_interval);

  GatherState gather_state() const { return gather_state_; }
  // Starts relay gathering; the end marker follows through handle_event.
  void gather(Instant now);
  std::optional<RelayEvent> handle_event();
  void rotate_credentials(std::vector<rtc::RTCIceServer> ice_servers,
                          rtc::RTCIceTransportPolicy policy);

  std::optional<rtc::TaggedPacket> poll_transmit();
  std::optional<Instant> poll_timeout() const;
  tq::Result<void> handle_timeout(Instant now);

  // Inbound.
  TurnDemuxResult demux_inbound(const rtc::TaggedPacket& packet) const;
  tq::Result<void> handle_inbound(rtc::TaggedPacket packet);
  // The relayed inbound queue: packets that came through a relay, addressed to ICE.
  std::optional<rtc::TaggedPacket> poll_relayed();

  // Outbound.
  bool is_relay_address(const rtc::SocketAddress& local) const;
  bool has_relay_addresses() const { return !relay_addrs_.empty(); }
  tq::Result<void> send_via_relay(rtc::TaggedPacket packet);
  bool drop_for_gone_relay(const rtc::SocketAddress& local);
  void note_transport_failure(const FourTuple& key);

  // TURN over TCP.
  void queue_tcp_connect(TurnTcpRequest request);
  // The queued connects, emptied; the driver starts one task per entry.
  struct QueuedConnect {
    std::string connect_target;
    uint64_t id = 0;
    rtc::Protocol transport = rtc::Protocol::kTcp;
  };
  std::vector<QueuedConnect> take_tcp_connects();
  const std::map<uint64_t, TurnTcpRequest>& tcp_connects() const { return tcp_connects_; }
  // A TURN stream the read path or the driver closed: its allocation is given up.
  void note_stream_closed(const FourTuple& key);

  // Releases every allocation; never blocks. Called once on every way out of the driver loop
  // and at a rebind.
  void close();
  bool closed() const { return closed_; }

  // Test hook: called from close().
  static std::atomic<uint64_t>& close_count();

 private:
  std::vector<rtc::SocketAddress> local_addrs_;
  std::vector<rtc::RTCIceServer> ice_servers_;
  rtc::RTCIceTransportPolicy policy_ = rtc::RTCIceTransportPolicy::kUnspecified;
  std::optional<Duration> turn_refresh_interval_;
  GatherState gather_state_ = GatherState::New;
  std::deque<RelayEvent> relay_candidates_;
  std::map<rtc::SocketAddress, FourTuple> relay_addrs_;
  std::deque<QueuedConnect> queued_connects_;
  std::map<uint64_t, TurnTcpRequest> tcp_connects_;
  bool closed_ = false;
};

}  // namespace webrtc
