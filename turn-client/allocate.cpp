// Allocate and Refresh (RFC 8656 sections 7 and 8) with long-term credentials (RFC 8489
// section 9.2): the anonymous Allocate draws the server's 401, the second one is signed.
#include <fmt/format.h>

#include "turn-client/internal.hpp"

namespace turn {

using rtc::stun::Class;
using rtc::stun::Message;
using rtc::stun::Method;
namespace attr = rtc::stun::attr;

namespace {

constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoTcp = 6;

// The protocol number belongs in the top byte of the attribute and the other three stay zero, so
// UDP gives 17 << 24 = 0x11000000.
uint32_t requested_transport(const TurnClient& c) {
  return static_cast<uint32_t>(c.protocol == rtc::Protocol::kTcp ? kProtoTcp : kProtoUdp) << 24;
}

// Decodes one character per round: the lead byte gives the number n of continuation bytes and the
// first bits of cp, and each continuation byte adds six more. E2 82 AC starts with cp = 2, goes to
// 0x82 and ends as 0x20AC.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
      n = 0, cp = b;
    } else if ((b >> 5) == 0x6) {
      n = 1, cp = b & 0x1Fu;
    } else if ((b >> 4) == 0xE) {
      n = 2, cp = b & 0x0Fu;
    } else if ((b >> 3) == 0x1E) {
      n = 3, cp = b & 0x07u;
    } else {
      return false;
    }
    // The last byte needed is at i + n, so a sequence cut off by the end of the text is refused
    // before the loop reads past it.
    if (n > 0 && i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cb = static_cast<uint8_t>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cb & 0x3Fu);
    }
    // Refuses values written with more bytes than they need (C0 80 decodes to 0), values above the
    // Unicode range, and surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A text attribute of the 401 answer: missing or not UTF-8 is an AllocateError.
std::optional<Error> read_text(const Message& m, uint16_t type, std::string* out) {
  const auto* a = m.find(type);
  if (!a) return make_error(ErrorKind::ErrAttributeNotFound);
  std::string text(a->value.begin(), a->value.end());
  if (!valid_utf8(text)) return make_error(ErrorKind::Utf8);
  *out = std::move(text);
  return std::nullopt;
}

Result<Duration> read_lifetime(const Message& m) {
  auto l = m.get_u32(attr::kLifetime);
  if (!l) return tq::Unexpected<Error>(detail::attribute_error(l.error()));
  return Duration(std::chrono::seconds(*l));
}

}  // namespace

// Half the lifetime, so that a refresh goes out well before expiry: 600 s gives 300 s and 601 s
// gives 300.5 s. The one-second floor comes after the cap, so neither a zero lifetime nor a tiny
// cap can make the timer due again at once.
Duration refresh_interval_for(Duration lifetime, std::optional<Duration> cap) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  Duration d = std::chrono::seconds(secs / 2);
  if (secs % 2 == 1) d += std::chrono::milliseconds(500);
  if (cap && *cap < d) d = *cap;
  if (d <= std::chrono::seconds(1)) d = std::chrono::seconds(1);
  return d;
}

// Sends the unsigned Allocate and returns the id under which the outcome is reported, which is not
// the id of this first request. Callers must match AllocateResponse and AllocateError against the
// returned id.
Result<TransactionId> turn_start_allocate(TurnClient& c, Instant now) {
  Message m = Message::request(Method::kAllocate);
  m.add_u32(attr::kRequestedTransport, requested_transport(c));
  auto raw = m.encode({}, true);
  detail::client_log().debug("client.Allocate call PerformTransaction 1");
  // Checked before the transaction starts, so a client without a server address is left with none
  // pending.
  if (!c.turn_server_addr) return fail(ErrorKind::ErrNilTurnSocket);
  auto id = turn_start_transaction(c, now, m, std::move(raw), *c.turn_server_addr,
                                   TransactionKind{TransactionKind::Type::AnonymousAllocate}, {});
  // The signed Allocate goes out under T' so that it never reuses the first request's id; the
  // caller hears of the whole attempt under T'.
  TransactionId report = id;
  // Adding one to the last byte always gives a different id, since 0xFF wraps to 0x00.
  report[11] = static_cast<uint8_t>(report[11] + 1);
  c.transactions.at(id).report_id = report;
  return report;
}

namespace detail {

// Handles both answers of an allocation. The anonymous one supplies realm and nonce for a signed
// request, and the signed one creates the RelayAllocation. What the server refuses becomes an
// AllocateError event, whereas a success answer lacking a usable address or lifetime is returned
// as an error.
Result<void> turn_allocate(TurnClient& c, const Message& m, const TransactionId& id,
                           const TransactionKind& kind, Instant now) {
  if (kind.type == TransactionKind::Type::AnonymousAllocate) {
    // Whatever the class, the first answer is read as the server's demand for credentials.
    std::string nonce, realm;
    if (auto e = read_text(m, attr::kNonce, &nonce)) {
      c.events.push_back(event::AllocateError{id, *e});
      return {};
    }
    if (auto e = read_text(m, attr::kRealm, &realm)) {
      c.events.push_back(event::AllocateError{id, *e});
      return {};
    }
    // The realm is kept on the client because later keys and Refresh requests need it. The nonce
    // instead travels in the TransactionKind and reaches the allocation once the server accepts.
    c.realm = realm;
    auto key = rtc::stun::long_term_key(c.username, c.realm, c.password);
    Message req(Method::kAllocate, Class::kRequest, id);
    req.add_u32(attr::kRequestedTransport, requested_transport(c));
    req.add_string(attr::kUsername, c.username);
    req.add_string(attr::kRealm, c.realm);
    req.add_string(attr::kNonce, nonce);
    // Encoding comes last because the signature made with the key has to cover the attributes
    // added above.
    auto raw = req.encode(key, true);
    client_log().debug("client.Allocate call PerformTransaction 2");
    if (!c.turn_server_addr) return fail(ErrorKind::ErrNilTurnSocket);
    TransactionKind next{TransactionKind::Type::AuthenticatedAllocate, nonce, {}, {}};
    turn_start_transaction(c, now, req, std::move(raw), *c.turn_server_addr, std::move(next),
                           std::move(key));
    return {};
  }
  if (m.cls() == Class::kError) {
    c.events.push_back(event::AllocateError{id, error_response(m)});
    return {};
  }
  auto relayed = m.get_xor_address(attr::kXorRelayedAddress);
  if (!relayed) return tq::Unexpected<Error>(attribute_error(relayed.error()));
  auto lifetime = read_lifetime(m);
  if (!lifetime) return tq::Unexpected<Error>(lifetime.error());
  // A zero lifetime means there is no allocation to keep, so nothing is stored and no timer is
  // set.
  if (*lifetime == Duration::zero()) {
    c.events.push_back(event::AllocateError{
        id, Error{ErrorKind::Other,
                  "Allocate success response carried LIFETIME=0; RFC 5766 §6.2 requires at least "
                  "the default lifetime"}});
    return {};
  }
  RelayAllocation a;
  a.relayed_address = *relayed;
  a.integrity_key = rtc::stun::long_term_key(c.username, c.realm, c.password);
  a.nonce = kind.nonce;
  a.lifetime = *lifetime;
  a.refresh_interval = c.refresh_interval;
  a.refresh_at = now + refresh_interval_for(a.lifetime, a.refresh_interval);
  // Permissions have a timer of their own, because a TURN permission lasts five minutes whatever
  // the lifetime of the allocation.
  a.permissions_refresh_at = now + std::chrono::seconds(120);
  relay_log().debug("initial lifetime: {} seconds",
                    std::chrono::duration_cast<std::chrono::seconds>(a.lifetime).count());
  // An entry with the same relayed address is replaced. Since a is moved from here, the log line
  // above has to come first.
  c.allocations.insert_or_assign(*relayed, std::move(a));
  c.events.push_back(event::AllocateResponse{id, *relayed});
  return {};
}

// Only the nonce changes; the key does not depend on it. Without a nonce in the answer the old one
// stays.
void adopt_stale_nonce(RelayAllocation& a, const Message& m) {
  if (auto nonce = m.get_string(attr::kNonce)) {
    a.nonce = *nonce;
    relay_log().debug("refresh allocation: 438, got new nonce.");
  } else {
    relay_log().warn("refresh allocation: 438 but no nonce.");
  }
}

// The allocation is looked up by the relayed address stored when the Refresh was sent. It may be
// gone by the time the answer arrives, which gives ErrConnClosed.
Result<void> turn_handle_refresh_response(TurnClient& c, const Message& m,
                                          const TransactionKind& kind, Instant now) {
  auto it = c.allocations.find(kind.relayed);
  if (it == c.allocations.end()) return fail(ErrorKind::ErrConnClosed);
  auto& a = it->second;
  if (m.cls() == Class::kSuccess) {
    auto lifetime = read_lifetime(m);
    if (!lifetime) return tq::Unexpected<Error>(lifetime.error());
    a.lifetime = *lifetime;
    // The server's granted lifetime counts, not the one asked for, so the next refresh is worked
    // out anew from it.
    a.refresh_at = now + refresh_interval_for(a.lifetime, a.refresh_interval);
    relay_log().debug("updated lifetime: {} seconds",
                      std::chrono::duration_cast<std::chrono::seconds>(a.lifetime).count());
    // Lifetime zero confirms a release. The erase ends the life of a, so nothing after it may use
    // that reference.
    if (*lifetime == Duration::zero()) {
      relay_log().debug("allocation released; relay {} dropped", kind.relayed.to_string());
      c.allocations.erase(it);
    }
    return {};
  }
  // A stale nonce counts as handled: the allocation stays, and the next request built from it
  // carries the new nonce.
  if (is_error_code(m, 438)) {
    adopt_stale_nonce(a, m);
    return {};
  }
  return tq::Unexpected<Error>(error_response(m));
}

// The addresses are copied first and looked up again before each use, because the calls made in
// the loop take the whole client and may change its allocations, which could invalidate an
// iterator.
void handle_allocation_timers(TurnClient& c, Instant now) {
  std::vector<SocketAddress> relayed;
  for (const auto& [addr, a] : c.allocations) relayed.push_back(addr);
  for (const auto& addr : relayed) {
    auto it = c.allocations.find(addr);
    if (it == c.allocations.end()) continue;
    if (now >= it->second.refresh_at) {
      // The next due time is set before sending, so a failed send does not leave the timer due on
      // every call.
      it->second.refresh_at =
          now + refresh_interval_for(it->second.lifetime, it->second.refresh_interval);
      // A Refresh that cannot go out is tried again one interval later.
      (void)turn_refresh_allocation(c, addr, now, it->second.lifetime);
    }
    it = c.allocations.find(addr);
    if (it == c.allocations.end()) continue;
    if (now >= it->second.permissions_refresh_at) {
      it->second.permissions_refresh_at = now + std::chrono::seconds(120);
      std::vector<SocketAddress> peers;
      for (const auto& [peer, state] : it->second.permissions) peers.push_back(peer);
      if (peers.empty())
        relay_log().debug("no permission to refresh");
      else
        (void)relay_create_permissions(c, addr, now, peers, std::nullopt);
    }
  }
}

}  // namespace detail

// Sends a signed Refresh asking for the given lifetime in whole seconds. Zero asks the server to
// release the allocation, and anything under one second is cut to zero too. The entry stays in the
// map until turn_handle_refresh_response sees the answer.
Result<TransactionId> turn_refresh_allocation(TurnClient& c, const SocketAddress& relayed,
                                              Instant now, Duration lifetime) {
  auto it = c.allocations.find(relayed);
  if (it == c.allocations.end()) return fail(ErrorKind::ErrConnClosed);
  Message m = Message::request(Method::kRefresh);
  m.add_u32(
      attr::kLifetime,
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()));
  m.add_string(attr::kUsername, c.username);
  m.add_string(attr::kRealm, c.realm);
  m.add_string(attr::kNonce, it->second.nonce);
  auto raw = m.encode(it->second.integrity_key, true);
  if (!c.turn_server_addr) return fail(ErrorKind::ErrNilTurnSocket);
  // The relayed address goes into the kind so that the answer can be matched to its allocation.
  return turn_start_transaction(c, now, m, std::move(raw), *c.turn_server_addr,
                                TransactionKind{TransactionKind::Type::Refresh, {}, relayed, {}},
                                it->second.integrity_key);
}

// All allocations share the client's realm, so one new key serves them all, and their nonces stay.
// Before the first 401 this just stores the values, since turn_allocate derives its key from them
// when that answer arrives.
Result<void> turn_set_credentials(TurnClient& c, const std::string& username,
                                  const std::string& password) {
  auto key = rtc::stun::long_term_key(username, c.realm, password);
  c.username = username;
  c.password = password;
  for (auto& [addr, a] : c.allocations) a.integrity_key = key;
  return {};
}

}  // namespace turn
