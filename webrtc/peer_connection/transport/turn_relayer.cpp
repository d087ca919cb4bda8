#include "webrtc/peer_connection/transport/turn_relayer.hpp"

#include <fmt/format.h>

namespace webrtc {

namespace {
// Request ids count across every connection of the process, from 1.
std::atomic<uint64_t> next_request_id{1};
}  // namespace

TurnRelayer::TurnRelayer(std::vector<rtc::SocketAddress> local_addrs,
                         std::vector<rtc::RTCIceServer> ice_servers,
                         rtc::RTCIceTransportPolicy policy,
                         std::optional<Duration> turn_refresh_interval)
    : local_addrs_(std::move(local_addrs)),
      ice_servers_(std::move(ice_servers)),
      policy_(policy),
      turn_refresh_interval_(turn_refresh_interval) {}

void TurnRelayer::gather(Instant) {
  if (gather_state_ == GatherState::Gathering) return;
  // No TURN client exists yet, so relay gathering is over as soon as it starts.
  gather_state_ = GatherState::Complete;
  relay_candidates_.push_back(RelayGatheringEnd{});
}

std::optional<RelayEvent> TurnRelayer::handle_event() {
  if (relay_candidates_.empty()) return std::nullopt;
  auto e = std::move(relay_candidates_.front());
  relay_candidates_.pop_front();
  return e;
}

void TurnRelayer::rotate_credentials(std::vector<rtc::RTCIceServer> ice_servers,
                                     rtc::RTCIceTransportPolicy policy) {
  // No allocation to keep: everything starts over.
  queued_connects_.clear();
  tcp_connects_.clear();
  relay_candidates_.clear();
  gather_state_ = GatherState::New;
  ice_servers_ = std::move(ice_servers);
  policy_ = policy;
}

std::optional<rtc::TaggedPacket> TurnRelayer::poll_transmit() { return std::nullopt; }
std::optional<Instant> TurnRelayer::poll_timeout() const { return std::nullopt; }
tq::Result<void> TurnRelayer::handle_timeout(Instant) { return {}; }

TurnDemuxResult TurnRelayer::demux_inbound(const rtc::TaggedPacket&) const { return {}; }

tq::Result<void> TurnRelayer::handle_inbound(rtc::TaggedPacket packet) {
  return tq::fail(fmt::format("no TURN allocation for {}", packet.transport.peer.to_string()));
}

std::optional<rtc::TaggedPacket> TurnRelayer::poll_relayed() { return std::nullopt; }

bool TurnRelayer::is_relay_address(const rtc::SocketAddress& local) const {
  return !relay_addrs_.empty() && relay_addrs_.count(local) > 0;
}

tq::Result<void> TurnRelayer::send_via_relay(rtc::TaggedPacket packet) {
  return tq::fail(fmt::format("missing TURN client for relay local address {}",
                              packet.transport.local.to_string()));
}

bool TurnRelayer::drop_for_gone_relay(const rtc::SocketAddress&) { return false; }
void TurnRelayer::note_transport_failure(const FourTuple&) {}

void TurnRelayer::queue_tcp_connect(TurnTcpRequest request) {
  uint64_t id = next_request_id.fetch_add(1);
  queued_connects_.push_back({request.connect_target, id, request.transport});
  tcp_connects_.insert_or_assign(id, std::move(request));
}

std::vector<TurnRelayer::QueuedConnect> TurnRelayer::take_tcp_connects() {
  std::vector<QueuedConnect> out(queued_connects_.begin(), queued_connects_.end());
  queued_connects_.clear();
  return out;
}

void TurnRelayer::note_stream_closed(const FourTuple& key) { note_transport_failure(key); }

void TurnRelayer::close() {
  closed_ = true;
  close_count().fetch_add(1);
}

std::atomic<uint64_t>& TurnRelayer::close_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

}  // namespace webrtc
