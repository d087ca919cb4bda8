// Permissions (RFC 8656 section 9), channel bindings (section 12) and the two ways relayed data
// leaves: Send indications until a channel is bound, ChannelData after.
#include <fmt/format.h>

#include "turn-client/internal.hpp"

namespace turn {

using rtc::stun::Class;
using rtc::stun::Message;
using rtc::stun::Method;
namespace attr = rtc::stun::attr;

namespace {

// Age past which the next write to a peer renews its channel. RFC 8656 keeps a binding for 10
// minutes, so renewal starts at half of that, while the old binding still holds. No timer uses
// this value; an idle peer's channel is not renewed.
constexpr auto kBindingLifetime = std::chrono::seconds(300);

// The next channel number not bound to another peer. After the numbers wrap, a number still in
// use would take that peer's channel away and its ChannelData would be dropped.
uint16_t take_channel_number(TurnClient& c) {
  auto advance = [](uint16_t n) {
    return n == kLastChannel ? kFirstChannel : static_cast<uint16_t>(n + 1);
  };
  uint16_t number = c.next_channel;
  // Covers each number once: kLastChannel - kFirstChannel is 0x3FFF, so the loop runs at most
  // 0x4000 times. With all of them taken, `number` is back where it began and the search ends
  // instead of spinning.
  for (uint32_t tries = 0; tries <= kLastChannel - kFirstChannel; ++tries) {
    if (!c.channels_by_number.count(number)) break;
    number = advance(number);
  }
  // The next search starts after the number handed out, so a number freed by a failed bind is not
  // picked again until the search has gone round. Handing out 0x4000 leaves 0x4001 here; handing
  // out 0x7FFF leaves 0x4000.
  c.next_channel = advance(number);
  return number;
}

// An indication gets no answer, so it goes straight to the transmit queue without a transaction:
// it is neither retransmitted nor reported. It is encoded with an empty key, unlike the signed
// requests below.
Result<void> send_indication(TurnClient& c, Instant now, std::span<const uint8_t> data,
                             const SocketAddress& peer) {
  Message m(Method::kSend, Class::kIndication, rtc::stun::new_transaction_id());
  m.add(attr::kData, data);
  m.add_xor_address(attr::kXorPeerAddress, peer);
  if (!c.turn_server_addr) return fail(ErrorKind::ErrNilTurnSocket);
  detail::queue_transmit(c, now, m.encode({}, true), *c.turn_server_addr);
  return {};
}

}  // namespace

// An empty optional means the peer is already granted and nothing was sent. Otherwise the id is
// that of the new CreatePermission request, and the outcome comes later as an event with an id. A
// peer still Pending gets a further request on each call.
Result<std::optional<TransactionId>> relay_ensure_permission(TurnClient& c,
                                                             const SocketAddress& relayed,
                                                             Instant now,
                                                             const SocketAddress& peer) {
  auto it = c.allocations.find(relayed);
  if (it == c.allocations.end()) return fail(ErrorKind::ErrConnClosed);
  // try_emplace leaves an existing entry alone, so Granted is not reset to Pending. The entry has
  // to exist before the answer comes, because turn_handle_permission_response grants only peers it
  // finds in the map.
  auto [entry, inserted] = it->second.permissions.try_emplace(peer, PermissionState::Pending);
  if (entry->second == PermissionState::Granted) return std::optional<TransactionId>{};
  // The peer goes in twice: in the list it becomes an address in the request, and as `kind_peer`
  // it tells the answer's handler whose state to change.
  auto id = relay_create_permissions(c, relayed, now, {peer}, peer);
  if (!id) return tq::Unexpected<Error>(id.error());
  return std::optional<TransactionId>(*id);
}

// One request may name several peers. `kind_peer` is set when the answer should change one peer's
// state and raise an event; without it a success changes nothing here and an error at most
// replaces the nonce.
Result<TransactionId> relay_create_permissions(TurnClient& c, const SocketAddress& relayed,
                                               Instant now, const std::vector<SocketAddress>& peers,
                                               std::optional<SocketAddress> kind_peer) {
  auto it = c.allocations.find(relayed);
  if (it == c.allocations.end()) return fail(ErrorKind::ErrConnClosed);
  Message m = Message::request(Method::kCreatePermission);
  for (const auto& p : peers) m.add_xor_address(attr::kXorPeerAddress, p);
  m.add_string(attr::kUsername, c.username);
  m.add_string(attr::kRealm, c.realm);
  m.add_string(attr::kNonce, it->second.nonce);
  auto raw = m.encode(it->second.integrity_key, true);
  if (!c.turn_server_addr) return fail(ErrorKind::ErrNilTurnSocket);
  return turn_start_transaction(
      c, now, m, std::move(raw), *c.turn_server_addr,
      TransactionKind{TransactionKind::Type::CreatePermission, {}, relayed, kind_peer},
      it->second.integrity_key);
}

// Data never waits for a channel. The first write to a peer starts a ChannelBind and sends its
// data as an indication, writes until the answer do the same, and a Ready binding switches to
// ChannelData. The permission must be Granted first; a Pending one is refused with
// ErrNoPermission.
Result<void> relay_write_to(TurnClient& c, const SocketAddress& relayed, Instant now,
                            std::span<const uint8_t> data, const SocketAddress& peer) {
  auto it = c.allocations.find(relayed);
  if (it == c.allocations.end()) return fail(ErrorKind::ErrConnClosed);
  auto& a = it->second;
  auto perm = a.permissions.find(peer);
  if (perm == a.permissions.end() || perm->second != PermissionState::Granted)
    return fail(ErrorKind::ErrNoPermission);
  const auto text = peer.to_string();
  auto b = c.bindings_by_peer.find(text);
  if (b == c.bindings_by_peer.end()) {
    // Number and peer text are entered in both maps, which must stay in step. `bound_at` is only a
    // starting value, since the success answer overwrites it before the Ready branch reads it.
    ChannelBinding binding{take_channel_number(c), peer, BindingState::Idle, now};
    c.channels_by_number.insert_or_assign(binding.number, text);
    b = c.bindings_by_peer.insert_or_assign(text, binding).first;
  }
  auto& binding = b->second;
  switch (binding.state) {
    case BindingState::Idle: {
      // Leaving Idle makes later writes skip the bind, so only one ChannelBind per peer is started
      // while the answer is outstanding.
      binding.state = BindingState::Requested;
      if (auto r = relay_send_channel_bind(c, relayed, now, peer, binding.number, a.nonce,
                                           a.integrity_key);
          !r)
        return r;
      return send_indication(c, now, data, peer);
    }
    case BindingState::Requested:
      return send_indication(c, now, data, peer);
    case BindingState::Ready: {
      // Clamped to zero, so an instant earlier than `bound_at` counts as a fresh binding.
      const auto age = now > binding.bound_at ? now - binding.bound_at : Duration::zero();
      if (age > kBindingLifetime) {
        // The same number is bound again and stays in use meanwhile, so this packet still goes out
        // as ChannelData. The comparison is strict: bound at 10 s, a write at 310 s has age 300 s
        // and renews nothing, one at 311 s does.
        binding.state = BindingState::Refreshing;
        if (auto r = relay_send_channel_bind(c, relayed, now, peer, binding.number, a.nonce,
                                             a.integrity_key);
            !r)
          return r;
      }
      return relay_send_channel_data(c, now, data, binding.number);
    }
    case BindingState::Refreshing:
      return relay_send_channel_data(c, now, data, binding.number);
  }
  return {};
}

// Serves both the first bind and its renewal. The transaction id is not passed on, because callers
// learn the outcome only through the binding state that turn_handle_channel_bind_response sets.
Result<void> relay_send_channel_bind(TurnClient& c, const SocketAddress& relayed, Instant now,
                                     const SocketAddress& peer, uint16_t number,
                                     const std::string& nonce,
                                     const std::vector<uint8_t>& integrity_key) {
  Message m = Message::request(Method::kChannelBind);
  m.add_xor_address(attr::kXorPeerAddress, peer);
  // The attribute holds the number in its upper 16 bits and zeros in the reserved lower 16, so
  // 0x4001 is written as 0x40010000.
  m.add_u32(attr::kChannelNumber, static_cast<uint32_t>(number) << 16);
  m.add_string(attr::kUsername, c.username);
  m.add_string(attr::kRealm, c.realm);
  m.add_string(attr::kNonce, nonce);
  auto raw = m.encode(integrity_key, true);
  detail::relay_log().debug("UDPConn.bind call PerformTransaction 1");
  if (!c.turn_server_addr) return fail(ErrorKind::ErrNilTurnSocket);
  turn_start_transaction(c, now, m, std::move(raw), *c.turn_server_addr,
                         TransactionKind{TransactionKind::Type::ChannelBind, {}, relayed, peer},
                         integrity_key);
  return {};
}

Result<void> relay_send_channel_data(TurnClient& c, Instant now, std::span<const uint8_t> data,
                                     uint16_t number) {
  if (!c.turn_server_addr) return fail(ErrorKind::ErrNilTurnSocket);
  // RFC 8656 section 12.5: padded to a multiple of 4 over every transport.
  const size_t padded = (data.size() + 3) & ~size_t{3};
  // Four header bytes, then the data, with zeros as padding. Five bytes of data give `padded` 8
  // and a 12-byte frame; empty data gives the bare header.
  std::vector<uint8_t> out(4 + padded, 0);
  out[0] = static_cast<uint8_t>(number >> 8);
  out[1] = static_cast<uint8_t>(number);
  // The length is that of the data without padding, so the receiver can cut the padding off: 5 in
  // the example above, not 8. It has 16 bits, so data must not exceed 65535 bytes.
  out[2] = static_cast<uint8_t>(data.size() >> 8);
  out[3] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 4);
  detail::queue_transmit(c, now, std::move(out), *c.turn_server_addr);
  return {};
}

namespace detail {

Result<void> turn_handle_permission_response(TurnClient& c, const Message& m,
                                             const TransactionId& id, const TransactionKind& kind) {
  auto it = c.allocations.find(kind.relayed);
  if (it == c.allocations.end()) return fail(ErrorKind::ErrConnClosed);
  auto& a = it->second;
  if (m.cls() == Class::kError) {
    Error error = error_response(m);
    // 438 is Stale Nonce. The allocation takes the new nonce for its later requests, and the event
    // says ErrTryAgain; this handler sends nothing itself.
    if (is_error_code(m, 438)) {
      adopt_stale_nonce(a, m);
      error = make_error(ErrorKind::ErrTryAgain);
    }
    if (kind.peer) {
      c.events.push_back(event::CreatePermissionError{id, error});
      // Dropping the entry makes relay_write_to refuse the peer, and lets relay_ensure_permission
      // start over with a new request.
      a.permissions.erase(*kind.peer);
    }
    return {};
  }
  if (kind.peer) {
    // An error answer to another request for the same peer may have removed the entry. It is then
    // not created again, and no event is raised.
    if (auto p = a.permissions.find(*kind.peer); p != a.permissions.end()) {
      p->second = PermissionState::Granted;
      c.events.push_back(event::CreatePermissionResponse{id, *kind.peer});
    }
  }
  return {};
}

// Neither outcome raises an event. The answer only changes the binding, and the next
// relay_write_to acts on it.
Result<void> turn_handle_channel_bind_response(TurnClient& c, const Message& m,
                                               const TransactionKind& kind, Instant now) {
  auto it = c.allocations.find(kind.relayed);
  if (it == c.allocations.end()) return fail(ErrorKind::ErrConnClosed);
  if (!kind.peer) return {};
  const auto text = kind.peer->to_string();
  auto b = c.bindings_by_peer.find(text);
  if (m.cls() == Class::kSuccess) {
    if (b != c.bindings_by_peer.end()) {
      b->second.state = BindingState::Ready;
      // The age counts from the answer, so a successful renewal starts a new 300 s.
      b->second.bound_at = now;
    }
    relay_log().debug("channel binding successful: {}", text);
    return {};
  }
  Error error = error_response(m);
  if (is_error_code(m, 438)) {
    adopt_stale_nonce(it->second, m);
    error = make_error(ErrorKind::ErrTryAgain);
  }
  // Without its binding, the peer's next write starts again from Idle with another number and
  // sends indications until that bind succeeds. This holds for a failed renewal too.
  if (b != c.bindings_by_peer.end()) {
    // Only this peer's number goes; after a wrap the number may already name another peer.
    auto n = c.channels_by_number.find(b->second.number);
    if (n != c.channels_by_number.end() && n->second == text) c.channels_by_number.erase(n);
    c.bindings_by_peer.erase(b);
  }
  relay_log().warn("bind() failed: {}", error.message);
  return {};
}

}  // namespace detail

}  // namespace turn
