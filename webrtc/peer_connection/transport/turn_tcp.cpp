// TURN over TCP on the relay manager's side: the hold-back behind UDP, the fallback decision,
// and putting a TURN client on a connected stream.
#include <fmt/format.h>

#include "webrtc/peer_connection/transport/turn_relayer.hpp"
#include "webrtc/peer_connection/transport/turn_relayer_log.hpp"

namespace webrtc {

// Keeps the held-back TURN servers in reserve while UDP allocations run, then either drops them or
// queues a connect for each, and later turns a connected stream into an allocation.
// start_turn_client claims the request filed under an id in tcp_connects_, together with the
// connect's outcome. From then on the stream is one more entry in allocations_, keyed by its
// address pair like the UDP ones. Paths that give up on a server call check_end_of_gathering,
// since nothing more will come from it.
void TurnRelayer::decide_tcp_fallback(Instant now) {
  if (held_back_tcp_.empty()) return;
  bool udp_relay = false, udp_under_way = false;
  for (const auto& [key, a] : allocations_) {
    if (a.transport != TurnTransport::Udp) continue;
    udp_relay |= a.relayed_address.has_value();
    udp_under_way |= !a.settled;
  }
  auto& log = turn_tcp_log();
  if (udp_relay) {
    log.debug("TURN over TCP not used: a UDP relay was allocated ({} server(s) skipped)",
              held_back_tcp_.size());
    held_back_tcp_.clear();
    tcp_hold_back_deadline_.reset();
    check_end_of_gathering();
    return;
  }
  // The deadline matters only while some UDP allocation is unsettled. If all have settled without
  // a relay, or there are none, the connects start at once; a deadline equal to now also counts as
  // reached.
  if (udp_under_way && tcp_hold_back_deadline_ && *tcp_hold_back_deadline_ > now) return;
  const char* reason = udp_under_way ? "no UDP relay yet" : "no UDP allocation succeeded";
  log.debug("TURN over TCP: {}; connecting", reason);
  tcp_hold_back_deadline_.reset();
  // The exchange empties the list before the first connect is queued, so a later call returns at
  // the top instead of queueing the same servers again.
  auto entries = std::exchange(held_back_tcp_, {});
  for (auto& r : entries) queue_tcp_connect(std::move(r));
}

std::optional<FourTuple> TurnRelayer::start_turn_client(uint64_t id, tq::Result<FourTuple> stream) {
  auto& log = turn_tcp_log();
  auto it = tcp_connects_.find(id);
  if (it == tcp_connects_.end()) return std::nullopt;
  TurnConnectRequest request = std::move(it->second);
  tcp_connects_.erase(it);
  if (!stream) {
    log.warn("TURN over {} to {} ({}) failed: {}", to_string(request.transport), request.server,
             request.url, stream.error().display());
    check_end_of_gathering();
    return std::nullopt;
  }
  const FourTuple key = *stream;
  // The key holds the two addresses but no transport, so a TCP stream can match a UDP entry
  // exactly and would be refused by the emplace below. One reconnect is tried; a request that
  // already has reconnects at 1 is given up.
  if (allocations_.count(key) || releases_.count(key)) {
    if (request.reconnects == 0) {
      log.debug("TURN stream {} collides with a UDP client's address pair; reconnecting", key);
      request.reconnects = 1;
      queue_tcp_connect(std::move(request));
    } else {
      log.warn("TURN over TCP to {}: no usable stream", request.server);
      check_end_of_gathering();
    }
    return std::nullopt;
  }
  turn::TurnClientConfig config;
  config.stun_server = config.turn_server = key.peer_addr.to_string();
  config.username = request.username;
  config.password = request.credential;
  config.refresh_interval = refresh_interval_;
  config.local_addr = key.local_addr;
  auto client = turn::turn_client_new(config);
  // Holds an error until the allocate is really started, so the check below also covers a client
  // that was not created.
  turn::Result<turn::TransactionId> started = turn::fail(turn::ErrorKind::ErrNilTurnSocket);
  if (client) {
    client->reliable = true;
    started = turn::turn_start_allocate(*client, now());
  }
  if (!client || !started) {
    log.error("TURN client over {} to {} could not start: {}", to_string(request.transport),
              key.peer_addr, client ? started.error().message : client.error().message);
    check_end_of_gathering();
    return std::nullopt;
  }
  log.debug("TURN allocation started from {} to {} via {} (over {})", key.local_addr, key.peer_addr,
            request.url, to_string(request.transport));
  allocations_.emplace(key, Allocation{std::move(*client), request.url, key.local_addr,
                                       std::nullopt, *started, false, request.transport});
  return key;
}

}  // namespace webrtc
