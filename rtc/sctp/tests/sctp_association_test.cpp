#include "rtc/sctp/sctp_association.hpp"

#include <gtest/gtest.h>

#include "rtc/testing/virtual_time.hpp"

extern "C" int rtc_sctp_gettimeofday(struct timeval* tv, void* tz);

namespace rtc::sctp {
namespace {

using namespace std::chrono_literals;

// Two associations whose packets cross the simulated network directly (DTLS is left out).
struct Pair : testing::BytePair<SctpAssociation> {
  explicit Pair(testing::LinkConfig link = {}, SctpConfig config = {}) : BytePair(link) {
    max_datagram = 1152;
    for (auto& x : side) {
      auto r = SctpAssociation::create(config);
      EXPECT_TRUE(r) << r.error().message;
      x.emplace(std::move(*r));
    }
  }

  void connect() {
    ASSERT_TRUE(side[0]->start(now));
    ASSERT_TRUE(side[1]->start(now));
    ASSERT_TRUE(run(
        [&] {
          return side[0]->state() == SctpState::kConnected &&
                 side[1]->state() == SctpState::kConnected;
        },
        30s));
  }
};

// usrsctp's time, as the stack gives it.
int64_t sctp_clock_us() {
  timeval tv{};
  rtc_sctp_gettimeofday(&tv, nullptr);
  return int64_t{tv.tv_sec} * 1'000'000 + tv.tv_usec;
}

std::vector<SctpEvent::Kind> kinds(SctpAssociation& a) {
  std::vector<SctpEvent::Kind> out;
  while (auto e = a.poll_event()) out.push_back(e->kind);
  return out;
}

TEST(SctpAssociation, ConnectsAndCarriesMessagesOfAnySizeInPieces) {
  Pair p({0.05, 10ms, 5ms});
  p.connect();
  EXPECT_EQ(p.side[0]->outbound_streams(), 1024);
  EXPECT_EQ(p.side[1]->inbound_streams(), 1024);
  EXPECT_EQ(kinds(*p.side[0]), std::vector{SctpEvent::Kind::kConnected});

  // 300 KiB handed over in two pieces, then a small message on another stream.
  std::vector<uint8_t> big(300 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  auto first = p.side[0]->send(3, 53, std::span(big).first(200 * 1024), false);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, 200u * 1024);
  ASSERT_EQ(*p.side[0]->send(3, 53, std::span(big).subspan(200 * 1024), true), 100u * 1024);
  ASSERT_EQ(*p.side[0]->send(5, 51, std::vector<uint8_t>{'h', 'i'}, true), 2u);

  std::vector<SctpMessage> got;
  ASSERT_TRUE(p.run(
      [&] {
        while (auto m = p.side[1]->poll_message()) got.push_back(std::move(*m));
        return got.size() == 2;
      },
      30s));
  EXPECT_EQ(got[0].stream, 3);
  EXPECT_EQ(got[0].ppid, 53u);
  EXPECT_EQ(got[0].data, big);
  EXPECT_EQ(got[1].stream, 5);
  EXPECT_EQ(got[1].data, (std::vector<uint8_t>{'h', 'i'}));
}

TEST(SctpAssociation, AReaderThatStopsClosesTheWindowInsteadOfGrowingMemory) {
  SctpConfig config;
  config.receive_buffer = 256 * 1024;
  config.send_buffer = 256 * 1024;
  Pair p({0, 10ms}, config);
  p.connect();
  kinds(*p.side[0]);
  const std::vector<uint8_t> chunk(16 * 1024, 0xAB);
  size_t accepted = 0;
  bool blocked = false;
  // Nobody reads on side 1: the sender must end up refused, with bounded queues.
  p.run(
      [&] {
        while (!blocked) {
          auto n = p.side[0]->send(1, 53, chunk, true);
          if (!n || *n == 0) {
            blocked = true;
            break;
          }
          accepted += *n;
        }
        return false;
      },
      5s);
  EXPECT_TRUE(blocked);
  EXPECT_LE(p.side[1]->queued_bytes(), config.receive_buffer + chunk.size() + 64);
  // Our queue plus usrsctp's window plus the sender's buffer, roughly; never everything sent.
  EXPECT_LT(accepted, 4 * config.receive_buffer);

  // Draining reopens the window and the refused sender hears it may write again.
  size_t drained = 0;
  bool writable = false;
  ASSERT_TRUE(p.run(
      [&] {
        while (auto m = p.side[1]->poll_message()) drained += m->data.size();
        while (auto e = p.side[0]->poll_event()) writable |= e->kind == SctpEvent::Kind::kWritable;
        return writable && drained == accepted;
      },
      30s));
}

// Messages handed over in pieces, as the data channels do with large ones: whenever a piece
// is refused, room is announced again once the peer has taken what was sent.
TEST(SctpAssociation, ARefusedPieceOfALargeMessageIsFollowedByRoomAgain) {
  SctpConfig config;
  config.receive_buffer = 256 * 1024;
  config.send_buffer = 256 * 1024;
  Pair p({0, 5ms}, config);
  p.connect();
  kinds(*p.side[0]);
  const std::vector<uint8_t> message(64 * 1024 + 4096, 0x5A);
  const size_t piece = 64 * 1024;
  size_t sent = 0, offset = 0, refusals = 0, drained = 0;
  bool blocked = false;
  ASSERT_TRUE(p.run(
      [&] {
        while (auto e = p.side[0]->poll_event())
          if (e->kind == SctpEvent::Kind::kWritable) blocked = false;
        while (auto m = p.side[1]->poll_message()) drained += m->data.size();
        while (!blocked && sent < 48) {
          const size_t n = std::min(piece, message.size() - offset);
          const bool last = offset + n == message.size();
          auto r = p.side[0]->send(1, 53, std::span(message).subspan(offset, n), last);
          if (!r) return true;  // fails below
          if (*r == 0) {
            blocked = true;
            ++refusals;
            break;
          }
          offset += *r;
          if (offset == message.size()) {
            offset = 0;
            ++sent;
          }
        }
        return sent == 48 && drained == 48 * message.size();
      },
      60s))
      << sent << " messages sent, " << drained << " bytes taken, " << refusals
      << " refusals, blocked " << blocked;
  EXPECT_GT(refusals, 0u);  // the buffer did fill
}

TEST(SctpAssociation, StreamResetIsReportedOnBothSides) {
  Pair p;
  p.connect();
  kinds(*p.side[0]);
  kinds(*p.side[1]);
  ASSERT_TRUE(p.side[0]->send(4, 53, std::vector<uint8_t>{1}, true));
  const uint16_t s = 4;
  p.side[0]->reset_streams({&s, 1});
  std::optional<SctpEvent> incoming, outgoing;
  ASSERT_TRUE(p.run(
      [&] {
        while (auto e = p.side[1]->poll_event())
          if (e->kind == SctpEvent::Kind::kIncomingStreamsReset) incoming = e;
        while (auto e = p.side[0]->poll_event())
          if (e->kind == SctpEvent::Kind::kOutgoingStreamsReset) outgoing = e;
        return incoming && outgoing;
      },
      30s));
  EXPECT_EQ(incoming->streams, std::vector<uint16_t>{4});
  EXPECT_EQ(outgoing->streams, std::vector<uint16_t>{4});
}

TEST(SctpAssociation, CloseAbortsThePeer) {
  Pair p;
  p.connect();
  p.side[0]->close();
  EXPECT_EQ(p.side[0]->state(), SctpState::kClosed);
  EXPECT_FALSE(p.side[0]->send(1, 53, std::vector<uint8_t>{1}, true));
  ASSERT_TRUE(p.run([&] { return p.side[1]->state() == SctpState::kClosed; }, 30s));
  EXPECT_FALSE(p.side[1]->poll_timeout());
}

TEST(SctpAssociation, NegotiatesTheMaximumMessageSize) {
  EXPECT_EQ(negotiated_max_message_size(std::nullopt), 65536u);
  EXPECT_EQ(negotiated_max_message_size(0), 262144u);
  EXPECT_EQ(negotiated_max_message_size(1000), 1000u);
  EXPECT_EQ(negotiated_max_message_size(1u << 30), 262144u);
  EXPECT_EQ(negotiated_max_message_size(1u << 30, 100000), 100000u);
}

// Two connections on one clock call with readings a little apart, in either order: the
// stack's time moves as far as the latest reading, not further; a reading far back is
// another clock, followed from there.
TEST(SctpAssociation, ReadingsOfOneClockOutOfOrderDoNotRunTheStacksTimeAhead) {
  auto a = SctpAssociation::create({});
  auto b = SctpAssociation::create({});
  ASSERT_TRUE(a && b);
  // Each call hands the stack a reading (a datagram too short to be SCTP is dropped).
  const std::vector<uint8_t> junk{1, 2, 3, 4};
  auto at = [&](SctpAssociation& x, Instant now) { x.handle_receive(now, junk); };
  const Instant t = Instant{} + 7200s;  // beyond the other tests' clocks
  at(*a, t);
  const int64_t start = sctp_clock_us();
  at(*a, t + 100ms);
  at(*b, t + 99ms);
  at(*a, t + 101ms);
  at(*b, t + 100ms);
  EXPECT_EQ(sctp_clock_us() - start, 101'000);
  // Another clock, far behind: nothing is added by the switch, and its steps count.
  at(*b, Instant{} + 5s);
  at(*b, Instant{} + 5s + 30ms);
  EXPECT_EQ(sctp_clock_us() - start, 131'000);
}

}  // namespace
}  // namespace rtc::sctp
