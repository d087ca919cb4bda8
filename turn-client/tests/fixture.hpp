/*
 * Runs a client without socket or clock: tests move now by hand, take queued packets and events
 * out of the client, and feed encoded answers back in. An answer copies its method and transaction
 * id from the request it replies to, so a test decodes the request first and builds the answer
 * from it. The helpers share the client, the time, the nonce and the key. An allocation on relayed
 * has to exist before grant can succeed.
 */
#pragma once
// A client on explicit instants beside a scripted server that answers from the test.

#include <gtest/gtest.h>

#include "rtc/stun/message.hpp"
#include "turn-client/client.hpp"

namespace turn::testing {

using rtc::stun::Class;
using rtc::stun::Message;
using rtc::stun::Method;
namespace attr = rtc::stun::attr;
using namespace std::chrono_literals;

inline SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

inline std::vector<uint16_t> types_of(const Message& m) {
  std::vector<uint16_t> out;
  for (const auto& a : m.attributes()) out.push_back(a.type);
  return out;
}

struct ClientFixture : ::testing::Test {
  Instant now = Instant{} + 1h;
  SocketAddress local = addr("127.0.0.1:50000");
  SocketAddress server = addr("127.0.0.1:3478");
  SocketAddress relayed = addr("127.0.0.1:49200");
  std::string realm = "quorvane.test";
  std::string nonce = "nonce-1";
  // Members are built in declaration order: make_client reads local and server, and key reads
  // realm, so those have to stay above.
  TurnClient c = make_client(false);
  std::vector<uint8_t> key = rtc::stun::long_term_key("user", realm, "secret");

  // The config leaves realm unset, so the client has to learn it from the 401. An rto_ms of 0
  // selects the client's default of 200 ms.
  TurnClient make_client(bool reliable, uint64_t rto_ms = 0) {
    TurnClientConfig config;
    config.stun_server = server.to_string();
    config.turn_server = server.to_string();
    config.username = "user";
    config.password = "secret";
    config.local_addr = local;
    config.rto_ms = rto_ms;
    auto client = turn_client_new(config);
    EXPECT_TRUE(client);
    client->reliable = reliable;
    return std::move(*client);
  }

  std::vector<TurnTransmit> drain() {
    std::vector<TurnTransmit> out;
    while (auto t = turn_pop_transmit(c)) out.push_back(std::move(*t));
    return out;
  }
  std::vector<TurnEvent> events() {
    std::vector<TurnEvent> out;
    while (auto e = turn_pop_event(c)) out.push_back(std::move(*e));
    return out;
  }
  // The one packet queued since the last look, decoded.
  Message sent() {
    auto all = drain();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return {};
    auto m = Message::decode(all.back().payload);
    EXPECT_TRUE(m) << (m ? "" : m.error().display());
    return m ? *m : Message{};
  }

  Result<void> feed(const std::vector<uint8_t>& bytes, std::optional<SocketAddress> from = {}) {
    return turn_handle_inbound(c, bytes, from.value_or(server), now);
  }
  // With an empty k the answer goes out unsigned. The client takes errors and indications that
  // way, but not the success of a signed request.
  Result<void> answer(const Message& m, std::span<const uint8_t> k = {}) {
    return feed(m.encode(k, true));
  }

  Message reply(const Message& req, Class cls) {
    return Message(req.method(), cls, req.transaction_id());
  }
  Message unauthorized(const Message& req, int code = 401) {
    Message m = reply(req, Class::kError);
    m.add_error_code(static_cast<uint16_t>(code), code == 401 ? "Unauthorized" : "Stale Nonce");
    m.add_string(attr::kRealm, realm);
    m.add_string(attr::kNonce, nonce);
    return m;
  }
  Message allocate_ok(const Message& req, uint32_t lifetime = 600) {
    Message m = reply(req, Class::kSuccess);
    m.add_xor_address(attr::kXorRelayedAddress, relayed);
    m.add_xor_address(attr::kXorMappedAddress, local);
    m.add_u32(attr::kLifetime, lifetime);
    return m;
  }

  // Anonymous Allocate, 401, signed Allocate, success; returns the id the caller saw.
  TransactionId allocate(uint32_t lifetime = 600) {
    auto id = turn_start_allocate(c, now);
    EXPECT_TRUE(id);
    EXPECT_TRUE(answer(unauthorized(sent())));
    // The 401 above is taken unsigned; this success answers a signed request and would be
    // discarded without key.
    EXPECT_TRUE(answer(allocate_ok(sent(), lifetime), key));
    auto ev = events();
    EXPECT_EQ(ev.size(), 1u);
    return *id;
  }
  void grant(const SocketAddress& peer) {
    auto id = relay_ensure_permission(c, relayed, now, peer);
    ASSERT_TRUE(id && *id);
    ASSERT_TRUE(answer(reply(sent(), Class::kSuccess), key));
    // Takes the permission's event away so that later checks count just their own.
    events();
  }
};

}  // namespace turn::testing
