// Candidates, pairs, timers and states of the agent. The STUN side is in checks.cpp.
#include "rtc/ice/agent.hpp"

#include <algorithm>
#include <cctype>

#include "rtc/ice/mdns.hpp"
#include "tq-base/log.hpp"
#include "tq-base/random.hpp"
#include "tq-base/text.hpp"

namespace rtc::ice {
namespace {

std::string random_ice_chars(size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The table has 64 characters before its terminating null, so the last index is 63 and each
  // character carries 6 bits.
  for (size_t i = 0; i < n; ++i) out += kChars[tq::base::random_in_range(0, 63)];
  return out;
}

// Identity of a candidate without its type, priority or foundation, so that a peer-reflexive entry
// matches its signalled form. Letter case in the address makes no difference.
bool same_key(const Candidate& a, const Candidate& b) {
  return a.protocol == b.protocol && tq::base::ascii_iequals(a.address, b.address) &&
         a.port == b.port && a.component == b.component && a.tcp_type == b.tcp_type;
}

}  // namespace

RTCIceParameters generate_parameters() {
  // 16 ufrag characters (96 bits) and 32 password characters (192 bits) of ice-chars.
  return RTCIceParameters{random_ice_chars(16), random_ice_chars(32), false};
}

IceAgent::IceAgent(RTCIceParameters local, bool controlling, AgentConfig config)
    : config_(config),
      local_(std::move(local)),
      controlling_(controlling),
      tie_breaker_(tq::base::random_u64()) {}

void IceAgent::set_role(bool controlling) {
  // Pair priorities depend on the role, but pair_priority computes them on each call, so no stored
  // value has to be refreshed here.
  if (controlling_ == controlling) return;
  controlling_ = controlling;
  events_.push_back(event::RoleChanged{role()});
}

Result<void> IceAgent::set_remote_parameters(RTCIceParameters remote, Instant now) {
  if (closed_) return fail(ErrorKind::kClosed, "ICE agent is closed");
  if (remote.username_fragment.empty() || remote.password.empty())
    return fail(ErrorKind::kInvalidParameter, "remote ICE credentials are empty");
  // now_ only moves forward: a caller that passes an older time cannot turn the timers back.
  now_ = std::max(now_, now);
  // A lite peer never controls (RFC 8445 6.1.1).
  if (remote.ice_lite) set_role(true);
  remote_ = std::move(remote);
  // An armed timer is left alone, so repeated calls cannot push the next check further away.
  if (!next_check_) next_check_ = now_;
  update_state(now_);
  return {};
}

std::optional<RTCIceParameters> IceAgent::remote_parameters() const { return remote_; }

void IceAgent::start_gathering() {
  // A call after completion opens gathering again and reports it; only a call during gathering is
  // ignored.
  if (gathering_ == RTCIceGatheringState::kGathering) return;
  gathering_ = RTCIceGatheringState::kGathering;
  events_.push_back(event::GatheringState{gathering_});
}

Result<void> IceAgent::add_local_candidate(Candidate candidate, Instant now) {
  if (closed_) return fail(ErrorKind::kClosed, "ICE agent is closed");
  now_ = std::max(now_, now);
  complete_local_candidate(candidate);
  auto addr = candidate.socket_address();
  // A host name is refused here, unlike for remote candidates: checks need a concrete local
  // address.
  if (!addr)
    return fail(ErrorKind::kInvalidParameter, "local candidate address is not an IP address");
  // A repeated candidate succeeds without an event or new pairs. The type is compared too, so a
  // server-reflexive candidate with the address and port of a host candidate gets its own entry.
  for (const auto& l : locals_)
    if (same_key(l.candidate, candidate) && l.candidate.type == candidate.type) return {};
  // This comes before the copy into the entry, so the stored candidate and the one in the event
  // have the same final priority.
  make_priority_unique(candidate);
  LocalEntry entry{candidate, addr};
  // An active TCP candidate has no fixed local port to use as a base. pair_transport takes the
  // local address from the opened stream instead.
  if (candidate.protocol == Protocol::kTcp && candidate.tcp_type == TcpType::kActive)
    entry.base.reset();
  if (candidate.type == CandidateType::kServerReflexive) {
    // Checks leave from the base, which the host candidate already covers (RFC 8445 6.1.2.4).
    entry.base.reset();
  }
  locals_.push_back(std::move(entry));
  // Started before the candidate event is queued, so that a listener sees gathering begin before
  // its first candidate.
  if (gathering_ == RTCIceGatheringState::kNew) start_gathering();
  events_.push_back(event::LocalCandidate{candidate});
  form_pairs_for_local(locals_.size() - 1);
  if (!next_check_) next_check_ = now_;
  return {};
}

// RFC 8445 5.1.2.1: each base has a local preference of its own, so two interfaces of one
// address family never give candidates of equal priority.
void IceAgent::make_priority_unique(Candidate& candidate) const {
  // Entries with the same address and port do not clash. Each step below subtracts 256, which
  // lowers the local preference in bits 8 to 23 by one and leaves type and component alone:
  // 2130706431 becomes 2130706175, and if that is taken too, 2130705919. At preference 0 the loop
  // stops, even if a clash remains.
  auto clashes = [&] {
    for (const auto& l : locals_) {
      const auto& c = l.candidate;
      if (c.priority == candidate.priority && c.component == candidate.component &&
          !(tq::base::ascii_iequals(c.address, candidate.address) && c.port == candidate.port))
        return true;
    }
    return false;
  };
  while (clashes() && ((candidate.priority >> 8) & 0xFFFF) != 0) candidate.priority -= 1u << 8;
}

void IceAgent::add_local_end_of_candidates() {
  if (gathering_ == RTCIceGatheringState::kComplete) return;
  gathering_ = RTCIceGatheringState::kComplete;
  // The empty candidate marks the end of the list and is queued before the state change.
  events_.push_back(event::LocalCandidate{std::nullopt});
  events_.push_back(event::GatheringState{gathering_});
}

Result<void> IceAgent::add_remote_candidate(Candidate candidate, Instant now) {
  if (closed_) return fail(ErrorKind::kClosed, "ICE agent is closed");
  now_ = std::max(now_, now);
  // An active TCP candidate opens connections and does not listen, so there is nothing to dial. It
  // counts as success, not as an error of the peer.
  if (candidate.protocol == Protocol::kTcp && candidate.tcp_type == TcpType::kActive) {
    tq::base::logger("rtc::ice")
        ->info("Ignoring remote candidate with tcpType active: {}",
               tq::base::peer_text(to_sdp_value(candidate)));
    return {};
  }
  // Known candidates are handled before the limit is tested, so a repeat or an upgrade still
  // succeeds when the list is full. The upgrade keeps the entry's address and index, and with them
  // its pairs.
  for (auto& r : remotes_) {
    if (!same_key(r.candidate, candidate)) continue;
    // A peer-reflexive candidate learned from a check is replaced by its signalled form.
    if (r.candidate.type == CandidateType::kPeerReflexive) {
      r.candidate.type = candidate.type;
      r.candidate.foundation = candidate.foundation;
      r.candidate.priority = candidate.priority;
      r.candidate.related_address = candidate.related_address;
      r.candidate.related_port = candidate.related_port;
    }
    return {};
  }
  if (remotes_.size() >= config_.max_remote_candidates)
    return fail(ErrorKind::kInvalidState, "too many remote candidates");
  RemoteEntry entry{candidate, candidate.socket_address()};
  remotes_.push_back(std::move(entry));
  // A .local name waits in mdns_ under its lower-case form, the form handle_mdns compares with.
  // Its pairs are formed once an address is known.
  if (candidate.is_mdns()) {
    queue_mdns(tq::base::ascii_lower(candidate.address), now_);
  } else if (remotes_.back().address) {
    form_pairs_for_remote(remotes_.size() - 1);
  }
  // A new candidate may still lead to a working pair, so the grace period before failure starts
  // over.
  all_failed_since_.reset();
  if (!next_check_) next_check_ = now_;
  update_state(now_);
  return {};
}

void IceAgent::add_remote_end_of_candidates() {
  // From here on update_state no longer waits out failed_grace once nothing is pending.
  remote_end_ = true;
  update_state(now_);
}

void IceAgent::restart(RTCIceParameters new_local) {
  // The order matters: the old path is saved first, because selected_transport, selected_pair and
  // pair_transport look up entries by index in the lists cleared below. With nothing selected the
  // two getters return the earlier saved values, so a second restart in a row keeps them. The
  // connection state stays as it is, and tcp_streams_ is kept.
  ++generation_;
  if (auto t = selected_transport()) previous_transport_ = t;
  if (auto p = selected_pair()) previous_pair_ = p;
  // Paths that were proven before the restart stay accepted by accepts_from while the new checks
  // run.
  for (const auto& p : pairs_)
    if (p.valid || p.authenticated_in)
      if (auto t = pair_transport(p)) previous_accepted_.insert({t->local, t->peer});
  local_ = std::move(new_local);
  remote_.reset();
  locals_.clear();
  remotes_.clear();
  pairs_.clear();
  triggered_.clear();
  transactions_.clear();
  mdns_.clear();
  selected_.reset();
  remote_end_ = false;
  next_check_.reset();
  first_valid_at_.reset();
  next_consent_.reset();
  all_failed_since_.reset();
  gathering_ = RTCIceGatheringState::kNew;
  events_.push_back(event::GatheringState{gathering_});
}

void IceAgent::note_tcp_stream(const SocketAddress& local, const SocketAddress& peer) {
  // Streams are keyed by local and peer address. An active candidate's pair gets its transport
  // from this entry, so a check may now be possible and the timer is armed.
  tcp_streams_[{local, peer}] = true;
  if (!next_check_) next_check_ = now_;
}

void IceAgent::close() {
  // The queues of packets and events are not cleared, so the closed state can still be polled.
  if (closed_) return;
  closed_ = true;
  transactions_.clear();
  triggered_.clear();
  mdns_.clear();
  set_state(RTCIceConnectionState::kClosed);
}

bool IceAgent::can_pair(const LocalEntry& l, const RemoteEntry& r) const {
  const auto& lc = l.candidate;
  const auto& rc = r.candidate;
  // Only component 1 is paired, and a remote whose name has not resolved yet is left out until
  // handle_mdns gives it an address.
  if (lc.component != 1 || rc.component != 1 || !r.address) return false;
  if (lc.type == CandidateType::kServerReflexive || lc.protocol != rc.protocol) return false;
  auto laddr = lc.socket_address();
  if (!laddr || laddr->family() != r.address->family()) return false;
  // A loopback address pairs only with another loopback address.
  if (laddr->is_loopback() != r.address->is_loopback()) return false;
  // An IPv6 link-local peer is reached only through the interface of a link-local base.
  if (!r.address->is_v4() && r.address->is_link_local() && !laddr->is_link_local()) return false;
  // The TCP roles must complement each other: one side opens and the other listens, or both open
  // at once.
  if (lc.protocol == Protocol::kTcp) {
    return (lc.tcp_type == TcpType::kActive && rc.tcp_type == TcpType::kPassive) ||
           (lc.tcp_type == TcpType::kPassive && rc.tcp_type == TcpType::kActive) ||
           (lc.tcp_type == TcpType::kSimultaneousOpen && rc.tcp_type == TcpType::kSimultaneousOpen);
  }
  return true;
}

// A pair's position in pairs_ is its identity: selected_ holds such an index, so the list is not
// sorted by priority. A pair that exists already is returned with its state untouched, which makes
// forming pairs from either side repeatable.
size_t IceAgent::find_or_add_pair(size_t local, size_t remote) {
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  Pair p;
  p.local = local;
  p.remote = remote;
  // Frozen while another pair of the same foundation is still to be or being checked
  // (RFC 8445 6.1.2.6, RFC 8838 for pairs formed later).
  for (const auto& other : pairs_)
    if ((other.state == PairState::kWaiting || other.state == PairState::kInProgress ||
         other.state == PairState::kFrozen) &&
        same_foundation(other, p))
      p.state = PairState::kFrozen;
  pairs_.push_back(p);
  return pairs_.size() - 1;
}

bool IceAgent::same_foundation(const Pair& a, const Pair& b) const {
  return locals_[a.local].candidate.foundation == locals_[b.local].candidate.foundation &&
         remotes_[a.remote].candidate.foundation == remotes_[b.remote].candidate.foundation;
}

void IceAgent::form_pairs_for_remote(size_t remote) {
  for (size_t l = 0; l < locals_.size(); ++l)
    if (can_pair(locals_[l], remotes_[remote])) find_or_add_pair(l, remote);
}

void IceAgent::form_pairs_for_local(size_t local) {
  for (size_t r = 0; r < remotes_.size(); ++r)
    if (can_pair(locals_[local], remotes_[r])) find_or_add_pair(local, r);
}

uint64_t IceAgent::pair_priority(const Pair& p) const {
  uint64_t l = locals_[p.local].candidate.priority;
  uint64_t r = remotes_[p.remote].candidate.priority;
  uint64_t g = controlling_ ? l : r;
  uint64_t d = controlling_ ? r : l;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// The addresses a check or data would use, or nothing while the pair cannot send. The local side
// comes from the base if there is one, then from the pair's own TCP address, then from an open
// stream.
std::optional<TransportContext> IceAgent::pair_transport(const Pair& p) const {
  const auto& l = locals_[p.local];
  const auto& r = remotes_[p.remote];
  if (!r.address) return std::nullopt;
  TransportContext t;
  t.peer = *r.address;
  t.protocol = l.candidate.protocol;
  if (l.base) {
    t.local = *l.base;
    // Signalled link-local addresses carry no scope: the peer is on our base's link.
    if (!t.peer.is_v4() && t.peer.is_link_local() && t.peer.scope_id() == 0)
      t.peer.set_scope_id(t.local.scope_id());
    return t;
  }
  if (p.tcp_local) {
    t.local = *p.tcp_local;
    return t;
  }
  if (l.candidate.protocol == Protocol::kTcp && l.candidate.tcp_type == TcpType::kActive) {
    auto ip = l.candidate.address;
    // The local port of an outgoing connection is not known beforehand, so the stream is matched
    // by its peer and by local IP alone.
    for (const auto& [key, open] : tcp_streams_)
      if (open && key.second == *r.address && key.first.ip_string() == ip) {
        t.local = key.first;
        return t;
      }
  }
  return std::nullopt;
}

std::optional<size_t> IceAgent::find_local(const TransportContext& t) const {
  // Server-reflexive and active TCP candidates have no base and are passed over here. A packet
  // that reached a server-reflexive address is thus credited to the host candidate behind it.
  for (size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].base && *locals_[i].base == t.local &&
        locals_[i].candidate.protocol == t.protocol)
      return i;
  if (t.protocol == Protocol::kTcp) {
    // A stream we opened from an active candidate: its local port is the stream's own.
    for (size_t i = 0; i < locals_.size(); ++i) {
      const auto& c = locals_[i].candidate;
      if (c.protocol == Protocol::kTcp && c.tcp_type == TcpType::kActive &&
          c.address == t.local.ip_string())
        return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> IceAgent::find_remote(const SocketAddress& a, Protocol p) const {
  for (size_t i = 0; i < remotes_.size(); ++i) {
    const auto& r = remotes_[i];
    if (!r.address || r.candidate.protocol != p) continue;
    SocketAddress known = *r.address;
    // A known address with scope 0 takes the scope of the packet's source, so it matches a source
    // with scope 3. A known scope other than 0 must be equal.
    if (known.scope_id() == 0) known.set_scope_id(a.scope_id());  // signalled without scope
    if (known == a) return i;
  }
  return std::nullopt;
}

std::vector<Candidate> IceAgent::local_candidates() const {
  std::vector<Candidate> out;
  for (const auto& l : locals_) out.push_back(l.candidate);
  return out;
}

std::vector<Candidate> IceAgent::remote_candidates() const {
  std::vector<Candidate> out;
  for (const auto& r : remotes_) out.push_back(r.candidate);
  return out;
}

std::optional<RTCIceCandidatePair> IceAgent::selected_pair() const {
  // During a restart the old pair is reported until a new one is selected.
  if (!selected_) return previous_pair_;
  const auto& p = pairs_[*selected_];
  return RTCIceCandidatePair{locals_[p.local].candidate, remotes_[p.remote].candidate};
}

std::optional<TransportContext> IceAgent::selected_transport() const {
  if (closed_) return std::nullopt;
  // Data keeps flowing over the old path until the restart has selected a new one.
  if (!selected_) return previous_transport_;
  if (state_ == RTCIceConnectionState::kFailed) return std::nullopt;  // consent expired
  return pair_transport(pairs_[*selected_]);
}

// The selected pair is not the sole source: a peer may send on another pair that was validated or
// on which an authenticated check came in.
bool IceAgent::accepts_from(const TransportContext& transport) const {
  if (closed_) return false;
  for (const auto& p : pairs_) {
    if (!p.valid && !p.authenticated_in) continue;
    auto t = pair_transport(p);
    if (t && t->local == transport.local && t->peer == transport.peer &&
        t->protocol == transport.protocol)
      return true;
  }
  return previous_accepted_.contains({transport.local, transport.peer});
}

std::optional<Duration> IceAgent::selected_rtt() const {
  // Unlike the pair and the transport, the round-trip time has no fallback to the value from
  // before a restart.
  if (!selected_) return std::nullopt;
  return pairs_[*selected_].rtt;
}

bool IceAgent::is_mdns_packet(const TaggedPacket& packet) { return packet.from_mdns_socket; }

Result<void> IceAgent::handle_receive(Instant now, const TaggedPacket& packet) {
  if (closed_) return {};
  now_ = std::max(now_, now);
  // Tested before the STUN check, which an mDNS answer would not pass.
  if (is_mdns_packet(packet)) {
    handle_mdns(packet);
    return {};
  }
  if (!stun::looks_like_stun(packet.payload))
    return fail(ErrorKind::kProtocol, "not a STUN message");
  auto msg = stun::Message::decode(packet.payload);
  if (!msg) return tq::Unexpected(msg.error());
  // Other STUN methods are dropped without an error, since the message itself was well formed.
  if (msg->method() != stun::Method::kBinding) return {};
  switch (msg->cls()) {
    case stun::Class::kRequest:
      handle_request(packet, *msg);
      break;
    case stun::Class::kSuccess:
    case stun::Class::kError:
      handle_response(packet, *msg);
      break;
    case stun::Class::kIndication:
      break;  // keepalives need no answer (RFC 8445 11)
  }
  // A request or response may have changed pairs, consent or the selection, so the state is worked
  // out afterwards.
  update_state(now_);
  return {};
}

void IceAgent::queue_mdns(const std::string& name, Instant now) {
  // Candidates that share a name share one query, and a query already running keeps its progress.
  if (mdns_.contains(name)) return;
  mdns_[name] = MdnsQuery{now, 0};
}

void IceAgent::handle_mdns(const TaggedPacket& packet) {
  auto records = parse_mdns_response(packet.payload);
  if (!records) return;
  for (const auto& rec : *records) {
    auto it = mdns_.find(rec.name);
    if (it == mdns_.end()) continue;
    bool resolved = false;
    // The index advances only when the entry stays: a merge erases entry i, and the next one moves
    // into its place. The scan covers the whole list because several candidates, for instance with
    // different ports, may have the same name.
    for (size_t i = 0; i < remotes_.size();) {
      auto& r = remotes_[i];
      if (r.address || tq::base::ascii_lower(r.candidate.address) != rec.name) {
        ++i;
        continue;
      }
      SocketAddress a = rec.address;
      // The answer holds only an IP address; the port is the one that was signalled.
      a.set_port(r.candidate.port);
      resolved = true;
      tq::base::logger("rtc::ice")
          ->debug("mDNS name {} resolved to {}", tq::base::peer_text(rec.name), a.to_string());
      if (merge_into_peer_reflexive(i, a)) continue;
      r.address = a;
      form_pairs_for_remote(i);
      ++i;
    }
    // The query ends once it has given an address to at least one candidate. A later record for
    // the same name then finds no query, so the first address is the one used.
    if (resolved) {
      mdns_.erase(it);
      if (!next_check_) next_check_ = now_;
    }
  }
  update_state(now_);
}

// The peer's checks usually arrive before its name resolves, and they made a peer-reflexive
// candidate of the same address. That one becomes the signalled candidate, as it would had the
// candidate come with its address (RFC 8445 7.3.1.3), and the pairs it has keep their state.
bool IceAgent::merge_into_peer_reflexive(size_t named, const SocketAddress& resolved) {
  // A reference into remotes_: its fields have to be copied before the erase below moves the
  // entries.
  const Candidate& signalled = remotes_[named].candidate;
  for (size_t j = 0; j < remotes_.size(); ++j) {
    auto& r = remotes_[j];
    if (j == named || r.candidate.type != CandidateType::kPeerReflexive || !r.address ||
        r.candidate.protocol != signalled.protocol)
      continue;
    SocketAddress known = resolved;  // an answer carries no scope; the check's source does
    if (known.scope_id() == 0) known.set_scope_id(r.address->scope_id());
    if (known != *r.address) continue;
    r.candidate.type = signalled.type;
    r.candidate.foundation = signalled.foundation;
    r.candidate.priority = signalled.priority;
    r.candidate.related_address = signalled.related_address;
    r.candidate.related_port = signalled.related_port;
    // The named entry has no pairs yet (it had no address); later entries move down by one.
    remotes_.erase(remotes_.begin() + static_cast<std::ptrdiff_t>(named));
    // Pairs refer to remotes by index: with entry 2 erased, a pair that pointed to remote 3 now
    // points to 2. Without this step it would name the wrong candidate.
    for (auto& p : pairs_)
      if (p.remote > named) --p.remote;
    return true;
  }
  return false;
}

// A random delay between 80 and 120 percent of the interval, so that checks do not fall into step:
// 5000 ms gives 4000 to 6000 ms.
Duration IceAgent::consent_delay() {
  auto base = std::chrono::duration_cast<std::chrono::milliseconds>(config_.consent_interval);
  auto low = static_cast<uint64_t>(base.count()) * 8 / 10;
  auto high = static_cast<uint64_t>(base.count()) * 12 / 10;
  return std::chrono::milliseconds(tq::base::random_in_range(low, high));
}

void IceAgent::set_state(RTCIceConnectionState s) {
  if (state_ == s) return;
  // Indexed by the numeric value of the state, so the names must stay in the order of the enum.
  static constexpr const char* kNames[] = {"unspecified", "new",          "checking", "connected",
                                           "completed",   "disconnected", "failed",   "closed"};
  tq::base::logger("rtc::ice")
      ->debug("ICE connection state {} -> {}", kNames[static_cast<int>(state_)],
              kNames[static_cast<int>(s)]);
  state_ = s;
  events_.push_back(event::ConnectionState{s});
}

// Derives the connection state from the age of consent when a pair is selected, otherwise from
// whether a pair or name may still succeed. Callers run it after they change any of these.
void IceAgent::update_state(Instant now) {
  if (closed_) return;
  if (selected_) {
    // Consent that expired comes back with the next answered consent check.
    auto since = now - pairs_[*selected_].last_consent;
    // The consent timeout is tested first, so failure wins when both limits have passed.
    if (since >= config_.consent_timeout)
      set_state(RTCIceConnectionState::kFailed);
    else if (since >= config_.disconnected_timeout)
      set_state(RTCIceConnectionState::kDisconnected);
    else
      set_state(RTCIceConnectionState::kConnected);
    return;
  }
  if (previous_transport_) return;  // a restart in progress keeps the old state
  // An unresolved name may still give a pair, so it holds off failure. A waiting or frozen pair
  // counts only when it could be checked: remote credentials are set and it has a transport, which
  // an active TCP pair lacks until its stream is open.
  bool pending = !mdns_.empty();
  for (const auto& p : pairs_) {
    if (p.state == PairState::kInProgress ||
        ((p.state == PairState::kWaiting || p.state == PairState::kFrozen) && remote_ &&
         pair_transport(p)))
      pending = true;
    if (p.valid) pending = true;  // nomination is on its way
  }
  if (pending) {
    all_failed_since_.reset();
    if (remote_) set_state(RTCIceConnectionState::kChecking);
    return;
  }
  // With no pairs yet, a new agent stays new instead of starting the grace period.
  if (pairs_.empty() && state_ == RTCIceConnectionState::kNew) return;
  if (!remote_) return;
  // The period runs from the first moment nothing was pending, and later calls keep that start.
  // The end of the remote candidates cuts it short, as no further pair is expected from
  // signalling.
  if (!all_failed_since_) all_failed_since_ = now;
  if (remote_end_ || now - *all_failed_since_ >= config_.failed_grace)
    set_state(RTCIceConnectionState::kFailed);
  else if (state_ == RTCIceConnectionState::kNew)
    set_state(RTCIceConnectionState::kChecking);
}

std::optional<TaggedPacket> IceAgent::poll_transmit() {
  // Packets leave in the order they were queued; the caller polls until the result is empty.
  if (out_.empty()) return std::nullopt;
  auto p = std::move(out_.front());
  out_.pop_front();
  return p;
}

std::optional<IceEvent> IceAgent::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace rtc::ice
