// The relay manager's event pass (the clients' results turned into relay candidates, flushed
// or dropped permission queues and relayed packets for ICE) and credential rotation.
#include <fmt/format.h>

#include "webrtc/peer_connection/transport/turn_relayer.hpp"
#include "webrtc/peer_connection/transport/turn_relayer_log.hpp"

namespace webrtc {

namespace {

// The text form of every URL of a server list, or nothing when one does not parse.
std::optional<std::vector<std::string>> url_texts(const std::vector<rtc::RTCIceServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers)
    for (const auto& u : s.urls) {
      auto url = rtc::ice::parse_url(u, s.username, s.credential);
      // One URL that does not parse makes the whole list incomparable, so rotate_credentials
      // cannot keep its allocations and starts over.
      if (!url) return std::nullopt;
      out.push_back(url->to_string());
    }
  return out;
}

}  // namespace

// Drains one client's events into local lists and applies them after the loop in a fixed order:
// granted queues are flushed, refused ones dropped, received packets and the candidate queued, and
// only then is a loss reported and the end of gathering checked. A key without an allocation is
// ignored, which lets handle_event pass keys it copied earlier.
void TurnRelayer::handle_allocation_events(const AllocationKey& key) {
  auto& log = turn_relayer_log();
  auto it = allocations_.find(key);
  if (it == allocations_.end()) return;
  std::vector<RelayPair> granted, refused;
  std::vector<rtc::TaggedPacket> received;
  std::optional<rtc::ice::Candidate> candidate;
  std::optional<std::string> candidate_error;
  bool lost = false, settled_now = false;
  while (auto e = turn::turn_pop_event(it->second.client)) {
    auto& a = it->second;
    // Without an allocate_id nothing matches, so an answer to an unknown request cannot settle
    // this allocation.
    auto matches = [&](const turn::TransactionId& id) {
      return a.allocate_id && *a.allocate_id == id;
    };
    if (auto* t = std::get_if<turn::event::TransactionTimeout>(&*e)) {
      log.error("TURN transaction timed out: {}", turn::hex_id(t->id));
      // permission_requests_ (id to pair) and pending_permissions_ (pair to id) mirror each other
      // and must shrink together. The entry found by id goes last, because p->second is still read
      // for the other two steps.
      if (auto p = permission_requests_.find(t->id); p != permission_requests_.end()) {
        refused.push_back(p->second);
        pending_permissions_.erase(p->second);
        permission_requests_.erase(p);
      } else if (matches(t->id)) {
        a.settled = true;
        // An Allocate request that fails over TCP or TLS also gives up its stream, so it counts as
        // a lost transport. Over UDP the allocation is only settled.
        lost |= a.transport != TurnTransport::Udp;
        settled_now = true;
      }
    } else if (auto* ok = std::get_if<turn::event::AllocateResponse>(&*e)) {
      if (!matches(ok->id)) {
        log.warn("Ignoring unknown TurnEvent variant");
        continue;
      }
      a.relayed_address = ok->relayed;
      a.settled = true;
      // The address now belongs to this allocation, replacing an earlier owner, and is no longer
      // listed as gone.
      relay_owners_.insert_or_assign(ok->relayed, key);
      gone_relays_.erase(ok->relayed);
      std::string error;
      candidate = build_candidate(a, &error);
      candidate_error.reset();
      // The error is kept for the log after the loop. The allocation still counts as settled, so a
      // candidate that cannot be built does not hold up the end of gathering.
      if (!candidate) candidate_error = error;
      settled_now = true;
    } else if (auto* err = std::get_if<turn::event::AllocateError>(&*e)) {
      if (!matches(err->id)) {
        log.warn("Ignoring unknown TurnEvent variant");
        continue;
      }
      log.error("TURN allocation failed from {} to {}: {}", key.local_addr, key.peer_addr,
                err->error.message);
      a.settled = true;
      lost |= a.transport != TurnTransport::Udp;
      settled_now = true;
    } else if (auto* pr = std::get_if<turn::event::CreatePermissionResponse>(&*e)) {
      if (auto p = permission_requests_.find(pr->id); p != permission_requests_.end()) {
        granted.push_back(p->second);
        pending_permissions_.erase(p->second);
        permission_requests_.erase(p);
      }
    } else if (auto* pe = std::get_if<turn::event::CreatePermissionError>(&*e)) {
      log.error("TURN permission request failed: {}", pe->error.message);
      if (auto p = permission_requests_.find(pe->id); p != permission_requests_.end()) {
        refused.push_back(p->second);
        pending_permissions_.erase(p->second);
        permission_requests_.erase(p);
      }
    } else if (auto* d = std::get_if<turn::event::DataIndicationOrChannelData>(&*e)) {
      // Before the allocation has its relayed address there is no local address to report the data
      // on, so it is dropped.
      if (!a.relayed_address) continue;
      rtc::TaggedPacket p;
      p.now = now();
      p.transport.local = *a.relayed_address;
      p.transport.peer = d->peer;
      p.payload = std::move(d->data);
      received.push_back(std::move(p));
    }
  }

  for (const auto& pair : granted) {
    auto owner = owner_key(pair.first);
    if (!owner) continue;
    auto q = buffered_packets_.find(pair);
    if (q == buffered_packets_.end()) continue;
    // The queue leaves the map before anything is written, so packets put back below go into a new
    // queue and not into the one being walked.
    auto packets = std::move(q->second);
    buffered_packets_.erase(q);
    auto a = allocations_.find(*owner);
    if (a == allocations_.end()) continue;
    while (!packets.empty()) {
      auto& p = packets.front();
      // Starts as a failure, so when the client no longer has this relayed address each packet is
      // logged and dropped instead of written.
      turn::Result<void> r = turn::fail(turn::ErrorKind::ErrStreamNotExisted);
      if (a->second.client.allocations.count(pair.first))
        r = turn::relay_write_to(a->second.client, pair.first, p.now, p.payload, pair.second);
      // Without a permission the current packet and those behind it go back in their old order.
      // With five queued and the third refused this way, two are sent and three wait again. Other
      // errors cost just the packet that met them.
      if (!r && r.error().kind == turn::ErrorKind::ErrNoPermission) {
        auto& back = buffered_packets_[pair];
        for (auto& rest : packets) back.push_back(std::move(rest));
        break;
      }
      if (!r)
        log.error("Failed to flush buffered relay packet to {} via {}: {}", pair.second, pair.first,
                  r.error().message);
      packets.pop_front();
    }
  }
  for (const auto& pair : refused) buffered_packets_.erase(pair);
  for (auto& p : received) inbound_.push_back(std::move(p));
  if (candidate) {
    log.trace("LocalRelayCandidate {}", rtc::ice::to_init(*candidate).candidate);
    relay_candidates_.push_back(LocalRelayCandidate{std::move(*candidate)});
  } else if (candidate_error) {
    log.error("failed to build relay candidate after allocation: {}", *candidate_error);
  }
  // Held back until here because the loop reads the client through `it`; nothing after this call
  // uses `it`.
  if (lost) on_transport_lost(key);
  // A running or held-back TCP connect may still bring a candidate, so gathering is not checked
  // for its end while one exists.
  if (settled_now && relay_gathering_state_ == GatheringState::Gathering && tcp_connects_.empty() &&
      held_back_tcp_.empty())
    check_end_of_gathering();
}

std::optional<RelayEvent> TurnRelayer::handle_event() {
  start_due_allocations(now());
  // The keys are copied so that handling one allocation may change the map without upsetting the
  // iteration.
  std::vector<AllocationKey> keys;
  for (const auto& [key, a] : allocations_) keys.push_back(key);
  for (const auto& key : keys) handle_allocation_events(key);
  decide_tcp_fallback(now());
  // Each call hands out at most one result and leaves the rest queued, so a caller repeats the
  // call until it gets nothing.
  if (relay_candidates_.empty()) return std::nullopt;
  auto e = std::move(relay_candidates_.front());
  relay_candidates_.pop_front();
  return e;
}

// Either keeps the allocations and refreshes them with the new credentials, or releases them all
// and resets to Idle. Keeping needs the same policy, at least one allocation, a relayed address on
// each one, no TCP connect running or held back, and the same URLs.
void TurnRelayer::rotate_credentials(std::vector<rtc::RTCIceServer> ice_servers,
                                     rtc::RTCIceTransportPolicy policy) {
  auto& log = turn_relayer_log();
  bool keep = policy == ice_transport_policy_ && !allocations_.empty() && tcp_connects_.empty() &&
              held_back_tcp_.empty();
  for (const auto& [key, a] : allocations_) keep &= a.relayed_address.has_value();
  if (keep) {
    auto next = url_texts(ice_servers);
    auto current = url_texts(ice_servers_);
    // The lists are compared in order, so the same two servers given the other way round count as
    // a change.
    keep = next && current && *next == *current;
  }
  if (keep) {
    std::map<std::string, std::pair<std::string, std::string>> credentials;
    for (const auto& s : ice_servers)
      for (const auto& u : s.urls)
        if (auto url = rtc::ice::parse_url(u, s.username, s.credential))
          credentials.insert_or_assign(url->to_string(), std::pair{s.username, s.credential});
    const Instant at = now();
    for (auto& [key, a] : allocations_) {
      auto c = credentials.find(a.server_url);
      if (c == credentials.end()) continue;
      if (c->second.first != a.client.username) {
        // The server keeps an allocation under the user name it was made with and answers a
        // Refresh under another one with 441; the allocation goes on with its own credentials.
        log.debug("TURN credentials for {} via {} name another user; the allocation keeps its own",
                  a.local_address, a.server_url);
        continue;
      }
      bool sent = true;
      if (auto r = turn::turn_set_credentials(a.client, c->second.first, c->second.second); !r) {
        log.warn("TURN credential rotation: refresh failed for {} via {}: {}", a.local_address,
                 a.server_url, r.error().message);
        continue;
      }
      std::vector<rtc::SocketAddress> relayed;
      for (const auto& [addr, ra] : a.client.allocations) relayed.push_back(addr);
      // If the client holds no allocation, the recorded address still enters the loop below. Its
      // lookup fails there and the refresh is logged as failed rather than passed over.
      if (relayed.empty() && a.relayed_address) relayed.push_back(*a.relayed_address);
      for (const auto& r : relayed) {
        auto ra = a.client.allocations.find(r);
        turn::Result<turn::TransactionId> sent_id =
            turn::fail(turn::ErrorKind::ErrStreamNotExisted);
        // Asks for the lifetime the allocation already has, since in TURN a Refresh with lifetime
        // zero would delete it.
        if (ra != a.client.allocations.end())
          sent_id = turn::turn_refresh_allocation(a.client, r, at, ra->second.lifetime);
        if (!sent_id) {
          log.warn("TURN credential rotation: refresh failed for {} via {}: {}", a.local_address,
                   a.server_url, sent_id.error().message);
          sent = false;
          break;
        }
      }
      if (sent)
        log.debug("TURN credentials rotated for {} via {}, allocation kept", a.local_address,
                  a.server_url);
    }
    // The new list is stored even if a refresh failed above; such an allocation stays in the map.
    ice_servers_ = std::move(ice_servers);
    return;
  }
  const Instant at = now();
  std::vector<AllocationKey> keys;
  for (const auto& [key, a] : allocations_) keys.push_back(key);
  // Release comes before the clearing below. releases_, gone_relays_ and streams_to_close_ are
  // left alone, as they track what is still being wound down.
  for (const auto& key : keys) send_release(key, at);
  tcp_connects_.clear();
  tcp_connects_to_spawn_.clear();
  held_back_tcp_.clear();
  tcp_hold_back_deadline_.reset();
  relay_owners_.clear();
  permission_requests_.clear();
  pending_permissions_.clear();
  buffered_packets_.clear();
  outgoing_.clear();
  inbound_.clear();
  relay_candidates_.clear();
  ice_servers_ = std::move(ice_servers);
  ice_transport_policy_ = policy;
  relay_gathering_state_ = GatheringState::Idle;
}

}  // namespace webrtc
