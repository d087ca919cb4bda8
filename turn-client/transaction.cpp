// Transactions: start, retransmission and time-out, the stale-nonce re-send, and the inbound
// dispatch of answers, Data indications and ChannelData.
#include <fmt/format.h>

#include <algorithm>

#include "tq-base/hex.hpp"
#include "tq-base/log.hpp"
#include "turn-client/internal.hpp"

namespace turn {

using rtc::stun::Class;
using rtc::stun::Message;
using rtc::stun::Method;
namespace attr = rtc::stun::attr;

namespace {
// Counts expired waits, not packets: six of them re-send and the seventh ends the transaction, so
// a UDP request leaves at most seven times.
constexpr uint16_t kMaxRetransmissions = 7;
// Upper limit for the doubling wait. From 200 ms it is reached after three steps: 400, 800, 1600.
constexpr uint64_t kMaxIntervalMs = 1600;
constexpr auto kReliableTimeout = std::chrono::seconds(10);
// Carried from each re-send to the next, so a server that keeps answering 438 cannot keep the
// client in a loop.
constexpr uint8_t kMaxStaleNonceResends = 2;

// A reliable transport gets one long wait because nothing is re-sent on it; otherwise this is the
// first retransmission wait.
Instant first_deadline(const TurnClient& c, Instant now) {
  if (c.reliable) return now + kReliableTimeout;
  return now + std::chrono::milliseconds(c.rto_ms);
}

// Kinds count as signed unless named here, so a kind added later has its successes checked against
// the transaction's key.
bool is_signed(TransactionKind::Type t) { return t != TransactionKind::Type::AnonymousAllocate; }

// RFC 8489 section 9.2.5: an answer to a signed request is only taken when it proves the key.
// Error answers are read unsigned (401 and 438 carry the new NONCE before any key is shared).
bool answer_verifies(const TurnTransaction& t, const Message& m) {
  if (m.cls() != Class::kSuccess || !is_signed(t.kind.type)) return true;
  // A success without MESSAGE-INTEGRITY fails as well; otherwise leaving the attribute out would
  // avoid the check.
  return m.has_integrity() && m.check_integrity(t.integrity_key);
}

// Re-sends the request with the server's new nonce when the stale-nonce rule applies.
Result<bool> resend_for_stale_nonce(TurnClient& c, const TurnTransaction& t, const Message& m,
                                    Instant now) {
  using Type = TransactionKind::Type;
  // False hands the answer on to its normal handler. That happens for successes, for other error
  // codes and once both re-sends are used.
  if (m.cls() != Class::kError || t.stale_nonce_resends >= kMaxStaleNonceResends) return false;
  if (!detail::is_error_code(m, 438)) return false;
  auto nonce = m.get_string(attr::kNonce);
  if (!nonce) {
    detail::client_log().warn("{}: 438 (Stale Nonce) without a NONCE; not retried", m.type_name());
    return false;
  }
  TransactionKind kind = t.kind;
  std::vector<uint8_t> key;
  if (kind.type == Type::AuthenticatedAllocate) {
    // No allocation exists yet to hold the key, so it is derived again from the client's
    // credentials, and the nonce travels in the transaction kind.
    key = rtc::stun::long_term_key(c.username, c.realm, c.password);
    kind.nonce = *nonce;
  } else if (kind.type == Type::CreatePermission || kind.type == Type::Refresh ||
             kind.type == Type::ChannelBind) {
    // The nonce is stored in the allocation too, so its later requests start with the current one.
    // If the allocation has gone, the error goes to the normal handler.
    auto a = c.allocations.find(kind.relayed);
    if (a == c.allocations.end()) return false;
    a->second.nonce = *nonce;
    key = a->second.integrity_key;
  } else {
    return false;
  }
  auto old = Message::decode(t.raw);
  if (!old) return fail_other(old.error().display());
  // The content changes, so this is a new request with a new id and not a retransmission of the
  // old one.
  Message again(old->method(), old->cls(), rtc::stun::new_transaction_id());
  for (const auto& a : old->attributes()) {
    // The integrity and fingerprint values cover the old bytes, so they are dropped and encode
    // computes new ones. The old nonce goes too, which leaves a single NONCE at the end.
    if (a.type == attr::kMessageIntegrity || a.type == attr::kNonce ||
        a.type == attr::kMessageIntegritySha256 || a.type == attr::kFingerprint)
      continue;
    again.add(a.type, a.value);
  }
  again.add_string(attr::kNonce, *nonce);
  auto raw = again.encode(key, true);

  TurnTransaction next;
  next.kind = std::move(kind);
  next.raw = raw;
  next.destination = t.destination;
  next.local_addr = t.local_addr;
  next.wire_id = again.transaction_id();
  // The caller knows the request by its first id, so this one is kept while the wire id changes.
  next.report_id = t.report_id;
  // The re-send starts with the first wait and a count of zero, so it gets the full retransmission
  // schedule again.
  next.interval_ms = c.rto_ms;
  next.retransmissions = 0;
  next.deadline = first_deadline(c, now);
  next.protocol = c.protocol;
  next.reliable = c.reliable;
  next.stale_nonce_resends = static_cast<uint8_t>(t.stale_nonce_resends + 1);
  next.integrity_key = std::move(key);
  detail::client_log().debug("{} answered 438 (Stale Nonce); re-sent with the new nonce (retry {})",
                             old->type_name(), next.stale_nonce_resends);
  // Copied first, because next is moved into the map before the packet is queued.
  const auto destination = next.destination;
  c.transactions.insert_or_assign(next.wire_id, std::move(next));
  detail::queue_transmit(c, now, std::move(raw), destination);
  return true;
}

Result<void> handle_response(TurnClient& c, const Message& m, Instant now) {
  using Type = TransactionKind::Type;
  auto it = c.transactions.find(m.transaction_id());
  if (it == c.transactions.end()) {
    // Late and duplicate answers are normal on UDP, so they end here as success without an event.
    detail::client_log().debug("no transaction for {}", hex_id(m.transaction_id()));
    return {};
  }
  if (!answer_verifies(it->second, m)) {
    // Discarded as never received: the transaction keeps its retransmissions and deadline.
    detail::client_log().debug("{} for {} does not verify; discarded", m.type_name(),
                               hex_id(m.transaction_id()));
    return {};
  }
  // Taken out of the map before any handler runs, since handlers get the whole client and may
  // change its transactions. It also means that an answer of the wrong method still ends the
  // transaction.
  TurnTransaction t = std::move(it->second);
  c.transactions.erase(it);
  // Comes before the dispatch, so handlers see a 438 just when it was not re-sent.
  auto resent = resend_for_stale_nonce(c, t, m, now);
  if (!resent) return tq::Unexpected<Error>(resent.error());
  if (*resent) return {};

  // Events use the id the caller knows, which differs from the message's own id after a re-send.
  const auto& id = t.report_id;
  switch (m.method()) {
    case Method::kBinding:
      if (m.cls() == Class::kError) {
        c.events.push_back(event::BindingError{id, detail::error_response(m)});
      } else if (auto mapped = m.get_xor_address(attr::kXorMappedAddress)) {
        c.events.push_back(event::BindingResponse{id, *mapped});
      } else {
        // A success without a readable mapped address is of no use to the caller, so it is
        // reported as an error event.
        c.events.push_back(event::BindingError{id, detail::attribute_error(mapped.error())});
      }
      return {};
    case Method::kAllocate:
      // The method comes from the packet and the kind from our own request. They have to agree, or
      // a handler would read fields of a kind it was not written for. Both Allocate kinds share
      // one handler.
      if (t.kind.type != Type::AnonymousAllocate && t.kind.type != Type::AuthenticatedAllocate)
        return {};
      return detail::turn_allocate(c, m, id, t.kind, now);
    case Method::kRefresh:
      if (t.kind.type != Type::Refresh) return {};
      return detail::turn_handle_refresh_response(c, m, t.kind, now);
    case Method::kCreatePermission:
      if (t.kind.type != Type::CreatePermission) return {};
      return detail::turn_handle_permission_response(c, m, id, t.kind);
    case Method::kChannelBind:
      if (t.kind.type != Type::ChannelBind) return {};
      return detail::turn_handle_channel_bind_response(c, m, t.kind, now);
    default:
      return {};
  }
}

Result<void> handle_stun(TurnClient& c, std::span<const uint8_t> packet, Instant now) {
  auto m = Message::decode(packet);
  if (!m) return fail_other(m.error().display());
  switch (m->cls()) {
    case Class::kIndication: {
      // Other indications expect no answer and are ignored without an error.
      if (m->method() != Method::kData) return {};
      auto peer = m->get_xor_address(attr::kXorPeerAddress);
      if (!peer) return tq::Unexpected<Error>(detail::attribute_error(peer.error()));
      const auto* data = m->find(attr::kData);
      // Both attributes are required. The error returns before the event is queued, so the caller
      // never sees a half-filled one.
      if (!data) return fail(ErrorKind::ErrAttributeNotFound);
      detail::client_log().debug("data indication received from {}", peer->to_string());
      c.events.push_back(event::DataIndicationOrChannelData{std::nullopt, *peer, data->value});
      return {};
    }
    case Class::kRequest:
      // Joins the fixed text and the message type, for example "unexpected STUN request message :
      // Binding request".
      return fail_other(fmt::format("{} : {}",
                                    make_error(ErrorKind::ErrUnexpectedStunrequestMessage).message,
                                    m->type_name()));
    // What remains are successes and errors, both matched by transaction id.
    default:
      return handle_response(c, *m, now);
  }
}

// Relies on is_channel_data having accepted the packet: four header bytes exist and length fits in
// what follows, so the indexing and the subspan stay in bounds.
Result<void> handle_channel_data(TurnClient& c, std::span<const uint8_t> packet) {
  const uint16_t number = static_cast<uint16_t>(packet[0] << 8 | packet[1]);
  const size_t length = static_cast<size_t>(packet[2] << 8 | packet[3]);
  // Two lookups: the number gives the peer's address as text, and that text is the key of the
  // binding. Both entries have to exist for the data to be delivered.
  auto name = c.channels_by_number.find(number);
  if (name == c.channels_by_number.end()) return fail(ErrorKind::ErrChannelBindNotFound);
  auto binding = c.bindings_by_peer.find(name->second);
  if (binding == c.bindings_by_peer.end()) return fail(ErrorKind::ErrChannelBindNotFound);
  detail::client_log().trace("channel data received from {} (ch={})",
                             binding->second.peer.to_string(), number);
  // Cuts off padding: 40 00 00 02 05 06 00 00 yields the two bytes 5 and 6.
  auto data = packet.subspan(4, length);
  c.events.push_back(event::DataIndicationOrChannelData{
      number, binding->second.peer, std::vector<uint8_t>(data.begin(), data.end())});
  return {};
}

}  // namespace

namespace detail {

// The static keeps the logger alive, so the returned reference stays valid after the call. It is
// created on first use.
spdlog::logger& client_log() {
  static auto l = tq::base::logger("turn::client");
  return *l;
}
spdlog::logger& relay_log() {
  static auto l = tq::base::logger("turn::relay");
  return *l;
}
spdlog::logger& transaction_log() {
  static auto l = tq::base::logger("turn::transaction");
  return *l;
}

// Only queues. The packet leaves when the caller takes it with turn_pop_transmit, and packets come
// out in the order they were queued here.
void queue_transmit(TurnClient& c, Instant now, std::vector<uint8_t> payload,
                    const SocketAddress& destination) {
  c.transmits.push_back(
      TurnTransmit{now, std::move(payload), c.local_addr, destination, c.protocol});
}

// A message whose error code is absent or unreadable matches no code.
bool is_error_code(const Message& m, uint16_t code) {
  auto e = m.get_error_code();
  return e && e->code == code;
}

// Gives text such as "Allocate error response (error 438: Stale Nonce)", or just the message type
// when there is no readable code.
Error error_response(const Message& m) {
  if (auto e = m.get_error_code())
    return Error{ErrorKind::Other, fmt::format("{} (error {})", m.type_name(), e->to_string())};
  return Error{ErrorKind::Other, m.type_name()};
}

// The codec's error is told apart by its message text, so the comparison uses the codec's own
// constants. Other texts are kept unchanged under Other.
Error attribute_error(const rtc::Error& e) {
  if (e.message == rtc::stun::kErrAttributeNotFound)
    return make_error(ErrorKind::ErrAttributeNotFound);
  if (e.message == rtc::stun::kErrAttributeSizeInvalid)
    return make_error(ErrorKind::ErrAttributeSizeInvalid);
  return Error{ErrorKind::Other, e.message};
}

}  // namespace detail

Error make_error(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ErrNilTurnSocket:
      return {kind, "no TURN server address"};
    case ErrorKind::ErrConnClosed:
      return {kind, "use of closed network connection"};
    case ErrorKind::ErrAttributeNotFound:
      // Reuses the codec's text, so the message reads the same whether the codec or this client
      // noticed the gap.
      return {kind, std::string(rtc::stun::kErrAttributeNotFound)};
    case ErrorKind::ErrAttributeSizeInvalid:
      return {kind, std::string(rtc::stun::kErrAttributeSizeInvalid)};
    case ErrorKind::ErrTryAgain:
      return {kind, "try again"};
    case ErrorKind::ErrUnexpectedResponse:
      return {kind, "unexpected response type"};
    case ErrorKind::ErrNoPermission:
      return {kind, "no permission for the peer"};
    case ErrorKind::ErrUnexpectedStunrequestMessage:
      return {kind, "unexpected STUN request message"};
    case ErrorKind::ErrNonStunmessage:
      return {kind, "non-STUN message from the STUN server"};
    case ErrorKind::ErrChannelBindNotFound:
      return {kind, "no binding found for the channel"};
    case ErrorKind::ErrAddressParseFailed:
      return {kind, "failed to parse the address"};
    case ErrorKind::ErrStreamNotExisted:
      return {kind, "Stream not existed"};
    case ErrorKind::Io:
      return {kind, "I/O error"};
    case ErrorKind::Utf8:
      return {kind, "invalid UTF-8"};
    case ErrorKind::Other:
      break;
  }
  // Reached for Other, which has no fixed text; callers with details build their own Error.
  return {ErrorKind::Other, "error"};
}

std::string hex_id(const TransactionId& id) { return tq::base::to_hex(id); }

// A STUN header is 20 bytes with the magic cookie 0x2112A442 at offset 4. The size test has to
// come first, as it guards the indexing.
bool is_stun(std::span<const uint8_t> p) {
  return p.size() >= 20 && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}

// Accepts surplus bytes as padding but not a length beyond the packet: 40 00 00 05 followed by
// four bytes is refused. The early return for short input also keeps size minus 4 from wrapping.
bool is_channel_data(std::span<const uint8_t> p) {
  if (p.size() < 4) return false;
  const uint16_t number = static_cast<uint16_t>(p[0] << 8 | p[1]);
  const size_t length = static_cast<size_t>(p[2] << 8 | p[3]);
  return number >= kFirstChannel && number <= kLastChannel && length <= p.size() - 4;
}

// raw has to be the encoding of request: the answer is matched by the id taken from request, but
// the bytes sent are raw. The first packet is queued at once, and starting again with an id in use
// replaces the earlier transaction.
TransactionId turn_start_transaction(TurnClient& c, Instant now, const Message& request,
                                     std::vector<uint8_t> raw, const SocketAddress& destination,
                                     TransactionKind kind, std::vector<uint8_t> integrity_key) {
  TurnTransaction t;
  t.kind = std::move(kind);
  // A copy stays for retransmission and for rebuilding the request after a 438; the original moves
  // into the queue below.
  t.raw = raw;
  t.destination = destination;
  t.local_addr = c.local_addr;
  t.wire_id = request.transaction_id();
  // Both ids start equal. A stale-nonce re-send changes the wire id and keeps this one.
  t.report_id = t.wire_id;
  t.interval_ms = c.rto_ms;
  t.protocol = c.protocol;
  t.reliable = c.reliable;
  t.deadline = first_deadline(c, now);
  t.integrity_key = std::move(integrity_key);
  detail::client_log().trace("start {} transaction {} to {}", request.type_name(),
                             hex_id(t.wire_id), destination.to_string());
  // Copied before t is moved, since it is needed for the map key and the return value.
  const auto id = t.wire_id;
  c.transactions.insert_or_assign(id, std::move(t));
  detail::queue_transmit(c, now, std::move(raw), destination);
  return id;
}

Result<TurnClient> turn_client_new(const TurnClientConfig& config) {
  auto resolve = [&](const std::string& text) -> Result<std::optional<SocketAddress>> {
    // Leaving a server out is allowed and gives an empty address, not an error.
    if (text.empty()) return std::optional<SocketAddress>{};
    auto a = SocketAddress::parse(text);
    // Names are resolved by the caller, which owns I/O; a text that is no address is its error.
    if (!a)
      return tq::Unexpected<Error>(Error{ErrorKind::Io, fmt::format("cannot resolve {}", text)});
    // Packets go out from the one local address, so a server of the other IP family could not be
    // reached from it.
    if (a->family() != config.local_addr.family()) return fail(ErrorKind::ErrAddressParseFailed);
    return std::optional<SocketAddress>(*a);
  };
  auto stun = resolve(config.stun_server);
  // The STUN server is checked first, so its error is the one reported when both are bad.
  if (!stun) return tq::Unexpected<Error>(stun.error());
  auto turn_addr = resolve(config.turn_server);
  if (!turn_addr) return tq::Unexpected<Error>(turn_addr.error());
  TurnClient c;
  c.stun_server_addr = *stun;
  c.turn_server_addr = *turn_addr;
  c.local_addr = config.local_addr;
  c.username = config.username;
  c.password = config.password;
  c.realm = config.realm;
  // Zero means not configured. It must not reach the timers, where doubling zero stays zero and
  // the waits would end at once.
  c.rto_ms = config.rto_ms == 0 ? 200 : config.rto_ms;
  c.protocol = config.protocol;
  c.refresh_interval = config.refresh_interval;
  return c;
}

Result<void> turn_handle_inbound(TurnClient& c, std::span<const uint8_t> packet,
                                 const SocketAddress& from, Instant now) {
  if (is_stun(packet)) return handle_stun(c, packet, now);
  if (is_channel_data(packet)) return handle_channel_data(c, packet);
  // Bytes that are neither format are an error from the STUN server, but from another address they
  // are ignored, since the socket may carry other traffic.
  if (c.stun_server_addr && from == *c.stun_server_addr) return fail(ErrorKind::ErrNonStunmessage);
  detail::client_log().trace("non-STUN/TURN packet, unhandled");
  return {};
}

// Moves overdue transactions one step, then runs the allocation timers. Meant to be called at the
// instant turn_poll_timeout gives; calling early changes no transaction.
void turn_handle_timeout(TurnClient& c, Instant now) {
  std::vector<TransactionId> timed_out;
  for (auto& [id, t] : c.transactions) {
    if (t.reliable) {
      // Uses up the count in one go, so the shared test below ends the transaction without a
      // re-send.
      if (now >= t.deadline) t.retransmissions = kMaxRetransmissions;
    } else if (t.retransmissions < kMaxRetransmissions && now >= t.deadline) {
      const uint16_t k = t.retransmissions;
      t.retransmissions = static_cast<uint16_t>(k + 1);
      t.interval_ms = std::min(2 * t.interval_ms, kMaxIntervalMs);
      // k is the count before this step. For k from 0 to 5 the packet goes out again; at 6 the
      // last wait is over and nothing is sent.
      if (k < kMaxRetransmissions - 1) {
        detail::transaction_log().trace("retransmitting transaction {} to {} (n_rtx={})",
                                        hex_id(id), t.destination.to_string(), t.retransmissions);
        c.transmits.push_back(TurnTransmit{now, t.raw, t.local_addr, t.destination, t.protocol});
      }
      // Counted from now and not from the missed deadline, so a late call sends one packet and
      // shifts the rest instead of sending a burst.
      t.deadline = now + std::chrono::milliseconds(t.interval_ms);
    }
    if (t.retransmissions >= kMaxRetransmissions) timed_out.push_back(id);
  }
  // Erased in a second pass because erasing inside the loop above would invalidate its iterator.
  // The event is built first, as it reads the entry.
  for (const auto& id : timed_out) {
    auto it = c.transactions.find(id);
    c.events.push_back(event::TransactionTimeout{it->second.report_id});
    c.transactions.erase(it);
  }
  // Runs last, so a request started by an allocation timer is not stepped in the same call.
  detail::handle_allocation_timers(c, now);
}

// Gives the earliest deadline of transactions and allocations, or nothing when there is none. It
// can lie in the past if the timer was not run in time.
std::optional<Instant> turn_poll_timeout(const TurnClient& c) {
  std::optional<Instant> out;
  auto take = [&](Instant at) {
    if (!out || at < *out) out = at;
  };
  for (const auto& [id, t] : c.transactions)
    if (t.retransmissions < kMaxRetransmissions) take(t.deadline);
  // An allocation has two timers, its own refresh and that of its permissions; the earlier one
  // counts.
  for (const auto& [relayed, a] : c.allocations)
    take(std::min(a.refresh_at, a.permissions_refresh_at));
  return out;
}

// Hands over the oldest packet and removes it. Callers repeat until it is empty, since one call
// into the client can queue several.
std::optional<TurnTransmit> turn_pop_transmit(TurnClient& c) {
  if (c.transmits.empty()) return std::nullopt;
  auto t = std::move(c.transmits.front());
  c.transmits.pop_front();
  return t;
}

// Same first-in, first-out rule as for packets, so events arrive in the order the client produced
// them.
std::optional<TurnEvent> turn_pop_event(TurnClient& c) {
  if (c.events.empty()) return std::nullopt;
  auto e = std::move(c.events.front());
  c.events.pop_front();
  return e;
}

// For logs: ids are in hex, and received data is shown by its size, not its content.
std::string to_string(const TurnEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The last branch takes whatever type is left and reads channel, peer and data, so a new
        // event type without these members fails to compile until it gets its own branch. The
        // channel prints in decimal: 0x4000 appears as 16384.
        if constexpr (std::is_same_v<T, event::TransactionTimeout>)
          return fmt::format("TransactionTimeout {{ id: {} }}", hex_id(v.id));
        else if constexpr (std::is_same_v<T, event::BindingResponse>)
          return fmt::format("BindingResponse {{ id: {}, mapped: {} }}", hex_id(v.id),
                             v.mapped.to_string());
        else if constexpr (std::is_same_v<T, event::BindingError>)
          return fmt::format("BindingError {{ id: {}, error: {} }}", hex_id(v.id), v.error.message);
        else if constexpr (std::is_same_v<T, event::AllocateResponse>)
          return fmt::format("AllocateResponse {{ id: {}, relayed: {} }}", hex_id(v.id),
                             v.relayed.to_string());
        else if constexpr (std::is_same_v<T, event::AllocateError>)
          return fmt::format("AllocateError {{ id: {}, error: {} }}", hex_id(v.id),
                             v.error.message);
        else if constexpr (std::is_same_v<T, event::CreatePermissionResponse>)
          return fmt::format("CreatePermissionResponse {{ id: {}, peer: {} }}", hex_id(v.id),
                             v.peer.to_string());
        else if constexpr (std::is_same_v<T, event::CreatePermissionError>)
          return fmt::format("CreatePermissionError {{ id: {}, error: {} }}", hex_id(v.id),
                             v.error.message);
        else
          return fmt::format("DataIndicationOrChannelData {{ channel: {}, peer: {}, {} bytes }}",
                             v.channel ? std::to_string(*v.channel) : "none", v.peer.to_string(),
                             v.data.size());
      },
      e);
}

}  // namespace turn
