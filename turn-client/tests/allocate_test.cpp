// Allocate and Refresh: the exact messages, the answers a server may give, the refresh schedule
// and an hour of allocation life.
#include <gtest/gtest.h>

#include "turn-client/tests/fixture.hpp"

namespace turn::testing {
namespace {

using Allocate = ClientFixture;

// Walks the whole exchange: an unsigned Allocate, the 401 that supplies realm and nonce, then a
// signed Allocate whose success creates the allocation. The caller's id is that of the second
// request, known before it is sent.
TEST_F(Allocate, MessagesAndTheReportIdOfTheAttempt) {
  auto id = turn_start_allocate(c, now);
  ASSERT_TRUE(id);
  Message first = sent();
  EXPECT_EQ(first.method(), Method::kAllocate);
  EXPECT_EQ(types_of(first),
            (std::vector<uint16_t>{attr::kRequestedTransport, attr::kFingerprint}));
  // 17 is the IP protocol number of UDP; the other three bytes are reserved and zero.
  EXPECT_EQ(first.find(attr::kRequestedTransport)->value, (std::vector<uint8_t>{17, 0, 0, 0}));
  EXPECT_TRUE(first.check_fingerprint());
  TransactionId expected = first.transaction_id();
  // The second request's id is the first one's with the last byte raised by one, and that is the
  // id reported to the caller.
  expected[11] = static_cast<uint8_t>(expected[11] + 1);
  EXPECT_EQ(*id, expected);

  ASSERT_TRUE(answer(unauthorized(first)));
  EXPECT_EQ(c.realm, realm);
  Message second = sent();
  EXPECT_EQ(second.transaction_id(), *id);
  EXPECT_EQ(types_of(second),
            (std::vector<uint16_t>{attr::kRequestedTransport, attr::kUsername, attr::kRealm,
                                   attr::kNonce, attr::kMessageIntegrity, attr::kFingerprint}));
  EXPECT_EQ(*second.get_string(attr::kUsername), "user");
  EXPECT_EQ(*second.get_string(attr::kNonce), nonce);
  EXPECT_TRUE(second.check_integrity(key));

  ASSERT_TRUE(answer(allocate_ok(second), key));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  const auto& ok = std::get<event::AllocateResponse>(ev[0]);
  EXPECT_EQ(ok.id, *id);
  EXPECT_EQ(ok.relayed, relayed);
  ASSERT_EQ(c.allocations.count(relayed), 1u);
  EXPECT_EQ(c.allocations.at(relayed).nonce, nonce);
}

// Adding one to 0xFF gives 0x00 and leaves the byte before it alone, so the other eleven bytes
// must match the first request's id.
TEST_F(Allocate, LastIdByteWrapsWithoutCarry) {
  // Ids are random: draw attempts until one ends in 0xFF (1 in 256 each).
  for (int i = 0; i < 20000; ++i) {
    auto id = turn_start_allocate(c, now);
    Message first = sent();
    if (first.transaction_id()[11] != 0xFF) continue;
    TransactionId expected = first.transaction_id();
    expected[11] = 0x00;
    EXPECT_EQ(*id, expected);
    return;
  }
  FAIL() << "no id ending in 0xFF drawn";
}

// The attribute names the transport between relay and peers, not the one between client and
// server, so a stream client asks for 17 as well.
TEST_F(Allocate, RequestedTransportIsUdpOverAReliableStreamToo) {
  c = make_client(true);
  ASSERT_TRUE(turn_start_allocate(c, now));
  EXPECT_EQ(sent().find(attr::kRequestedTransport)->value[0], 17);
}

// Each flawed first answer must end the attempt with one AllocateError under the caller's id, no
// second request and no allocation.
TEST_F(Allocate, FirstAnswerWithoutNonceOrRealm) {
  struct Case {
    bool nonce, realm, utf8, success;
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {false, true, true, false, ErrorKind::ErrAttributeNotFound},
      {true, false, true, false, ErrorKind::ErrAttributeNotFound},
      {true, true, false, false, ErrorKind::Utf8},
      // A success without credentials is never taken for an allocation.
      {false, false, true, true, ErrorKind::ErrAttributeNotFound},
  };
  for (const auto& k : cases) {
    c = make_client(false);
    auto id = turn_start_allocate(c, now);
    Message first = sent();
    Message m = reply(first, k.success ? Class::kSuccess : Class::kError);
    if (!k.success) m.add_error_code(401, "Unauthorized");
    if (k.success) m.add_xor_address(attr::kXorRelayedAddress, relayed);
    // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so this realm is
    // invalid text.
    if (k.realm) m.add_string(attr::kRealm, k.utf8 ? realm : std::string("\xC3\x28"));
    if (k.nonce) m.add_string(attr::kNonce, nonce);
    // Handling the answer succeeds even here: the failure reaches the caller as an event, not as
    // the return value.
    ASSERT_TRUE(answer(m));
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    const auto& err = std::get<event::AllocateError>(ev[0]);
    EXPECT_EQ(err.id, *id);
    EXPECT_EQ(err.error.kind, *k.error);
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(c.allocations.empty());
  }
}

// Flawed success answers to the signed request end in three ways: a zero lifetime raises an event,
// a missing or misshapen attribute is returned as an error, and a failed integrity check leaves no
// trace.
TEST_F(Allocate, BadSuccessAnswersMakeNoAllocation) {
  enum class Bad { Lifetime0, NoLifetime, Lifetime3Bytes, NoRelayed, WrongIntegrity, NoIntegrity };
  struct Case {
    Bad bad;
    std::optional<ErrorKind> returned;
    bool error_event;
    bool transaction_goes_on;
  };
  const Case cases[] = {
      {Bad::Lifetime0, std::nullopt, true, false},
      {Bad::NoLifetime, ErrorKind::ErrAttributeNotFound, false, false},
      {Bad::Lifetime3Bytes, ErrorKind::ErrAttributeSizeInvalid, false, false},
      {Bad::NoRelayed, ErrorKind::ErrAttributeNotFound, false, false},
      {Bad::WrongIntegrity, std::nullopt, false, true},
      {Bad::NoIntegrity, std::nullopt, false, true},
  };
  for (const auto& k : cases) {
    c = make_client(false);
    auto id = turn_start_allocate(c, now);
    ASSERT_TRUE(answer(unauthorized(sent())));
    Message second = sent();
    Message m = reply(second, Class::kSuccess);
    if (k.bad != Bad::NoRelayed) m.add_xor_address(attr::kXorRelayedAddress, relayed);
    if (k.bad == Bad::Lifetime0) m.add_u32(attr::kLifetime, 0);
    // These are the low three bytes of 600 (0x000258). The value would be fine, so only the size
    // can cause the error.
    if (k.bad == Bad::Lifetime3Bytes) m.add(attr::kLifetime, std::vector<uint8_t>{0, 2, 0x58});
    // The two forged answers are otherwise complete, so nothing but the integrity check can reject
    // them.
    if (k.bad == Bad::WrongIntegrity || k.bad == Bad::NoIntegrity) m.add_u32(attr::kLifetime, 600);
    std::vector<uint8_t> k_used = key;
    if (k.bad == Bad::WrongIntegrity) k_used = rtc::stun::long_term_key("user", realm, "guess");
    if (k.bad == Bad::NoIntegrity) k_used.clear();
    auto r = answer(m, k_used);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().kind), k.returned);
    auto ev = events();
    EXPECT_EQ(ev.size(), k.error_event ? 1u : 0u);
    if (k.error_event) {
      EXPECT_EQ(std::get<event::AllocateError>(ev[0]).error.message,
                "Allocate success response carried LIFETIME=0; RFC 5766 §6.2 requires at least "
                "the default lifetime");
    }
    EXPECT_TRUE(c.allocations.empty());
    // A discarded answer must leave the transaction open, while the other cases end it.
    EXPECT_EQ(c.transactions.count(*id), k.transaction_goes_on ? 1u : 0u);
    if (k.transaction_goes_on) {
      // A forged answer is as if never received: the genuine one still counts.
      ASSERT_TRUE(answer(allocate_ok(second), key));
      EXPECT_EQ(c.allocations.size(), 1u);
    }
    if (k.bad == Bad::Lifetime0) {
      // No retransmission or refresh may stay scheduled after the failed attempt.
      EXPECT_FALSE(turn_poll_timeout(c));
    }
  }
}

TEST_F(Allocate, RefreshInterval) {
  struct Case {
    Duration lifetime;
    std::optional<Duration> cap;
    Duration interval;
  };
  // Half the lifetime, then the cap, then the 1 s floor. 601 s gives 300.5 s without rounding; 1 s
  // gives 500 ms, raised to 1 s; a cap of 500 ms is raised to 1 s too, so the floor wins over the
  // cap.
  const Case cases[] = {
      {600s, std::nullopt, 300s},     {3s, std::nullopt, 1500ms}, {1s, std::nullopt, 1s},
      {2s, std::nullopt, 1s},         {600s, 60s, 60s},           {600s, 500ms, 1s},
      {601s, std::nullopt, 300500ms},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(refresh_interval_for(k.lifetime, k.cap), k.interval);
  }

  c = make_client(false);
  c.refresh_interval = 60s;
  allocate(600);
  // Half of 600 s would be 300 s, so 60 s shows that the client's cap reaches the schedule.
  EXPECT_EQ(c.allocations.at(relayed).refresh_at, now + 60s);
}

TEST_F(Allocate, RefreshMessagesReleaseAndNewCredentials) {
  allocate();
  // A Refresh with lifetime 0 releases the allocation.
  auto id = turn_refresh_allocation(c, relayed, now, 0s);
  ASSERT_TRUE(id);
  Message release = sent();
  EXPECT_EQ(types_of(release),
            (std::vector<uint16_t>{attr::kLifetime, attr::kUsername, attr::kRealm, attr::kNonce,
                                   attr::kMessageIntegrity, attr::kFingerprint}));
  EXPECT_EQ(*release.get_u32(attr::kLifetime), 0u);
  EXPECT_TRUE(release.check_integrity(key));
  // A stale nonce on the release is answered under the same id.
  nonce = "nonce-2";
  // The 438 answer carries the fixture's changed nonce. The client must resend the release by
  // itself and store the nonce in the allocation, which still exists until the success answer.
  ASSERT_TRUE(answer(unauthorized(release, 438)));
  Message again = sent();
  EXPECT_EQ(*again.get_string(attr::kNonce), "nonce-2");
  EXPECT_EQ(c.allocations.at(relayed).nonce, "nonce-2");
  Message ok = reply(again, Class::kSuccess);
  ok.add_u32(attr::kLifetime, 0);
  ASSERT_TRUE(answer(ok, key));
  // The success answer removes the allocation silently: no event, and no timer left behind.
  EXPECT_TRUE(c.allocations.empty());
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(turn_poll_timeout(c));
  EXPECT_EQ(turn_refresh_allocation(c, relayed, now, 600s).error().kind, ErrorKind::ErrConnClosed);

  // New credentials: the next Refresh names the new user and is signed with the new key.
  allocate();
  // Set after the allocation exists, so its stored key has to be replaced as well as the name. The
  // realm learned from the server stays.
  ASSERT_TRUE(turn_set_credentials(c, "user2", "secret2"));
  ASSERT_TRUE(turn_refresh_allocation(c, relayed, now, 600s));
  Message refresh = sent();
  EXPECT_EQ(*refresh.get_string(attr::kUsername), "user2");
  EXPECT_EQ(*refresh.get_string(attr::kRealm), realm);
  EXPECT_TRUE(refresh.check_integrity(rtc::stun::long_term_key("user2", realm, "secret2")));
}

// A failed refresh is returned to the caller, and the allocation survives it. The cases share one
// allocation and their order matters: the first sets the lifetime to 300 s, and the last check
// shows that the two failures left it so.
TEST_F(Allocate, RefreshAnswers) {
  allocate();
  struct Case {
    Class cls;
    int code;
    std::optional<uint32_t> lifetime;
    std::optional<ErrorKind> returned;
  };
  const Case cases[] = {
      {Class::kSuccess, 0, 300, std::nullopt},
      {Class::kSuccess, 0, std::nullopt, ErrorKind::ErrAttributeNotFound},
      {Class::kError, 403, std::nullopt, ErrorKind::Other},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(turn_refresh_allocation(c, relayed, now, 600s));
    Message m = reply(sent(), k.cls);
    if (k.code) m.add_error_code(static_cast<uint16_t>(k.code), "Forbidden");
    if (k.lifetime) m.add_u32(attr::kLifetime, *k.lifetime);
    auto r = answer(m, key);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().kind), k.returned);
    EXPECT_EQ(c.allocations.count(relayed), 1u);
  }
  EXPECT_EQ(c.allocations.at(relayed).lifetime, 300s);
}

// Runs the client on a simulated clock with a server that answers at once, and records the second
// at which each kind of request is sent.
TEST_F(Allocate, AnHourOfAllocationLife) {
  const Instant start = now;
  allocate(600);
  const SocketAddress peer = addr("127.0.0.1:40000");
  grant(peer);
  std::vector<int64_t> refreshes, permissions, binds;
  auto secs = [&] { return std::chrono::duration_cast<std::chrono::seconds>(now - start).count(); };
  // The server answers every request at once; traffic to the peer only in the first minutes.
  const uint8_t data[] = {1, 2, 3};
  while (now - start < 3600s) {
    auto at = turn_poll_timeout(c);
    ASSERT_TRUE(at);
    // Steps to the next deadline or by 10 s, whichever is nearer, so timers fire exactly when due
    // and traffic still flows between them.
    now = std::min(*at, now + 10s);
    turn_handle_timeout(c, now);
    // Traffic has to outlast the 300 s after which a binding is renewed, or no second bind would
    // be seen.
    if (now - start <= 320s) {
      ASSERT_TRUE(relay_write_to(c, relayed, now, data, peer));
    }
    for (auto& t : drain()) {
      // Only requests get an answer. ChannelData and Send indications are drained and skipped.
      auto m = Message::decode(t.payload);
      if (!m || m->cls() != Class::kRequest) continue;
      Message ok = reply(*m, Class::kSuccess);
      if (m->method() == Method::kRefresh) {
        refreshes.push_back(secs());
        ok.add_u32(attr::kLifetime, 600);
      } else if (m->method() == Method::kCreatePermission) {
        permissions.push_back(secs());
      } else if (m->method() == Method::kChannelBind) {
        binds.push_back(secs());
      }
      ASSERT_TRUE(answer(ok, key));
    }
    events();
  }
  ASSERT_EQ(c.allocations.size(), 1u);
  // Each answer grants 600 s, so a refresh follows every 300 s. The one at 3600 is included
  // because the last round starts before the hour and steps onto it.
  EXPECT_EQ(refreshes, (std::vector<int64_t>{300, 600, 900, 1200, 1500, 1800, 2100, 2400, 2700,
                                             3000, 3300, 3600}));
  std::vector<int64_t> every_120;
  // Permissions have a fixed 120 s rhythm of their own, independent of the allocation's lifetime.
  for (int64_t t = 120; t <= 3600; t += 120) every_120.push_back(t);
  EXPECT_EQ(permissions, every_120);
  // The first bind comes with the first packet, its refresh with a packet after 300 s; none
  // once traffic stops.
  ASSERT_EQ(binds.size(), 2u);
  // With the first bind at 10 s and steps of 10 s, the age at 310 s is exactly 300 s, which is not
  // over the limit. The renewal then comes at 320 s, the last instant with traffic.
  EXPECT_GT(binds[1], 300);
  EXPECT_LE(binds[1], 320);
}

}  // namespace
}  // namespace turn::testing
