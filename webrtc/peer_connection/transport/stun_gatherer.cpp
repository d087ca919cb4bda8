/*
 * Finds UDP candidates for ICE: host candidates straight from the local addresses, and
 * server-reflexive ones by asking STUN servers which address they see. It touches no socket: the
 * owner sends what poll_transmit returns, passes replies to handle_read and calls handle_timeout
 * when poll_timeout falls due. gather() creates one client per local and server address pair, and
 * each client collects its replies and timeouts as outcomes. gather_server_reflexive turns those
 * outcomes into candidates or resends and hands out the queued events, so it has to be called
 * after reads and timeouts. When the last client is gone, StunComplete ends the gathering.
 */
#include "webrtc/peer_connection/transport/stun_gatherer.hpp"

#include <fmt/format.h>

#include "tq-base/log.hpp"

namespace webrtc {

namespace {

auto& log() {
  static auto l = tq::base::logger("webrtc::peer_connection::transport::stun_gatherer");
  return l;
}

}  // namespace

// The packet is stamped with clock_, the last time the client was told, rather than with a fresh
// clock reading.
void StunClient::queue(std::vector<uint8_t> bytes) {
  rtc::TaggedPacket p;
  p.now = clock_;
  p.transport = {key_.local_addr, key_.peer_addr, rtc::Protocol::kUdp, std::nullopt};
  p.payload = std::move(bytes);
  outgoing_.push_back(std::move(p));
}

void StunClient::send_request(const rtc::stun::Message& request) {
  auto bytes = request.encode({}, false);
  // The encoded bytes are copied here before the line below moves them away, because a resend
  // needs them again. The attempt count starts at 0 and the first wait is one kStunRto.
  pending_[request.transaction_id()] = {bytes, 0, clock_ + kStunRto};
  queue(std::move(bytes));
}

// Resends the same bytes under the same transaction id, so a late reply to an earlier send still
// matches. The wait grows by one kStunRto each time: attempts 0 is stored as 1 and waits two,
// attempts 1 is stored as 2 and waits three.
void StunClient::retransmit(const rtc::stun::TransactionId& id, std::vector<uint8_t> request,
                            uint32_t attempts) {
  if (closed_) return;
  pending_[id] = {request, attempts + 1, clock_ + kStunRto * (attempts + 2)};
  queue(std::move(request));
}

// Only moves expired requests to finished_ as errors. Whether to resend or give up is decided in
// gather_server_reflexive, which needs the request bytes and the attempt count carried along here.
rtc::Result<void> StunClient::handle_timeout(Instant now) {
  advance_clock(now);
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A deadline equal to now is due: the driver wakes exactly at the deadline it was given.
    if (it->second.deadline <= clock_) {
      finished_.push_back({it->first,
                           rtc::Error{rtc::ErrorKind::kGeneral, "transaction is timed out"},
                           std::move(it->second.request), it->second.attempts});
      // erase returns the next entry, which is why the loop header has no increment.
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

// A packet that does not decode is returned as an error and leaves the pending requests alone, so
// their timeouts still run.
rtc::Result<void> StunClient::handle_read(const rtc::TaggedPacket& packet) {
  advance_clock(packet.now);
  auto msg = rtc::stun::Message::decode(packet.payload);
  if (!msg) return tq::Unexpected(std::move(msg).error());
  auto it = pending_.find(msg->transaction_id());
  if (it == pending_.end()) return {};  // late or foreign: ignored
  finished_.push_back(
      {it->first, std::move(*msg), std::move(it->second.request), it->second.attempts});
  // With the entry gone, a second copy of the same reply finds nothing and is ignored.
  pending_.erase(it);
  return {};
}

// Returns the earliest deadline, or nothing when no request is waiting.
std::optional<Instant> StunClient::poll_timeout() const {
  std::optional<Instant> best;
  for (const auto& [id, p] : pending_)
    if (!best || p.deadline < *best) best = p.deadline;
  return best;
}

std::optional<rtc::TaggedPacket> StunClient::poll_transmit() {
  if (outgoing_.empty()) return std::nullopt;
  auto p = std::move(outgoing_.front());
  outgoing_.pop_front();
  return p;
}

void StunClient::close() {
  closed_ = true;
  pending_.clear();
  finished_.clear();
}

// Leaves an empty list behind, so each outcome is handed out once and the caller can call
// retransmit while walking the result.
std::vector<StunClient::Finished> StunClient::take_finished() {
  return std::exchange(finished_, {});
}

// Turns "stun:host" into "host:" plus kStunDefaultPort and "stun:host:5000" into "host:5000".
// Other schemes give nothing; "stuns:" is among them, since its fifth character is not a colon.
std::optional<std::string> stun_server_text(std::string_view url) {
  if (url.size() < 5 || url.substr(0, 5) != "stun:") return std::nullopt;
  std::string text(url.substr(5));
  if (text.find(':') == std::string::npos) text += fmt::format(":{}", kStunDefaultPort);
  return text;
}

StunGatherer::StunGatherer(std::vector<rtc::SocketAddress> local_addrs,
                           std::vector<rtc::RTCIceServer> ice_servers,
                           rtc::RTCIceTransportPolicy policy, std::shared_ptr<Runtime> runtime)
    : local_addrs_(std::move(local_addrs)),
      ice_servers_(std::move(ice_servers)),
      runtime_(std::move(runtime)),
      policy_(policy) {}

// Drops the clients, packets and events of the previous round but keeps the local addresses. Going
// back to New lets gather() start again.
void StunGatherer::reset(std::vector<rtc::RTCIceServer> ice_servers,
                         rtc::RTCIceTransportPolicy policy) {
  for (auto& [key, client] : clients_) client.close();
  clients_.clear();
  outgoing_.clear();
  events_.clear();
  ice_servers_ = std::move(ice_servers);
  policy_ = policy;
  state_ = GatherState::New;
}

// Stops at the first address that fails; candidates queued before it stay queued.
rtc::Result<void> StunGatherer::gather_host_candidates() {
  for (const auto& addr : local_addrs_) {
    auto c = rtc::ice::make_host_candidate(addr, rtc::Protocol::kUdp);
    if (!c) return tq::Unexpected(std::move(c).error());
    events_.push_back(StunCandidate{rtc::ice::to_init(*c)});
  }
  return {};
}

Task<rtc::Result<void>> StunGatherer::gather() {
  if (state_ == GatherState::Gathering) co_return rtc::Result<void>{};
  // Set before the first co_await, so a second call made while this one is suspended returns at
  // once.
  state_ = GatherState::Gathering;
  // Under the relay policy no candidates are gathered here, so control falls through to
  // complete_if_empty.
  if (policy_ != rtc::RTCIceTransportPolicy::kRelay) {
    if (auto host = gather_host_candidates(); !host) {
      // Nothing more will come from this gathering; saying so lets end-of-candidates through.
      state_ = GatherState::Complete;
      events_.push_back(StunComplete{});
      co_return host;
    }
    // Copies, because reset() can replace ice_servers_ while this coroutine is suspended in
    // resolve_host, which would invalidate a loop over the member.
    auto servers = ice_servers_;
    auto locals = local_addrs_;
    for (const auto& server : servers) {
      for (const auto& url : server.urls) {
        auto text = stun_server_text(url);
        if (!text) continue;
        for (const auto& local : locals) {
          log()->debug("Resolving STUN server: {}", *text);
          auto resolved = co_await runtime_->resolve_host(*text);
          if (!resolved) {
            log()->error("Failed to gather stun client: {}", resolved.error().display());
            continue;
          }
          std::optional<rtc::SocketAddress> server_addr;
          // Takes the first resolved address of the same IP family as the local one, since an IPv4
          // socket cannot send to an IPv6 peer. Without a match only this pair is skipped and
          // gathering goes on.
          for (const auto& r : *resolved) {
            auto a = to_rtc(r);
            if (a.is_v4() == local.is_v4()) {
              server_addr = a;
              break;
            }
          }
          if (!server_addr) {
            log()->error("Failed to gather stun client: {}",
                         fmt::format("Failed to resolve STUN server hostname to {} address "
                                     "(local_addr is {})",
                                     local.is_v4() ? "IPv4" : "IPv6", local.to_string()));
            continue;
          }
          log()->debug("Resolved STUN server {} to {}", *text, *server_addr);
          log()->debug("STUN client bound to {}", local);
          FourTuple key{local, *server_addr};
          StunClient client(key, runtime_->now());
          // Only queues the request; it leaves through poll_transmit.
          client.send_request(rtc::stun::Message::request(rtc::stun::Method::kBinding));
          // Two URLs that resolve to the same server share a key for a given local address, and
          // the later client replaces the earlier one.
          clients_.insert_or_assign(key, std::move(client));
        }
      }
    }
  }
  // Completes at once if no client was created; otherwise completion waits until the last one is
  // removed.
  complete_if_empty();
  co_return rtc::Result<void>{};
}

void StunGatherer::complete_if_empty() {
  // The state check keeps a second StunComplete from being queued for the same gathering.
  if (clients_.empty() && state_ != GatherState::Complete) {
    state_ = GatherState::Complete;
    events_.push_back(StunComplete{});
  }
}

void StunGatherer::remove_client(const FourTuple& key) {
  auto it = clients_.find(key);
  // A key may be listed more than once in one pass, so one that is already gone is no error.
  if (it == clients_.end()) return;
  it->second.close();
  clients_.erase(it);
}

// Handles all finished outcomes, then returns a single event, so it should be called until it
// returns nothing. Host candidates come out here as well.
std::optional<StunGathererEvent> StunGatherer::gather_server_reflexive() {
  // Removal waits until the loop is over, because erasing from clients_ while walking it would
  // invalidate the iterator.
  std::vector<FourTuple> done;
  for (auto& [key, client] : clients_) {
    for (auto& f : client.take_finished()) {
      if (auto* err = std::get_if<rtc::Error>(&f.outcome)) {
        // attempts is 0 for the first send, so a silent server gets that one plus
        // kStunMaxRetransmissions resends before the client gives up.
        if (f.attempts < kStunMaxRetransmissions) {
          client.retransmit(f.id, std::move(f.request), f.attempts);
          continue;
        }
        log()->error("STUN error: {}", err->display());
        done.push_back(key);  // gave up: the client has nothing more to offer
        continue;
      }
      const auto& msg = std::get<rtc::stun::Message>(f.outcome);
      auto mapped = msg.get_xor_address(rtc::stun::attr::kXorMappedAddress);
      if (!mapped) {
        log()->error("Failed to get xor mapped message: {}", mapped.error().display());
        done.push_back(key);
        continue;
      }
      auto c = rtc::ice::make_server_reflexive_candidate(*mapped, key.local_addr);
      if (!c) {
        log()->error("Failed to new_candidate_server_reflexive: {}", c.error().display());
        done.push_back(key);
        continue;
      }
      // Queued before the client is removed below, so the last candidate comes out ahead of
      // StunComplete.
      events_.push_back(StunCandidate{rtc::ice::to_init(*c)});
      done.push_back(key);
    }
  }
  for (const auto& key : done) {
    remove_client(key);
    complete_if_empty();
  }
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Empties every client into the shared queue first; a packet moved there is still sent if its
// client is removed afterwards.
std::optional<rtc::TaggedPacket> StunGatherer::poll_transmit() {
  for (auto& [key, client] : clients_)
    while (auto p = client.poll_transmit()) outgoing_.push_back(std::move(*p));
  if (outgoing_.empty()) return std::nullopt;
  auto p = std::move(outgoing_.front());
  outgoing_.pop_front();
  return p;
}

// A failed send ends the client without a resend, so that a dead route does not hold up
// completion. An unknown key is ignored.
void StunGatherer::handle_write_failure(const FourTuple& key) {
  if (!clients_.count(key)) return;
  remove_client(key);
  complete_if_empty();
}

// Both ends must match, which tells a STUN server's replies from other traffic on the same local
// address.
bool StunGatherer::owns_packet(const rtc::TaggedPacket& packet) const {
  for (const auto& [key, client] : clients_)
    if (key.local_addr == packet.transport.local && key.peer_addr == packet.transport.peer)
      return true;
  return false;
}

// A packet that belongs to no client is dropped and counts as success.
rtc::Result<void> StunGatherer::handle_read(const rtc::TaggedPacket& packet) {
  for (auto& [key, client] : clients_)
    if (key.local_addr == packet.transport.local && key.peer_addr == packet.transport.peer)
      return client.handle_read(packet);
  return {};
}

std::optional<Instant> StunGatherer::poll_timeout() const {
  std::optional<Instant> best;
  for (const auto& [key, client] : clients_) {
    auto t = client.poll_timeout();
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

// Only marks requests as expired; the resends are queued by the next gather_server_reflexive and
// leave through poll_transmit.
rtc::Result<void> StunGatherer::handle_timeout(Instant now) {
  for (auto& [key, client] : clients_) {
    auto r = client.handle_timeout(now);
    if (!r) return r;
  }
  return {};
}

}  // namespace webrtc
