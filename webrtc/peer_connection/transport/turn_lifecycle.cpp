// Releasing allocations (a Refresh with LIFETIME 0, RFC 8656 section 7), settling releases, and
// starting the allocations that waited for a release on the same pair.
#include <fmt/format.h>

#include "webrtc/peer_connection/transport/turn_relayer.hpp"
#include "webrtc/peer_connection/transport/turn_relayer_log.hpp"

namespace webrtc {

// Moves an allocation from allocations_ to releases_ when the release request could be made, and
// otherwise drops it. An unknown key is ignored. Either way the pair's slot in allocations_ is
// free afterwards.
void TurnRelayer::send_release(const AllocationKey& key, Instant now) {
  auto& log = turn_relayer_log();
  auto it = allocations_.find(key);
  if (it == allocations_.end()) return;
  Allocation a = std::move(it->second);
  allocations_.erase(it);
  // Without a relayed address there is no relay to refresh or to forget, so only a possible stream
  // is left to close.
  if (!a.relayed_address) {
    queue_stream_close(key, a.transport);
    return;
  }
  const auto relayed = *a.relayed_address;
  forget_relay(relayed);
  // The true flag records a deliberate release, so packets ICE still sends through this relay are
  // logged at debug level and not as a warning.
  mark_relay_gone(relayed, true);
  // Starting from an error lets a client that no longer holds the relay take the same path as a
  // refresh that failed.
  turn::Result<turn::TransactionId> sent = turn::fail(turn::ErrorKind::ErrStreamNotExisted);
  if (a.client.allocations.count(relayed))
    sent = turn::turn_refresh_allocation(a.client, relayed, now, Duration::zero());
  if (!sent) {
    log.debug("TURN allocation {} via {}: release not sent: {}", relayed, a.server_url,
              sent.error().message);
    queue_stream_close(key, a.transport);
    return;
  }
  log.debug("TURN allocation {} via {}: release sent", relayed, a.server_url);
  // emplace leaves an existing entry untouched, so an earlier release on this pair has to go first
  // or the new one would not be tracked.
  if (auto old = releases_.find(key); old != releases_.end()) {
    log.debug("TURN allocation {}: earlier release no longer tracked", old->second.relayed_address);
    queue_stream_close(key, old->second.allocation.transport);
    releases_.erase(old);
  }
  // The client moves along with the release, because next_transmit and handle_inbound still need
  // it to send the request and take the answer.
  releases_.emplace(key, Release{std::move(a), now + kReleaseWait, relayed});
}

void TurnRelayer::release_all() {
  const Instant at = now();
  // The keys are copied first because send_release erases from allocations_, which would
  // invalidate a loop running over the map itself.
  std::vector<AllocationKey> keys;
  for (const auto& [key, a] : allocations_) keys.push_back(key);
  for (const auto& key : keys) send_release(key, at);
  tcp_connects_.clear();
  tcp_connects_to_spawn_.clear();
  held_back_tcp_.clear();
  tcp_hold_back_deadline_.reset();
}

void TurnRelayer::abandon_releases() {
  auto& log = turn_relayer_log();
  for (auto& [key, r] : releases_) {
    log.debug("TURN allocation {} via {}: release not confirmed before the connection closed",
              r.relayed_address, r.allocation.server_url);
    queue_stream_close(key, r.allocation.transport);
  }
  releases_.clear();
}

// A release settles in one of three ways, tested in this order: the client no longer holds the
// relay, no transaction is left, or the deadline has passed. Settled keys are appended to the
// caller's list and their entries erased.
void TurnRelayer::settle_releases(Instant now, std::vector<AllocationKey>* settled) {
  auto& log = turn_relayer_log();
  for (auto it = releases_.begin(); it != releases_.end();) {
    auto& r = it->second;
    // Events are drained only to empty the queue. The outcome is read from the client's
    // allocations and transactions, so a timeout event needs no handling of its own.
    while (auto e = turn::turn_pop_event(r.allocation.client))
      if (!std::holds_alternative<turn::event::TransactionTimeout>(*e))
        turn_lifecycle_log().trace("TURN release: ignoring {}", turn::to_string(*e));
    const bool held = r.allocation.client.allocations.count(r.relayed_address) > 0;
    const bool pending = !r.allocation.client.transactions.empty();
    const char* outcome = nullptr;
    if (!held)
      outcome = "released (the server confirmed)";
    else if (!pending)
      outcome = "release refused or unanswered; the allocation expires by its lifetime";
    else if (now >= r.deadline)
      outcome = "release not confirmed in time; the allocation expires by its lifetime";
    if (!outcome) {
      ++it;
      continue;
    }
    log.debug("TURN allocation {} via {}: {}", r.relayed_address, r.allocation.server_url, outcome);
    // The key is copied because the erase below destroys the entry that it refers to.
    const AllocationKey key = it->first;
    if (r.allocation.transport != TurnTransport::Udp) {
      // A new TCP or TLS allocation on the same pair may be using the stream by now, so it is
      // closed only when there is none.
      auto live = allocations_.find(key);
      if (live == allocations_.end() || live->second.transport == TurnTransport::Udp)
        streams_to_close_.push_back(key);
    }
    settled->push_back(key);
    it = releases_.erase(it);
  }
}

void TurnRelayer::start_due_allocations(Instant now) {
  if (releases_.empty()) return;
  std::vector<AllocationKey> settled;
  settle_releases(now, &settled);
  for (const auto& key : settled) {
    if (auto r = releases_.find(key);
        r != releases_.end() && r->second.allocation.transport == TurnTransport::Udp)
      continue;
    auto it = allocations_.find(key);
    // An allocation that waits has no allocate id and is not settled. Anything else was already
    // started or has ended, and must not be started twice.
    if (it == allocations_.end() || it->second.allocate_id || it->second.settled) continue;
    auto& a = it->second;
    auto id = turn::turn_start_allocate(a.client, now);
    if (id) {
      a.allocate_id = *id;
      turn_relayer_log().debug(
          "TURN allocation started from {} to {} via {} (the previous one there is gone)",
          key.local_addr, key.peer_addr, a.server_url);
    } else {
      turn_relayer_log().error("TURN allocation from {} to {} could not start: {}", key.local_addr,
                               key.peer_addr, id.error().message);
      // Settling the failed allocation keeps it from holding gathering open, and the check that
      // follows may then emit the end marker.
      a.settled = true;
      check_end_of_gathering();
    }
  }
}

}  // namespace webrtc
