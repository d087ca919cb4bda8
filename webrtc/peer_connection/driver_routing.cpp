/*
 * Chooses the way out for a packet and drains the relay manager's queue through that choice.
 * route_transmit tests TCP, mDNS, relay and plain UDP in that order, and the first match takes the
 * packet. One with no way out is dropped and reported as success, so callers see errors only from
 * a transport that was tried. send_transmit passes such errors back to the relay manager.
 */
#include "webrtc/peer_connection/driver_routing.hpp"

#include "tq-base/log.hpp"

namespace webrtc {

namespace {
auto& log() {
  static auto l = tq::base::logger("webrtc::peer_connection::driver");
  return l;
}
LogLimiter write_failures;
}  // namespace

// An unknown address gives 0 and a socket that stopped segmenting gives 1; plan_runs treats both
// as too few to join datagrams.
size_t DriverTransports::segments_of(const rtc::SocketAddress& local) const {
  auto it = udp_sockets.find(local);
  if (it == udp_sockets.end()) return 0;
  if (segmentation_off.count(local)) return 1;
  return it->second->max_gso_segments();
}

Task<IoResult<void>> route_transmit(DriverTransports* t, rtc::TaggedPacket packet) {
  // This refers into packet, so it must not be used once the packet has been moved on.
  const auto& tr = packet.transport;
  if (tr.protocol == rtc::Protocol::kTcp)
    co_return co_await write_framed(&t->tcp, std::move(packet));
  if (tr.peer.port() == kMdnsPort) {
    // The mDNS socket is of one family; a query for the other group has no socket to go out on.
    bool family_matches = false;
    if (t->mdns_socket)
      if (auto l = t->mdns_socket->local_addr())
        family_matches = l->address().is_v4() == tr.peer.is_v4();
    if (!family_matches) {
      log()->trace("None mDNS socket, drop the packet to {} from {}", tr.peer, tr.local);
      co_return IoResult<void>{};
    }
    auto mdns = t->mdns_socket;
    co_return co_await mdns->send_to(packet.payload, to_asio(tr.peer));
  }
  // Tested before the UDP table, so a relay address goes through its allocation.
  if (t->relayer.has_relay_addresses() && t->relayer.is_relay_address(tr.local)) {
    auto r = t->relayer.send_via_relay(std::move(packet));
    if (!r) co_return io_fail(IoError{IoErrorKind::Other, {}, r.error().display()});
    co_return IoResult<void>{};
  }
  if (auto it = t->udp_sockets.find(tr.local); it != t->udp_sockets.end()) {
    // The copy keeps the socket alive during the await, even if its table entry is removed
    // meanwhile.
    auto sock = it->second;
    co_return co_await sock->send_to(packet.payload, to_asio(tr.peer));
  }
  // Per packet while the core still names a socket a rebind closed: counted, not a line each.
  static LogLimiter no_socket;
  // The relayer is asked first; if it accounts for the address, neither the warning nor the
  // limiter's count is touched.
  if (!t->relayer.drop_for_gone_relay(tr.local) && no_socket.allow())
    log()->warn("None tcp/udp socket, drop the packet to {} from {} for {}", tr.peer, tr.local,
                "UDP");
  co_return IoResult<void>{};
}

Task<void> send_transmit(DriverTransports* t) {
  while (auto p = t->relayer.next_transmit()) {
    // Saved before the move, since the log line and the failure note need the addresses
    // afterwards.
    FourTuple key{p->transport.local, p->transport.peer};
    auto r = co_await route_transmit(t, std::move(*p));
    if (!r) {
      if (write_failures.allow())
        log()->error("Failed to write packet to {} from {}: {}", key.peer_addr, key.local_addr,
                     r.error().display());
      t->relayer.note_transport_failure(key);
    }
  }
}

}  // namespace webrtc
