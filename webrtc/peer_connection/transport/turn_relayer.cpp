/*
 * Manages TURN allocations for a connection: it starts them, routes packets through them and hands
 * relay candidates to ICE. The driver feeds it with handle_inbound, handle_timeout and
 * send_via_relay, and drains it with next_transmit, poll_relayed and take_tcp_connects, sleeping
 * until poll_timeout at the latest. Live allocations and pending releases sit in two maps keyed by
 * local and server address, and relay_owners_ leads from a relayed address back to its allocation.
 * Gathering ends once, when no TCP connect is waiting and each allocation has settled; a later
 * start_allocations replays the result.
 */
#include "webrtc/peer_connection/transport/turn_relayer.hpp"

#include <fmt/format.h>

#include "tq-base/log.hpp"
#include "webrtc/peer_connection/transport/turn_relayer_log.hpp"

namespace webrtc {

namespace {
// Connect request ids count across every connection of the process, from 1.
std::atomic<uint64_t> next_request_id{1};

bool same_family(const rtc::SocketAddress& a, const rtc::SocketAddress& b) {
  return a.family() == b.family();
}
}  // namespace

// The static keeps the logger after the first call, so later calls skip the lookup and the
// returned reference stays valid.
spdlog::logger& turn_relayer_log() {
  static auto l = tq::base::logger("webrtc::peer_connection::transport::turn_relayer");
  return *l;
}
spdlog::logger& turn_lifecycle_log() {
  static auto l = tq::base::logger("webrtc::peer_connection::transport::turn_lifecycle");
  return *l;
}
spdlog::logger& turn_tcp_log() {
  static auto l = tq::base::logger("webrtc::peer_connection::transport::turn_tcp");
  return *l;
}

std::string_view to_string(TurnTransport t) {
  switch (t) {
    case TurnTransport::Udp:
      return "udp";
    case TurnTransport::Tcp:
      return "tcp";
    case TurnTransport::Tls:
      return "tls";
  }
  // Reached only by a value outside the enum; it also gives the function a return on every path.
  return "udp";
}

TurnRelayer::TurnRelayer(std::vector<rtc::SocketAddress> local_addresses,
                         std::vector<rtc::RTCIceServer> ice_servers,
                         rtc::RTCIceTransportPolicy policy,
                         std::optional<Duration> refresh_interval, std::shared_ptr<Runtime> runtime)
    : local_addresses_(std::move(local_addresses)),
      ice_servers_(std::move(ice_servers)),
      refresh_interval_(refresh_interval),
      runtime_(std::move(runtime)),
      ice_transport_policy_(policy) {}

// One counter serves all relayers of the process, hence the static and the atomic.
std::atomic<uint64_t>& TurnRelayer::close_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Without a runtime this is a default Instant, so deadlines computed from it do not follow a real
// clock.
Instant TurnRelayer::now() const { return runtime_ ? runtime_->now() : Instant{}; }

// What a call does depends on the gathering state: it starts a pass the first time, does nothing
// while one is running, and repeats the known candidates after the end.
Task<tq::Result<void>> TurnRelayer::start_allocations() {
  auto& log = turn_relayer_log();
  if (relay_gathering_state_ == GatheringState::Gathering) co_return tq::Result<void>{};
  if (relay_gathering_state_ == GatheringState::Finished) {
    // Asked again after the end: the candidates go to ICE once more, then the end marker.
    for (const auto& [key, a] : allocations_) {
      // An allocation that failed or was never answered has no relayed address and so no candidate
      // to repeat.
      if (!a.relayed_address) continue;
      std::string error;
      auto c = build_candidate(a, &error);
      if (!c) co_return tq::fail(error);
      relay_candidates_.push_back(LocalRelayCandidate{std::move(*c)});
    }
    relay_candidates_.push_back(RelayGatheringEnd{});
    co_return tq::Result<void>{};
  }
  // Set before the first suspension, so a second call made while a host name is being resolved
  // returns at once and does not start another pass.
  relay_gathering_state_ = GatheringState::Gathering;

  std::vector<TurnConnectRequest> collected;
  // A TCP url can already be in any of four places: collected in this pass, held back, connecting,
  // or in use by an allocation. Testing them all keeps a url that is listed twice from opening two
  // streams.
  auto known_tcp = [&](const std::string& text) {
    for (const auto& r : collected)
      if (r.url == text) return true;
    for (const auto& r : held_back_tcp_)
      if (r.url == text) return true;
    for (const auto& [id, r] : tcp_connects_)
      if (r.url == text) return true;
    for (const auto& [key, a] : allocations_)
      if (a.server_url == text && a.transport != TurnTransport::Udp) return true;
    return false;
  };
  tq::Result<void> failure{};
  // The loop suspends while resolving, so it runs over a copy that a change to ice_servers_ in the
  // meantime cannot invalidate.
  const auto servers = ice_servers_;
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = rtc::ice::parse_url(text, server.username, server.credential);
      // A url that does not parse is skipped without ending the pass, so the remaining servers
      // still get their chance.
      if (!url) continue;
      const std::string url_text = url->to_string();
      if (url->scheme == rtc::ice::SchemeType::kStun || url->scheme == rtc::ice::SchemeType::kStuns)
        continue;
      if (url->scheme == rtc::ice::SchemeType::kTurns) {
        log.warn("Skipping unsupported secure TURN url {}", url_text);
        continue;
      }
      // A colon in the host means an IPv6 literal, which needs brackets so that the colon before
      // the port can be told apart.
      const std::string host_port = url->host.find(':') != std::string::npos
                                        ? fmt::format("[{}]:{}", url->host, url->port)
                                        : fmt::format("{}:{}", url->host, url->port);
      if (url->proto == rtc::ice::ProtoType::kTcp) {
        if (!known_tcp(url_text))
          collected.push_back(
              {url_text, server.username, server.credential, host_port, TurnTransport::Tcp, 0});
        continue;
      }
      if (url->proto != rtc::ice::ProtoType::kUdp) {
        log.warn("Skipping unsupported non-UDP TURN url {}", url_text);
        continue;
      }
      auto resolved = co_await runtime_->resolve_host(host_port);
      // A server that cannot be resolved is only logged and skipped, whereas an allocation that
      // cannot be set up, further down, ends the whole pass.
      if (!resolved) {
        log.error("Failed to resolve TURN server {}: {}", host_port, resolved.error().display());
        continue;
      }
      std::vector<rtc::SocketAddress> addrs;
      for (const auto& a : *resolved) addrs.push_back(to_rtc(a));
      if (auto r = start_udp_allocation(*url, server, addrs, url_text); !r) {
        failure = r;
        break;
      }
    }
    // The inner break leaves only the url loop; this one leaves the server loop as well.
    if (!failure) break;
  }
  if (!failure) {
    // The pass ended early: the TCP entries collected so far are dropped with it.
    collected.clear();
  } else if (!collected.empty()) {
    // An unsettled UDP allocation may still produce a relay, so TCP waits for it. When there is
    // none, nothing is gained by waiting and the connects are queued at once.
    bool udp_under_way = false;
    for (const auto& [key, a] : allocations_)
      udp_under_way |= a.transport == TurnTransport::Udp && !a.settled;
    if (udp_under_way) {
      log.debug("TURN over TCP held back for up to {} while UDP allocations are under way", "1s");
      for (auto& r : collected) held_back_tcp_.push_back(std::move(r));
      // poll_timeout includes this deadline, so the driver wakes for it and handle_timeout then
      // runs decide_tcp_fallback.
      tcp_hold_back_deadline_ = now() + kTcpHoldBack;
    } else {
      for (auto& r : collected) queue_tcp_connect(std::move(r));
    }
  }
  // With no allocation and no TCP connect there is no later event that could end gathering, so the
  // end marker has to be queued here.
  if (allocations_.empty() && tcp_connects_.empty() && held_back_tcp_.empty()) {
    relay_gathering_state_ = GatheringState::Finished;
    relay_candidates_.push_back(RelayGatheringEnd{});
  }
  co_return failure;
}

// Makes at most one allocation per local address, towards the first resolved address of the same
// family. With one IPv4 and one IPv6 local address and a server resolved to A (IPv6), B (IPv6) and
// C (IPv4), the IPv4 socket gets C, the IPv6 socket gets A, and B is unused.
tq::Result<void> TurnRelayer::start_udp_allocation(const rtc::ice::Url& url,
                                                   const rtc::RTCIceServer& server,
                                                   const std::vector<rtc::SocketAddress>& resolved,
                                                   const std::string& url_text) {
  (void)url;
  auto& log = turn_relayer_log();
  for (const auto& local : local_addresses_) {
    const rtc::SocketAddress* server_addr = nullptr;
    for (const auto& a : resolved)
      if (same_family(a, local)) {
        server_addr = &a;
        break;
      }
    if (!server_addr) continue;
    const AllocationKey key{local, *server_addr};
    // Two urls can resolve to the same server. The pair of socket and server identifies an
    // allocation, so the second url adds nothing.
    if (allocations_.count(key)) continue;
    turn::TurnClientConfig config;
    config.stun_server = config.turn_server = server_addr->to_string();
    config.username = server.username;
    config.password = server.credential;
    config.refresh_interval = refresh_interval_;
    config.local_addr = local;
    auto client = turn::turn_client_new(config);
    if (!client) return tq::fail(client.error().display());
    // The new entry has no relayed address and no allocate id, and is not settled.
    Allocation a{std::move(*client), url_text, local, std::nullopt, std::nullopt, false,
                 TurnTransport::Udp};
    auto release = releases_.find(key);
    // A server keeps one allocation per address pair, so a new request would clash with the one
    // still being released. The entry is stored without an allocate id, which is how
    // start_due_allocations later recognises it as waiting. Only a UDP release counts here, since
    // a TCP or TLS one belongs to a different transport.
    if (release != releases_.end() && release->second.allocation.transport == TurnTransport::Udp) {
      log.debug("TURN allocation from {} to {} via {} waits for the release of the previous one",
                local, *server_addr, url_text);
    } else {
      auto id = turn::turn_start_allocate(a.client, now());
      if (!id) return tq::fail(id.error().display());
      a.allocate_id = *id;
      log.debug("TURN allocation started from {} to {} via {}", local, *server_addr, url_text);
    }
    allocations_.emplace(key, std::move(a));
  }
  return {};
}

// Moves everything the clients have queued into outgoing_ and returns a single packet, so the
// caller repeats the call until it gets nothing. Releases are drained before live allocations.
std::optional<rtc::TaggedPacket> TurnRelayer::next_transmit() {
  auto move_from = [&](Allocation& a) {
    while (auto t = turn::turn_pop_transmit(a.client)) {
      rtc::TaggedPacket p;
      p.now = t->queued_at;
      p.transport.local = t->local_addr;
      p.transport.peer = t->destination;
      // TLS packets are tagged as TCP as well, since the tag only tells datagrams from streams.
      p.transport.protocol =
          a.transport == TurnTransport::Udp ? rtc::Protocol::kUdp : rtc::Protocol::kTcp;
      p.payload = std::move(t->payload);
      outgoing_.push_back(std::move(p));
    }
  };
  for (auto& [key, r] : releases_) move_from(r.allocation);
  for (auto& [key, a] : allocations_) move_from(a);
  if (outgoing_.empty()) return std::nullopt;
  auto p = std::move(outgoing_.front());
  outgoing_.pop_front();
  return p;
}

// Gives the earliest of the client timers, the release deadlines and the TCP hold-back deadline,
// or nothing when none is set.
std::optional<Instant> TurnRelayer::poll_timeout() const {
  std::optional<Instant> out;
  auto take = [&](std::optional<Instant> at) {
    if (at && (!out || *at < *out)) out = at;
  };
  for (const auto& [key, a] : allocations_) take(turn::turn_poll_timeout(a.client));
  for (const auto& [key, r] : releases_) {
    take(turn::turn_poll_timeout(r.allocation.client));
    // The deadline is taken besides the client's own timer, so a release is given up on time even
    // if its next retransmission is due later.
    take(r.deadline);
  }
  take(tcp_hold_back_deadline_);
  return out;
}

// The clients run first, so transactions that expire now are already gone when
// start_due_allocations judges the releases. The TCP fallback is decided last, on the state that
// results.
tq::Result<void> TurnRelayer::handle_timeout(Instant now) {
  for (auto& [key, a] : allocations_) turn::turn_handle_timeout(a.client, now);
  for (auto& [key, r] : releases_) turn::turn_handle_timeout(r.allocation.client, now);
  start_due_allocations(now);
  decide_tcp_fallback(now);
  return {};
}

// Tells whether a packet belongs to TURN, without changing anything. The default result means it
// does not, which leaves the packet to the caller.
TurnDemuxResult TurnRelayer::demux_inbound(const rtc::TaggedPacket& packet) const {
  const auto& data = packet.payload;
  const AllocationKey key{packet.transport.local, packet.transport.peer};
  const bool channel_data = turn::is_channel_data(data);
  if (!channel_data && !turn::is_stun(data)) return {};
  // Only the allocation of this exact (socket, server) pair may take the packet: any other
  // source reaching the socket is not the server and must not inject relayed data.
  const turn::TurnClient* client = nullptr;
  TurnDemuxResult::Kind kind = TurnDemuxResult::Kind::NotTurn;
  if (auto a = allocations_.find(key); a != allocations_.end()) {
    client = &a->second.client;
    kind = TurnDemuxResult::Kind::Active;
  } else if (auto r = releases_.find(key); r != releases_.end()) {
    client = &r->second.allocation.client;
    kind = TurnDemuxResult::Kind::Releasing;
  }
  if (!client) return {};
  // Channel data carries no transaction id, so the match on socket and server address is all there
  // is to go by.
  if (channel_data) return {kind, key};
  auto m = rtc::stun::Message::decode(data);
  if (!m) return {};
  using rtc::stun::Class;
  // Indications have no transaction either and are accepted on the pair alone. Requests are
  // refused, because a TURN client only sends them. What remains are responses, which must answer
  // a transaction this client has open, so that a response to somebody else's STUN request is not
  // swallowed.
  if (m->cls() == Class::kIndication) return {kind, key};
  if (m->cls() == Class::kRequest) return {};
  if (!client->transactions.count(m->transaction_id())) return {};
  return {kind, key};
}

tq::Result<void> TurnRelayer::handle_inbound(rtc::TaggedPacket packet) {
  auto demux = demux_inbound(packet);
  turn::TurnClient* client = nullptr;
  // The lookups with at() cannot throw, because demux_inbound has just found the key in the map
  // that its kind names.
  if (demux.kind == TurnDemuxResult::Kind::Active)
    client = &allocations_.at(demux.key).client;
  else if (demux.kind == TurnDemuxResult::Kind::Releasing)
    client = &releases_.at(demux.key).allocation.client;
  if (!client) return tq::fail(fmt::format("no TURN allocation for {}", packet.transport.peer));
  auto r = turn::turn_handle_inbound(*client, packet.payload, packet.transport.peer, packet.now);
  if (!r) return tq::fail(r.error().display());
  // What the server relayed is ready for ICE at once, as a direct packet is: left to the next
  // event pass it would wait for the driver's next wake-up.
  if (demux.kind == TurnDemuxResult::Kind::Active) handle_allocation_events(demux.key);
  return {};
}

std::optional<rtc::TaggedPacket> TurnRelayer::poll_relayed() {
  if (inbound_.empty()) return std::nullopt;
  auto p = std::move(inbound_.front());
  inbound_.pop_front();
  return p;
}

// The packet's local address is the relayed address, which leads through relay_owners_ to the
// allocation whose client does the sending. Success can also mean that the packet was only
// buffered until the server grants a permission for the peer.
tq::Result<void> TurnRelayer::send_via_relay(rtc::TaggedPacket packet) {
  const auto relayed = packet.transport.local;
  const auto peer = packet.transport.peer;
  auto owner = relay_owners_.find(relayed);
  if (owner == relay_owners_.end())
    return tq::fail(fmt::format("unknown relay local address {} for outbound packet", relayed));
  auto a = allocations_.find(owner->second);
  if (a == allocations_.end())
    return tq::fail(fmt::format("missing TURN client for relay local address {}", relayed));
  auto& client = a->second.client;
  if (!client.allocations.count(relayed))
    return tq::fail(turn::make_error(turn::ErrorKind::ErrStreamNotExisted).message);
  auto r = turn::relay_write_to(client, relayed, packet.now, packet.payload, peer);
  if (r) return {};
  // Only a missing permission is worth waiting for; any other error goes straight back to the
  // caller.
  if (r.error().kind != turn::ErrorKind::ErrNoPermission) return tq::fail(r.error().display());
  const RelayPair pair{relayed, peer};
  // One request per pair is enough, so packets that follow while it is open are only buffered. The
  // two maps mirror each other, from request id to pair and from pair to request id, and have to
  // be updated together.
  if (!pending_permissions_.count(pair)) {
    auto id = turn::relay_ensure_permission(client, relayed, packet.now, peer);
    if (!id) return tq::fail(id.error().display());
    if (*id) {
      permission_requests_[**id] = pair;
      pending_permissions_[pair] = **id;
    }
  }
  auto& queue = buffered_packets_[pair];
  // A full queue loses its oldest packet, so memory per pair stays bounded and the newest data
  // survives.
  if (queue.size() >= kMaxBufferedPerPair) queue.pop_front();
  queue.push_back(std::move(packet));
  return {};
}

// Returns true when the address belonged to a relay that is gone, which tells the caller that the
// packet has been dealt with.
bool TurnRelayer::drop_for_gone_relay(const rtc::SocketAddress& local) {
  auto it = gone_relays_.find(local);
  if (it == gone_relays_.end()) return false;
  auto& log = turn_relayer_log();
  // Only the first drop is logged prominently, and as a warning only if the relay was lost and not
  // released. Later ones go to trace, so a steady media flow does not flood the log.
  const uint64_t n = ++it->second.dropped;
  if (n == 1 && !it->second.released)
    log.warn(
        "TURN relay {} is gone: packets ICE still sends through it are dropped until it moves "
        "to another pair or the connection fails",
        local);
  else if (n == 1)
    log.debug("TURN relay {} was released: packets still sent through it are dropped", local);
  else
    log.trace("TURN relay {} is gone: packet {} dropped", local, n);
  return true;
}

// Removes what is keyed by or points to this relay, buffered packets included. The relayed address
// is the first half of each RelayPair, which is the key in two of the maps and the value in
// permission_requests_.
void TurnRelayer::forget_relay(const rtc::SocketAddress& relayed) {
  relay_owners_.erase(relayed);
  std::erase_if(buffered_packets_, [&](const auto& e) { return e.first.first == relayed; });
  std::erase_if(permission_requests_, [&](const auto& e) { return e.second.first == relayed; });
  std::erase_if(pending_permissions_, [&](const auto& e) { return e.first.first == relayed; });
}

// The first record wins: try_emplace keeps an existing drop count and released flag. The result
// says whether the relay was newly marked.
bool TurnRelayer::mark_relay_gone(const rtc::SocketAddress& relayed, bool released) {
  return gone_relays_.try_emplace(relayed, GoneRelay{0, released}).second;
}

// Only TCP and TLS allocations have a stream of their own, so UDP is left out.
void TurnRelayer::queue_stream_close(const AllocationKey& key, TurnTransport transport) {
  if (transport != TurnTransport::Udp) streams_to_close_.push_back(key);
}

// A lost socket or stream can hit a live allocation and a release on the same pair, so both maps
// are checked. No release is sent, as the path to the server is gone.
void TurnRelayer::on_transport_lost(const AllocationKey& key) {
  if (auto it = allocations_.find(key); it != allocations_.end()) {
    Allocation a = std::move(it->second);
    allocations_.erase(it);
    if (a.relayed_address) {
      forget_relay(*a.relayed_address);
      turn_relayer_log().warn("TURN relay {} via {} lost: the {} to its server failed",
                              *a.relayed_address, a.server_url,
                              a.transport == TurnTransport::Udp ? "socket" : "stream");
      // The false flag marks a loss, so the first packet dropped for this relay is logged as a
      // warning.
      mark_relay_gone(*a.relayed_address, false);
    }
    queue_stream_close(key, a.transport);
  }
  if (auto it = releases_.find(key); it != releases_.end()) {
    queue_stream_close(key, it->second.allocation.transport);
    releases_.erase(it);
  }
}

// Safe to call after any change, since it acts only in the Gathering state and leaves that state
// when it queues the marker. With two allocations of which one is settled it does nothing; once
// the second settles, the marker goes out.
void TurnRelayer::check_end_of_gathering() {
  if (relay_gathering_state_ != GatheringState::Gathering || !tcp_connects_.empty() ||
      !held_back_tcp_.empty())
    return;
  for (const auto& [key, a] : allocations_)
    if (!a.settled) return;
  relay_gathering_state_ = GatheringState::Finished;
  relay_candidates_.push_back(RelayGatheringEnd{});
}

void TurnRelayer::note_transport_failure(const FourTuple& key) {
  // The lost allocation must be erased before the check, or an unsettled one would keep gathering
  // open for good.
  on_transport_lost(key);
  check_end_of_gathering();
}

void TurnRelayer::queue_tcp_connect(TurnConnectRequest request) {
  const uint64_t id = next_request_id.fetch_add(1);
  // The job copies what it needs before the request is moved into tcp_connects_ on the next line.
  // Both carry the same id, which ties the job to its request.
  tcp_connects_to_spawn_.push_back({request.server, id, request.transport});
  tcp_connects_.insert_or_assign(id, std::move(request));
}

std::vector<TurnConnectJob> TurnRelayer::take_tcp_connects() {
  // Each job is handed out once. Its request stays in tcp_connects_, which keeps gathering from
  // ending while the connect is under way.
  return std::exchange(tcp_connects_to_spawn_, {});
}

std::optional<FourTuple> TurnRelayer::owner_key(const rtc::SocketAddress& relayed) const {
  auto it = relay_owners_.find(relayed);
  if (it == relay_owners_.end()) return std::nullopt;
  return it->second;
}

// Requires a relayed address and a valid error pointer. Each priority is the local preference
// times 256 plus 255, so UDP gives 65,535 * 256 + 255 = 16,777,215 and ranks above TCP and TLS. On
// failure the text goes to *error and nothing is returned.
std::optional<rtc::ice::Candidate> TurnRelayer::build_candidate(const Allocation& a,
                                                                std::string* error) const {
  // RFC 8445 relay priorities (type preference 0, component 1): local preference 65,535 over
  // UDP, 32,767 over TCP and 16,383 over TLS.
  const uint32_t priority = a.transport == TurnTransport::Udp   ? 16777215
                            : a.transport == TurnTransport::Tcp ? 8388607
                                                                : 4194303;
  auto c =
      rtc::ice::make_relay_candidate(*a.relayed_address, a.local_address, priority, a.server_url);
  if (!c) {
    *error = c.error().display();
    return std::nullopt;
  }
  return *c;
}

}  // namespace webrtc
