// Connectivity checks, their answers, nomination, consent freshness and the timers.
#include <algorithm>

#include "rtc/ice/agent.hpp"
#include "rtc/ice/mdns.hpp"
#include "tq-base/log.hpp"

namespace rtc::ice {

using stun::Message;
namespace attr = stun::attr;

// Builds a fresh Binding request, queues it and records it under its transaction id.
// handle_timeout resends the stored bytes unchanged, so a late answer to an earlier copy still
// matches in handle_response. Nothing is sent while the pair has no transport or the remote
// credentials are not set.
void IceAgent::send_check(size_t index, Instant now, bool nominate, bool consent) {
  Pair& p = pairs_[index];
  auto t = pair_transport(p);
  if (!t || !remote_) return;
  Message m = Message::request(stun::Method::kBinding);
  // The receiver's fragment comes first: from "wxyz" to "abcd" the name is "abcd:wxyz", and
  // handle_request compares the part before the colon with its own.
  m.add_string(attr::kUsername, remote_->username_fragment + ":" + local_.username_fragment);
  // PRIORITY is what a peer-reflexive candidate learned from this check would get.
  uint32_t local_pref_bits = locals_[p.local].candidate.priority & 0x00FFFFFFu;
  // Only the type byte changes. A local priority of 2130706431 keeps its low 24 bits, 16777215,
  // and becomes 1845493760 + 16777215 = 1862270975.
  m.add_u32(attr::kPriority,
            (type_preference(CandidateType::kPeerReflexive) << 24) | local_pref_bits);
  if (controlling_)
    m.add_u64(attr::kIceControlling, tie_breaker_);
  else
    m.add_u64(attr::kIceControlled, tie_breaker_);
  if (nominate) m.add_flag(attr::kUseCandidate);
  Transaction tx;
  tx.pair = index;
  // Signed with the peer's password; the answer is verified with that same password.
  tx.bytes = m.encode(stun::short_term_key(remote_->password), true);
  tx.transport = *t;
  tx.first_sent = now;
  tx.rto = config_.initial_rto;
  tx.next_send = now + tx.rto;
  tx.nominating = nominate;
  tx.consent = consent;
  // The role at sending time is kept so that a 487 answer can be told apart from one to a role
  // already given up.
  tx.controlling = controlling_;
  tx.generation = generation_;
  out_.push_back(TaggedPacket{now, *t, tx.bytes});
  transactions_[m.transaction_id()] = std::move(tx);
  // A nominating or consent check on a pair that already succeeded leaves its state alone, so the
  // pair does not look unproven while the answer is pending.
  if (!consent && p.state != PairState::kSucceeded) p.state = PairState::kInProgress;
}

// The answer retraces the request's path and reports the sender's address as seen here. It is
// signed with our password, the one the request was signed with.
void IceAgent::send_response(const TaggedPacket& packet, const Message& request) {
  Message m(stun::Method::kBinding, stun::Class::kSuccess, request.transaction_id());
  m.add_xor_address(attr::kXorMappedAddress, packet.transport.peer);
  TransportContext t{packet.transport.local, packet.transport.peer, packet.transport.protocol, {}};
  out_.push_back(TaggedPacket{now_, t, m.encode(stun::short_term_key(local_.password), true)});
}

void IceAgent::send_error(const TaggedPacket& packet, const Message& request, uint16_t code,
                          std::string_view reason, std::span<const uint16_t> unknown) {
  Message m(stun::Method::kBinding, stun::Class::kError, request.transaction_id());
  m.add_error_code(code, reason);
  if (!unknown.empty()) m.add_unknown_attributes(unknown);
  TransportContext t{packet.transport.local, packet.transport.peer, packet.transport.protocol, {}};
  // Integrity only where the request proved it knows our password (RFC 8489 6.3.4).
  bool sign = code != 400 && code != 401;
  out_.push_back(TaggedPacket{
      now_, t, sign ? m.encode(stun::short_term_key(local_.password), true) : m.encode({}, true)});
}

// Authentication comes before any change of state, and role conflicts are settled before a success
// is sent. The remote credentials are not consulted, so a check can be answered before they are
// set; the triggered check it queues then waits until the pair is sendable.
void IceAgent::handle_request(const TaggedPacket& packet, const Message& msg) {
  // RFC 8445 7.2.2: checks carry FINGERPRINT; without it the packet is not ours to answer.
  if (!msg.check_fingerprint()) return;
  auto username = msg.get_string(attr::kUsername);
  if (!msg.has_integrity() || !username) {
    send_error(packet, msg, 400, "Bad Request");
    return;
  }
  auto colon = username->find(':');
  if (colon == std::string::npos || username->substr(0, colon) != local_.username_fragment ||
      !msg.check_integrity(stun::short_term_key(local_.password))) {
    send_error(packet, msg, 401, "Unauthorized");
    return;
  }
  if (auto unknown = msg.unknown_required(); !unknown.empty()) {
    send_error(packet, msg, 420, "Unknown Attribute", unknown);
    return;
  }
  // Role conflict, RFC 8445 7.3.1.1.
  if (controlling_ && msg.has(attr::kIceControlling)) {
    auto theirs = msg.get_u64(attr::kIceControlling).value_or(0);
    // The larger tie-breaker ends up controlling. With 9 here and 5 there, we keep the role and
    // the peer is told to switch; with 5 and 9 we give way and go on to answer normally.
    if (tie_breaker_ >= theirs) {
      send_error(packet, msg, 487, "Role Conflict");
      return;
    }
    switch_role(now_);
  } else if (!controlling_ && msg.has(attr::kIceControlled)) {
    auto theirs = msg.get_u64(attr::kIceControlled).value_or(0);
    // The mirror case, both controlled: with 9 here and 5 there we take over the controlling role,
    // otherwise the peer is told to.
    if (tie_breaker_ >= theirs) {
      switch_role(now_);
    } else {
      send_error(packet, msg, 487, "Role Conflict");
      return;
    }
  }
  send_response(packet, msg);

  auto local = find_local(packet.transport);
  if (!local) return;
  auto remote = find_remote(packet.transport.peer, packet.transport.protocol);
  if (!remote) {
    // A peer-reflexive remote candidate (RFC 8445 7.3.1.3).
    if (remotes_.size() >= config_.max_remote_candidates) return;
    Candidate c;
    c.type = CandidateType::kPeerReflexive;
    c.protocol = packet.transport.protocol;
    c.address = packet.transport.peer.ip_string();
    c.port = packet.transport.peer.port();
    // The peer states in PRIORITY what this candidate should rank at, so it is not computed
    // locally.
    c.priority = msg.get_u32(attr::kPriority).value_or(0);
    c.tcp_type = c.protocol == Protocol::kTcp ? TcpType::kActive : TcpType::kNone;
    c.foundation = compute_foundation(c.type, c.address, c.protocol, "");
    remotes_.push_back(RemoteEntry{c, packet.transport.peer});
    remote = remotes_.size() - 1;
  }
  const auto& lc = locals_[*local].candidate;
  if (lc.protocol != remotes_[*remote].candidate.protocol) return;
  // This may add to pairs_, and a growing vector moves its elements, so the reference is taken
  // only afterwards.
  size_t index = find_or_add_pair(*local, *remote);
  Pair& p = pairs_[index];
  // An active TCP candidate has no base address of its own, so the stream's real local address is
  // learned from the packet.
  if (lc.protocol == Protocol::kTcp && lc.tcp_type == TcpType::kActive)
    p.tcp_local = packet.transport.local;
  p.authenticated_in = true;
  if (!controlling_ && msg.has(attr::kUseCandidate)) {
    // A retransmission of a check already counted must not move the selection back.
    if (!p.use_candidate || p.nominated_by != msg.transaction_id()) {
      p.use_candidate = true;
      p.nominated_by = msg.transaction_id();
      p.nomination = ++nominations_;
    }
    follow_nomination();
  }
  // Triggered check (RFC 8445 7.3.1.4).
  if (p.state != PairState::kSucceeded && p.state != PairState::kInProgress) {
    p.state = PairState::kWaiting;
    if (std::find(triggered_.begin(), triggered_.end(), index) == triggered_.end())
      triggered_.push_back(index);
    // An empty next_check_ means the pacing timer is idle; it has to be armed or the queued check
    // would not go out.
    if (!next_check_) next_check_ = now_;
  }
}

void IceAgent::handle_response(const TaggedPacket& packet, const Message& msg) {
  auto it = transactions_.find(msg.transaction_id());
  if (it == transactions_.end() || !remote_) return;
  // A response that fails integrity is as if never received; the transaction stays open.
  if (!msg.check_fingerprint() || !msg.check_integrity(stun::short_term_key(remote_->password)))
    return;
  Transaction tx = std::move(it->second);
  transactions_.erase(it);
  // Pair indexes recorded before a restart must not be applied to the pairs of the current
  // generation.
  if (tx.generation != generation_ || tx.pair >= pairs_.size()) return;
  Pair& p = pairs_[tx.pair];
  // RFC 8445 7.2.5.2.1: the answer must come back on the same 5-tuple.
  if (packet.transport.peer != tx.transport.peer || packet.transport.local != tx.transport.local ||
      packet.transport.protocol != tx.transport.protocol) {
    // A stray answer to a consent check leaves the pair as it is; it merely fails to renew
    // consent.
    if (!tx.consent) p.state = PairState::kFailed;
    return;
  }
  if (msg.cls() == stun::Class::kError) {
    auto code = msg.get_error_code();
    if (code && code->code == 487) {
      // Several checks sent in the old role may each return 487. The first flips the role; the
      // second finds its recorded role no longer current and does not flip it back. Either way the
      // pair is queued again and send_check builds a new request with the current role.
      if (tx.controlling == controlling_) switch_role(now_);
      p.state = PairState::kWaiting;
      p.nominating = false;
      triggered_.push_back(tx.pair);
      if (!next_check_) next_check_ = now_;
      return;
    }
    if (!tx.consent) {
      p.state = PairState::kFailed;
      p.nominating = false;
    }
    return;
  }
  if (tx.retransmits == 0) p.rtt = now_ - tx.first_sent;  // Karn: no sample from a resend
  p.valid = true;
  p.state = PairState::kSucceeded;
  // RFC 8445 7.2.5.3.3: the foundation works; its frozen pairs may go.
  for (auto& other : pairs_)
    if (other.state == PairState::kFrozen && same_foundation(other, p)) {
      other.state = PairState::kWaiting;
      if (!next_check_) next_check_ = now_;
    }
  // Any successful check counts as consent, not just the periodic ones.
  p.last_consent = now_;
  if (!first_valid_at_) first_valid_at_ = now_;
  if (tx.nominating && controlling_) {
    p.nominating = false;
    p.nominated = true;
    select(tx.pair);
  } else if (!controlling_ && p.use_candidate) {
    follow_nomination();
  }
}

void IceAgent::switch_role(Instant /*now*/) {
  controlling_ = !controlling_;
  // Pending nominations belong to the old role. A flag left set would make nomination_deadline
  // return nothing from then on.
  for (auto& p : pairs_) p.nominating = false;
  events_.push_back(event::RoleChanged{role()});
}

// Used both to decide and to schedule: maybe_nominate acts on it and poll_timeout wakes for it. It
// is empty unless we are controlling, a pair is valid, no nomination is pending and no nominated
// pair is selected.
std::optional<Instant> IceAgent::nomination_deadline() const {
  if (!controlling_ || !first_valid_at_ || closed_) return std::nullopt;
  if (selected_ && pairs_[*selected_].nominated) return std::nullopt;
  bool any_valid = false;
  for (const auto& p : pairs_) {
    if (p.nominating) return std::nullopt;
    any_valid = any_valid || p.valid;
  }
  // first_valid_at_ alone is not enough, because a nomination that times out takes the pair's
  // validity away again.
  if (!any_valid) return std::nullopt;
  return *first_valid_at_ + config_.nomination_delay;
}

void IceAgent::maybe_nominate(Instant now) {
  auto deadline = nomination_deadline();
  if (!deadline) return;
  std::optional<size_t> best;
  bool better_pending = false;
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].valid && (!best || pair_priority(pairs_[i]) > pair_priority(pairs_[*best])))
      best = i;
  if (!best) return;
  // Only pairs that can be sent count as better. If the best valid pair ranks 50 and a sendable
  // one at 80 is waiting, nomination holds until the deadline; with nothing higher pending it goes
  // ahead at once.
  for (const auto& p : pairs_)
    if ((p.state == PairState::kWaiting || p.state == PairState::kInProgress) && sendable(p) &&
        pair_priority(p) > pair_priority(pairs_[*best]))
      better_pending = true;
  // Regular nomination: wait briefly for better pairs, then nominate the best valid one.
  if (better_pending && now < *deadline) return;
  nominate(*best, now);
}

void IceAgent::nominate(size_t index, Instant now) {
  pairs_[index].nominating = true;
  send_check(index, now, true, false);
}

// The controlled side uses the pair the controlling side nominated last, among those our own
// checks validated. RFC 8445 8.1.1 has the controlling agent nominate once, but browsers
// nominate again when they move to another pair (a lower one too); staying on an earlier
// nomination would leave the two ends on different pairs.
void IceAgent::follow_nomination() {
  std::optional<size_t> latest;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const auto& p = pairs_[i];
    // A nominated pair not yet validated is passed over: if pair 0 holds nomination 1 and pair 1
    // holds 2 but is not valid, pair 0 is used until pair 1's check succeeds.
    if (p.valid && p.use_candidate && (!latest || p.nomination > pairs_[*latest].nomination))
      latest = i;
  }
  if (!latest) return;
  pairs_[*latest].nominated = true;
  select(*latest);
}

void IceAgent::select(size_t index) {
  // Repeated nominations of the same pair end here, without a second event or a restarted consent
  // clock.
  if (selected_ == index) return;
  selected_ = index;
  previous_transport_.reset();
  previous_pair_.reset();
  previous_accepted_.clear();
  Pair& p = pairs_[index];
  // The consent clock starts at selection, so a pair validated long before still gets its full
  // timeouts.
  p.last_consent = now_;
  next_consent_ = now_ + consent_delay();
  auto t = pair_transport(p);
  if (t)
    tq::base::logger("rtc::ice")
        ->debug("selected pair {} -> {} ({})", t->local.to_string(), t->peer.to_string(),
                t->protocol == Protocol::kUdp ? "udp" : "tcp");
  events_.push_back(event::SelectedPair{
      RTCIceCandidatePair{locals_[p.local].candidate, remotes_[p.remote].candidate},
      t.value_or(TransportContext{})});
  update_state(now_);
}

// A pair that fails this test stays waiting instead of failing, and becomes eligible once
// credentials and transport are known.
bool IceAgent::sendable(const Pair& p) const {
  return remote_.has_value() && pair_transport(p).has_value();
}

// Only picks and changes nothing, so poll_timeout can ask too; handle_timeout takes the chosen
// index off the triggered queue. Triggered entries whose pair has moved on are skipped.
std::optional<size_t> IceAgent::next_pair_to_check() const {
  for (size_t index : triggered_)
    if (index < pairs_.size() && pairs_[index].state == PairState::kWaiting &&
        sendable(pairs_[index]))
      return index;
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const auto& p = pairs_[i];
    if (p.state != PairState::kWaiting || !sendable(p)) continue;
    if (!best || pair_priority(p) > pair_priority(pairs_[*best])) best = i;
  }
  if (best) return best;
  // RFC 8445 6.1.4.2: with nothing waiting, a frozen pair whose foundation has no check to
  // come or under way is next.
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const auto& p = pairs_[i];
    if (p.state != PairState::kFrozen || !sendable(p)) continue;
    bool blocked = false;
    // A check under way holds back its frozen siblings. A waiting pair that cannot be sent does
    // not, or one without a transport could stall its whole foundation.
    for (const auto& other : pairs_)
      if (&other != &p && same_foundation(other, p) &&
          (other.state == PairState::kWaiting || other.state == PairState::kInProgress))
        blocked = blocked || sendable(other) || other.state == PairState::kInProgress;
    if (blocked) continue;
    if (!best || pair_priority(p) > pair_priority(pairs_[*best])) best = i;
  }
  return best;
}

void IceAgent::send_mdns_queries(const std::string& name, Instant now) {
  auto query = build_mdns_query(name);
  out_.push_back(TaggedPacket{
      now, TransportContext{SocketAddress::v4({0, 0, 0, 0}, 0), kMdnsGroupV4, Protocol::kUdp, {}},
      query});
  out_.push_back(TaggedPacket{
      now, TransportContext{SocketAddress::v6({}, 0), kMdnsGroupV6, Protocol::kUdp, {}}, query});
}

void IceAgent::handle_timeout(Instant now) {
  if (closed_) return;
  // Time never runs backwards here: an earlier `now` is raised to the latest one seen.
  now_ = std::max(now_, now);
  now = now_;

  // Retransmissions and time-outs of checks.
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    auto& tx = it->second;
    if (tx.next_send > now) {
      ++it;
      continue;
    }
    // With the default timings a check is sent at 0, 500, 1500, 3500, 6500, 9500, 12500 and 15500
    // ms, and given up at 18500 ms.
    if (tx.retransmits >= config_.max_retransmits) {
      if (tx.pair < pairs_.size() && !tx.consent) {
        auto& p = pairs_[tx.pair];
        // The pair may have succeeded through another check in the meantime, so only one still in
        // progress is failed.
        if (p.state == PairState::kInProgress) p.state = PairState::kFailed;
        // A failed nomination also withdraws validity, which lets maybe_nominate turn to the next
        // best pair.
        if (tx.nominating) {
          p.nominating = false;
          p.valid = false;
          p.state = PairState::kFailed;
        }
      }
      it = transactions_.erase(it);
      continue;
    }
    ++tx.retransmits;
    tx.rto = std::min<Duration>(tx.rto * 2, config_.max_rto);
    tx.next_send = now + tx.rto;
    out_.push_back(TaggedPacket{now, tx.transport, tx.bytes});
    ++it;
  }

  // One paced check per Ta: triggered first, then the best waiting pair.
  if (next_check_ && *next_check_ <= now) {
    if (auto index = next_pair_to_check()) {
      auto pos = std::find(triggered_.begin(), triggered_.end(), *index);
      if (pos != triggered_.end()) triggered_.erase(pos);
      // Controlled side with a USE-CANDIDATE already seen, or controlling side: plain check.
      send_check(*index, now, false, false);
      next_check_ = now + config_.pacing;
    } else {
      next_check_.reset();
    }
  }

  maybe_nominate(now);

  // Consent freshness on the selected pair (RFC 7675); also serves as keepalive. After consent
  // expired the checks go on (data does not), so that a path that comes back is noticed.
  if (selected_ && next_consent_ && *next_consent_ <= now) {
    // A controlling agent repeats USE-CANDIDATE on the nominated pair. Lost consent checks do not
    // fail the pair; they show up as an ageing last_consent.
    send_check(*selected_, now, controlling_ && pairs_[*selected_].nominated, true);
    next_consent_ = now + consent_delay();
  }

  for (auto it = mdns_.begin(); it != mdns_.end();) {
    if (it->second.next_send > now) {
      ++it;
      continue;
    }
    // Checked only after next_send has passed, so the last query still gets a full mdns_retry for
    // its answer.
    if (it->second.attempts >= config_.mdns_attempts) {
      it = mdns_.erase(it);
      continue;
    }
    send_mdns_queries(it->first, now);
    ++it->second.attempts;
    it->second.next_send = now + config_.mdns_retry;
    ++it;
  }

  // A pair may have become checkable here (a failed sibling releases a frozen one).
  if (!next_check_ && next_pair_to_check()) next_check_ = now + config_.pacing;

  update_state(now);
}

// Returns the earliest of the pending deadlines. A timed step added to handle_timeout needs its
// deadline here as well, or the driver may sleep past it.
std::optional<Instant> IceAgent::poll_timeout() const {
  if (closed_) return std::nullopt;
  std::optional<Instant> best;
  auto consider = [&](std::optional<Instant> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  // A paced check that nothing could use is left out, so the driver is not woken for pairs that
  // cannot be sent.
  if (next_check_ && next_pair_to_check()) consider(next_check_);
  for (const auto& [id, tx] : transactions_) consider(tx.next_send);
  consider(nomination_deadline());
  for (const auto& [name, q] : mdns_) consider(q.next_send);
  if (selected_) {
    consider(next_consent_);
    const auto& p = pairs_[*selected_];
    // Each deadline counts only until its state is reached; otherwise one already past would be
    // returned again and again. With the defaults and consent last seen at 10 s, they fall at 15 s
    // and 40 s.
    if (state_ == RTCIceConnectionState::kConnected)
      consider(p.last_consent + config_.disconnected_timeout);
    if (state_ != RTCIceConnectionState::kFailed)
      consider(p.last_consent + config_.consent_timeout);
  }
  // The grace period applies only when no path is left, neither a selected pair nor one kept from
  // before a restart.
  if (!selected_ && !previous_transport_ && all_failed_since_ &&
      state_ != RTCIceConnectionState::kFailed)
    consider(*all_failed_since_ + config_.failed_grace);
  return best;
}

}  // namespace rtc::ice
