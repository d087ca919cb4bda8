// Retransmission and time-out, the stale-nonce re-send, and the classification of inbound
// packets, on explicit instants.
#include <gtest/gtest.h>

#include "turn-client/tests/fixture.hpp"

namespace turn::testing {
namespace {

using Transactions = ClientFixture;

// Runs the client's timer at every deadline it reports until the attempt ends; answers the send
// offsets in ms and the offset of the time-out.
std::pair<std::vector<int64_t>, int64_t> schedule(ClientFixture& f) {
  // Offsets count from here, so a case does not depend on how far earlier cases moved the clock.
  const Instant start = f.now;
  std::vector<int64_t> sends;
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(f.now - start).count();
  };
  for (size_t i = 0; i < f.drain().size(); ++i) sends.push_back(0);
  // The guard bounds a client that keeps reporting deadlines; the function then answers -1, which
  // matches no expected time-out.
  for (int guard = 0; guard < 20; ++guard) {
    auto at = turn_poll_timeout(f.c);
    if (!at) break;
    // Jumps straight to the reported deadline, so the offsets show the client's own schedule with
    // no delay from a late timer.
    f.now = *at;
    turn_handle_timeout(f.c, f.now);
    for (size_t i = 0; i < f.drain().size(); ++i) sends.push_back(ms());
    for (const auto& e : f.events())
      if (std::holds_alternative<event::TransactionTimeout>(e)) return {sends, ms()};
  }
  return {sends, -1};
}

// Over UDP the wait doubles up to 1600 ms. With 200 ms the waits are 200, 400, 800, then 1600 four
// times; the last one ends in the time-out at 7800 and sends nothing. A reliable transport sends
// once and gives up after 10 s whatever rto_ms is.
TEST_F(Transactions, UdpAndReliableSchedules) {
  struct Case {
    bool reliable;
    uint64_t rto_ms;
    std::vector<int64_t> sends;
    int64_t timeout;
  };
  const Case cases[] = {
      {false, 0, {0, 200, 600, 1400, 3000, 4600, 6200}, 7800},
      {false, 200, {0, 200, 600, 1400, 3000, 4600, 6200}, 7800},
      {false, 100, {0, 100, 300, 700, 1500, 3100, 4700}, 6300},
      {true, 0, {0}, 10000},
      {true, 50, {0}, 10000},
  };
  for (const auto& k : cases) {
    c = make_client(k.reliable, k.rto_ms);
    ASSERT_TRUE(turn_start_allocate(c, now));
    auto [sends, timeout] = schedule(*this);
    EXPECT_EQ(sends, k.sends) << k.reliable << " " << k.rto_ms;
    EXPECT_EQ(timeout, k.timeout);
    EXPECT_TRUE(c.transactions.empty());
    // With no transaction and no allocation left, the client has no deadline to report.
    EXPECT_FALSE(turn_poll_timeout(c));
  }
}

// A live anonymous Allocate would answer this 401 with a signed request. Here the transaction is
// gone, so the same packet must cause neither a packet nor an event, and it is not an error.
TEST_F(Transactions, TimeoutCarriesTheReportIdAndALateAnswerFindsNothing) {
  auto id = turn_start_allocate(c, now);
  auto request = sent();
  while (auto at = turn_poll_timeout(c)) turn_handle_timeout(c, now = *at);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::TransactionTimeout>(ev[0]).id, *id);
  // Removes the retransmissions, so that the last check sees just what the late answer causes.
  drain();
  EXPECT_TRUE(answer(unauthorized(request)));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(drain().empty());
}

// Counts the limit from outside: after the 401, two answers of 438 are handled silently and the
// third becomes an AllocateError.
TEST_F(Transactions, StaleNonceIsResentTwiceThenReachesTheHandler) {
  auto id = turn_start_allocate(c, now);
  ASSERT_TRUE(answer(unauthorized(sent())));
  Message previous = sent();
  std::vector<TransactionId> wire_ids{previous.transaction_id()};
  for (int retry = 1; retry <= 2; ++retry) {
    // Changed before the answer is built, because unauthorized reads the member when called. Retry
    // 1 offers nonce-2 and retry 2 offers nonce-3.
    nonce = "nonce-" + std::to_string(retry + 1);
    ASSERT_TRUE(answer(unauthorized(previous, 438)));
    EXPECT_TRUE(events().empty());
    Message again = sent();
    // A re-send is a new request, so its id must differ from those used before.
    EXPECT_EQ(std::find(wire_ids.begin(), wire_ids.end(), again.transaction_id()), wire_ids.end());
    wire_ids.push_back(again.transaction_id());
    // Every attribute kept in order; one NONCE, MESSAGE-INTEGRITY and FINGERPRINT at the end.
    EXPECT_EQ(types_of(again),
              (std::vector<uint16_t>{attr::kRequestedTransport, attr::kUsername, attr::kRealm,
                                     attr::kNonce, attr::kMessageIntegrity, attr::kFingerprint}));
    EXPECT_EQ(*again.get_string(attr::kNonce), nonce);
    EXPECT_TRUE(again.check_integrity(key));
    EXPECT_TRUE(again.check_fingerprint());
    previous = again;
  }
  ASSERT_TRUE(answer(unauthorized(previous, 438)));
  EXPECT_TRUE(drain().empty());
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  const auto& err = std::get<event::AllocateError>(ev[0]);
  // Despite several wire ids, the error is reported under the id that turn_start_allocate
  // returned.
  EXPECT_EQ(err.id, *id);
  EXPECT_EQ(err.error.message, "Allocate error response (error 438: Stale Nonce)");
}

// A re-send needs a nonce to sign with. Without one the first 438 goes straight to the handler,
// although both re-sends are still unused.
TEST_F(Transactions, StaleNonceWithoutNonceIsAnOrdinaryError) {
  ASSERT_TRUE(turn_start_allocate(c, now));
  ASSERT_TRUE(answer(unauthorized(sent())));
  Message m = reply(sent(), Class::kError);
  m.add_error_code(438, "Stale Nonce");
  ASSERT_TRUE(answer(m));
  EXPECT_TRUE(drain().empty());
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::AllocateError>(ev[0]));
}

// Runs the same bytes from the server and from a stranger. ChannelData on an unbound number fails
// for both, while bytes that are neither STUN nor ChannelData are an error just from the server
// and are ignored otherwise.
TEST_F(Transactions, ClassificationOfInboundPackets) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<ErrorKind> from_server;
    std::optional<ErrorKind> from_other;
  };
  const Case cases[] = {
      // ChannelData with empty data on an unbound number.
      {{0x40, 0x00, 0x00, 0x00},
       ErrorKind::ErrChannelBindNotFound,
       ErrorKind::ErrChannelBindNotFound},
      {{0x7F, 0xFF, 0x00, 0x01, 0xAA},
       ErrorKind::ErrChannelBindNotFound,
       ErrorKind::ErrChannelBindNotFound},
      // Not ChannelData: numbers outside the range, a length beyond the bytes that follow.
      {{0x3F, 0xFF, 0x00, 0x00}, ErrorKind::ErrNonStunmessage, std::nullopt},
      {{0x80, 0x00, 0x00, 0x00}, ErrorKind::ErrNonStunmessage, std::nullopt},
      {{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4}, ErrorKind::ErrNonStunmessage, std::nullopt},
      {{0x40}, ErrorKind::ErrNonStunmessage, std::nullopt},
      {{}, ErrorKind::ErrNonStunmessage, std::nullopt},
  };
  for (const auto& k : cases) {
    auto a = feed(k.bytes, server);
    auto b = feed(k.bytes, addr("127.0.0.1:9"));
    EXPECT_EQ(a ? std::nullopt : std::optional(a.error().kind), k.from_server) << k.bytes.size();
    EXPECT_EQ(b ? std::nullopt : std::optional(b.error().kind), k.from_other) << k.bytes.size();
  }
  EXPECT_TRUE(events().empty());

  // A STUN request is refused; broken STUN is the codec's error.
  Message request = Message::request(Method::kBinding);
  auto r = answer(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unexpected STUN request message : Binding request");
  auto bytes = request.encode({}, true);
  // The magic cookie is untouched, so the packet still counts as STUN and the decoder is what
  // rejects it.
  bytes[3] = 0x02;  // a length that disagrees with the bytes
  EXPECT_FALSE(feed(bytes));
}

TEST_F(Transactions, AnswersOfAnotherMethodAndReplacedIdsProduceNothing) {
  allocate();
  ASSERT_TRUE(turn_refresh_allocation(c, relayed, now, 600s));
  Message refresh = sent();
  // A ChannelBind answer to the Refresh's transaction: no event, the transaction is gone.
  Message wrong(Method::kChannelBind, Class::kSuccess, refresh.transaction_id());
  // Signed with the right key, so it passes verification and ends the transaction; the kind check
  // then drops it without an event.
  ASSERT_TRUE(answer(wrong, key));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(c.transactions.empty());

  // Two transactions with one wire id: the second replaces the first.
  Message req = Message::request(Method::kBinding);
  turn_start_transaction(c, now, req, req.encode(), server,
                         TransactionKind(TransactionKind::Type::Refresh), {});
  turn_start_transaction(c, now, req, req.encode(), server,
                         TransactionKind(TransactionKind::Type::Refresh), {});
  // The map is keyed by wire id, so the second start overwrites the entry instead of adding one.
  EXPECT_EQ(c.transactions.size(), 1u);
}

}  // namespace
}  // namespace turn::testing
