/*
 * Runs two DTLS transports against each other over a simulated link and clock, and checks the
 * handshake, key export, retransmission, fingerprint matching and closing. A test builds both ends
 * with make, may then adjust the link or the fingerprints, starts both sides and lets run carry
 * datagrams and timers until a condition holds. State changes and records leave each side through
 * one event queue, and reading it consumes it, so the order in which a test polls matters.
 */
#include "rtc/dtls/dtls_transport.hpp"

#include <gtest/gtest.h>

#include "rtc/testing/virtual_time.hpp"

namespace rtc::dtls {
namespace {

using namespace std::chrono_literals;
using Datagrams = std::vector<std::vector<uint8_t>>;

// The next state change, passing over received records.
std::optional<DtlsState> next_state(DtlsTransport& t) {
  // Records met on the way are discarded, so a test that wants them has to read them before asking
  // for a state.
  while (auto e = t.poll_event())
    if (auto* s = std::get_if<DtlsStateChange>(&*e)) return s->state;
  return std::nullopt;
}

// The next received record, passing over state changes.
std::optional<std::vector<uint8_t>> next_record(DtlsTransport& t) {
  // The event has already left the queue and e is its only holder here, so the data can be moved
  // out instead of copied.
  while (auto e = t.poll_event())
    if (auto* r = std::get_if<DtlsRecord>(&*e)) return std::move(r->data);
  return std::nullopt;
}

struct Pair : testing::BytePair<DtlsTransport> {
  explicit Pair(testing::LinkConfig link = {}, uint32_t seed = 1) : BytePair(link, seed) {}

  // Client on side 0, server on side 1, each expecting the other's fingerprint.
  void make(DtlsRole side0 = DtlsRole::kClient,
            std::optional<std::vector<Fingerprint>> fp0 = std::nullopt,
            std::optional<std::vector<Fingerprint>> fp1 = std::nullopt) {
    auto c0 = Certificate::generate();
    auto c1 = Certificate::generate();
    ASSERT_TRUE(c0 && c1);
    // A nullopt list stands for the other side's real fingerprint, while an engaged but empty list
    // goes into the config as it is and leaves this side with nothing to match.
    DtlsConfig a{*c0, side0, fp0.value_or(std::vector{c1->fingerprint()})};
    DtlsConfig b{*c1, side0 == DtlsRole::kClient ? DtlsRole::kServer : DtlsRole::kClient,
                 fp1.value_or(std::vector{c0->fingerprint()})};
    auto t0 = DtlsTransport::create(a);
    auto t1 = DtlsTransport::create(b);
    ASSERT_TRUE(t0 && t1);
    side[0].emplace(std::move(*t0));
    side[1].emplace(std::move(*t1));
  }

  void flush() {
    drain(0);
    drain(1);
  }

  // Runs the network and both timers until `done` holds or `limit` of simulated time passes.
  template <class Done>
  bool run(Done done, Duration limit = 120s) {
    return BytePair::run(done, limit);
  }

  bool connected() const {
    return side[0]->state() == DtlsState::kConnected && side[1]->state() == DtlsState::kConnected;
  }
  // Failed and closed count as well as connected, so a run waiting for this ends early even when
  // the handshake is refused.
  bool settled() const {
    auto s = [](DtlsState x) { return x != DtlsState::kNew && x != DtlsState::kConnecting; };
    return s(side[0]->state()) && s(side[1]->state());
  }
};

class DtlsHandshake : public ::testing::TestWithParam<std::tuple<DtlsRole, double, uint32_t>> {};

TEST_P(DtlsHandshake, ConnectsOverALossyReorderingLinkAndAgreesOnKeys) {
  auto [role, loss, seed] = GetParam();
  Pair p({loss, 20ms, 15ms}, seed);
  p.make(role);
  p.side[0]->start(p.now);
  p.side[1]->start(p.now);
  ASSERT_TRUE(p.run([&] { return p.connected(); }))
      << p.side[0]->failure() << " / " << p.side[1]->failure();

  // Each side holds the other's certificate.
  EXPECT_EQ(p.side[0]->remote_certificates(), Datagrams{p.side[1]->local_certificate().der()});
  EXPECT_EQ(p.side[1]->remote_certificates(), Datagrams{p.side[0]->local_certificate().der()});

  // DTLS-SRTP: the preferred profile, with mirrored keys.
  auto k0 = p.side[0]->srtp_keying_material();
  auto k1 = p.side[1]->srtp_keying_material();
  ASSERT_TRUE(k0 && k1);
  // Both configs keep the default profile order, which puts AES-GCM first. That profile takes a
  // 16-byte key and a 12-byte salt; the AES-CM one would show up here as a 14-byte salt.
  EXPECT_EQ(k0->profile, SrtpProfile::kAeadAes128Gcm);
  EXPECT_EQ(k0->local_key.size(), 16u);
  EXPECT_EQ(k0->local_salt.size(), 12u);
  EXPECT_EQ(k0->local_key, k1->remote_key);
  EXPECT_EQ(k0->local_salt, k1->remote_salt);
  EXPECT_EQ(k0->remote_key, k1->local_key);
  EXPECT_NE(k0->local_key, k0->remote_key);

  // Application data both ways, one record per send.
  const std::vector<uint8_t> hello = {1, 2, 3}, back = {4, 5};
  ASSERT_TRUE(p.side[0]->send(hello));
  ASSERT_TRUE(p.side[1]->send(back));
  // The result of the run below is not asserted: on a lossy link a dropped record leaves one list
  // empty until the 10 s limit, and the contents are compared only when loss is zero.
  std::vector<std::vector<uint8_t>> got[2];
  p.run(
      [&] {
        for (int i = 0; i < 2; ++i)
          while (auto d = next_record(*p.side[i])) got[i].push_back(*d);
        return !got[0].empty() && !got[1].empty();
      },
      10s);
  // The lossy link may drop a record; DTLS does not retransmit data (SCTP does).
  if (loss == 0) {
    EXPECT_EQ(got[1], Datagrams{hello});
    EXPECT_EQ(got[0], Datagrams{back});
  }
}

// Each role runs once without loss, then four times at 30% loss with a different seed each time:
// odd seeds make side 0 the client, even seeds the server.
INSTANTIATE_TEST_SUITE_P(Roles, DtlsHandshake,
                         ::testing::Values(std::tuple{DtlsRole::kClient, 0.0, 1u},
                                           std::tuple{DtlsRole::kServer, 0.0, 2u},
                                           std::tuple{DtlsRole::kClient, 0.3, 3u},
                                           std::tuple{DtlsRole::kServer, 0.3, 4u},
                                           std::tuple{DtlsRole::kClient, 0.3, 5u},
                                           std::tuple{DtlsRole::kServer, 0.3, 6u},
                                           std::tuple{DtlsRole::kClient, 0.3, 7u},
                                           std::tuple{DtlsRole::kServer, 0.3, 8u},
                                           std::tuple{DtlsRole::kClient, 0.3, 9u},
                                           std::tuple{DtlsRole::kServer, 0.3, 10u}));

TEST(Dtls, RetransmitsALostFlightOnTheCallersClock) {
  Pair p;
  p.make();
  // Armed before anything is sent, so that the first datagram from side 0 is the one lost and
  // connecting depends on a retransmission.
  p.net.drop_next(0, 1);  // the ClientHello
  p.side[0]->start(p.now);
  p.side[1]->start(p.now);
  p.flush();
  const auto deadline = p.side[0]->poll_timeout();
  ASSERT_TRUE(deadline);
  // The default initial_retransmit is one second, and the clock has not moved since start.
  EXPECT_EQ(*deadline, p.now + 1s);
  // Nothing happens before the deadline, however often the timer is driven.
  p.side[0]->handle_timeout(p.now + 999ms);
  EXPECT_FALSE(p.side[0]->poll_transmit());
  ASSERT_TRUE(p.run([&] { return p.connected(); }));
  // A finished handshake must leave no deadline behind, or the caller would keep being woken for a
  // flight nobody needs.
  EXPECT_FALSE(p.side[0]->poll_timeout());
  EXPECT_FALSE(p.side[1]->poll_timeout());
}

TEST(Dtls, HandshakeGivesUpWhenThePeerNeverAnswers) {
  Pair p;
  p.make();
  // Total loss from side 0 means its ClientHello never arrives. With the default settings it waits
  // at most nine times, once for the first flight and once for each of 8 retransmissions, for no
  // more than 16 s each. That is at most 144 s, which can pass run's default limit of 120 s but
  // fits well within 600 s.
  p.net.set_link(0, {1.0});
  p.side[0]->start(p.now);
  p.side[1]->start(p.now);
  EXPECT_TRUE(p.run([&] { return p.side[0]->state() == DtlsState::kFailed; }, 600s));
  EXPECT_EQ(p.side[0]->failure(), "DTLS handshake timed out");
}

TEST(Dtls, FingerprintMismatchOrAbsenceFailsBothRoles) {
  auto other = Certificate::generate();
  ASSERT_TRUE(other);
  struct Case {
    DtlsRole role;
    std::vector<Fingerprint> fp;  // what side 0 expects of side 1
    const char* why;
  };
  const Case cases[] = {
      {DtlsRole::kClient,
       {other->fingerprint()},
       "the peer certificate does not match the remote fingerprint"},
      {DtlsRole::kServer,
       {other->fingerprint()},
       "the peer certificate does not match the remote fingerprint"},
      {DtlsRole::kClient, {}, "no remote fingerprint to check the peer certificate against"},
      {DtlsRole::kServer, {}, "no remote fingerprint to check the peer certificate against"},
  };
  for (const auto& c : cases) {
    Pair p;
    // The list is always passed engaged, so the empty cases test a missing fingerprint and do not
    // fall back to the peer's real one. Side 1 keeps the default and expects side 0's true
    // certificate.
    p.make(c.role, c.fp);
    p.side[0]->start(p.now);
    p.side[1]->start(p.now);
    p.run([&] { return p.settled(); }, 30s);
    EXPECT_EQ(p.side[0]->state(), DtlsState::kFailed);
    EXPECT_EQ(p.side[0]->failure(), c.why);
    // The side whose certificate was refused never reaches connected with data.
    EXPECT_FALSE(p.side[0]->send(std::vector<uint8_t>{1}));
    // The peer's certificate did arrive, but it is reported only after verification, so a refused
    // one must not show up here.
    EXPECT_TRUE(p.side[0]->remote_certificates().empty());
  }
}

TEST(Dtls, AcceptsAnyOfSeveralFingerprintsAndOtherHashes) {
  Pair p;
  auto other = Certificate::generate();
  ASSERT_TRUE(other);
  // Side 1's certificate exists only once make has run, so side 0 begins with an empty list and
  // gets its fingerprints before start. The first entry belongs to a stranger and the second is a
  // SHA-1 value, so connecting takes both a search past the first entry and a hash chosen by the
  // entry's own algorithm.
  p.make(DtlsRole::kClient, std::vector<Fingerprint>{});
  auto sha1 = fingerprint_of(p.side[1]->local_certificate().x509(), "sha-1");
  ASSERT_TRUE(sha1);
  p.side[0]->set_remote_fingerprints({other->fingerprint(), *sha1});
  p.side[0]->start(p.now);
  p.side[1]->start(p.now);
  EXPECT_TRUE(p.run([&] { return p.connected(); }));
}

TEST(Dtls, CloseNotifyClosesThePeer) {
  for (int closer = 0; closer < 2; ++closer) {
    Pair p;
    p.make();
    p.side[0]->start(p.now);
    p.side[1]->start(p.now);
    ASSERT_TRUE(p.run([&] { return p.connected(); }));
    // Empties both queues of the handshake's events; otherwise next_state below would return
    // kConnecting instead of kClosed.
    while (p.side[0]->poll_event()) {
    }
    while (p.side[1]->poll_event()) {
    }
    p.side[closer]->close();
    EXPECT_EQ(p.side[closer]->state(), DtlsState::kClosed);
    EXPECT_TRUE(p.run([&] { return p.side[1 - closer]->state() == DtlsState::kClosed; }, 5s));
    EXPECT_EQ(next_state(*p.side[1 - closer]), DtlsState::kClosed);
    EXPECT_FALSE(p.side[closer]->send(std::vector<uint8_t>{1}));
  }
}

TEST(Dtls, ReportsStatesInOrder) {
  Pair p;
  p.make();
  EXPECT_EQ(p.side[0]->state(), DtlsState::kNew);
  p.side[0]->start(p.now);
  p.side[1]->start(p.now);
  ASSERT_TRUE(p.run([&] { return p.connected(); }));
  // The initial kNew is not reported as an event, so the first change to come out is kConnecting.
  EXPECT_EQ(next_state(*p.side[0]), DtlsState::kConnecting);
  EXPECT_EQ(next_state(*p.side[0]), DtlsState::kConnected);
  EXPECT_FALSE(p.side[0]->poll_event());
}

TEST(Dtls, SniffsRecordsByFirstByte) {
  // A DTLS record header is 13 bytes: type 1, version 2, epoch 2, sequence number 6 and length 2.
  // The first byte, 22, is the handshake type.
  std::vector<uint8_t> d(13, 0);
  d[0] = 22;
  EXPECT_TRUE(looks_like_dtls(d));
  d[0] = 0;  // STUN
  EXPECT_FALSE(looks_like_dtls(d));
  d[0] = 128;  // RTP
  EXPECT_FALSE(looks_like_dtls(d));
  // The first byte fits, but one byte is too short for a record header.
  EXPECT_FALSE(looks_like_dtls(std::vector<uint8_t>{22}));
}

}  // namespace
}  // namespace rtc::dtls
