/*
 * These tests drive the TCP transport state without a network where they can, and over loopback
 * sockets where a real stream matters. Read results are handed to the state by hand, and the tests
 * check the packets that come out, whether the stream is still registered and whether another read
 * was armed. ICE-TCP streams and TURN streams share one table keyed by address pair, but differ in
 * framing, in which errors end them and in how their end is reported. The later tests cover
 * listeners and their candidates, active connects, framed writes and the ids of TURN connect
 * requests.
 */
#include "webrtc/peer_connection/transport/tcp_transport.hpp"

#include <gtest/gtest.h>

#include "webrtc/peer_connection/tests/driver_test_util.hpp"
#include "webrtc/peer_connection/transport/turn_relayer.hpp"

namespace webrtc {
namespace {

using testing::Loop;
using Bytes = std::vector<uint8_t>;

// Keys are (local, peer) pairs. Nothing in a key tells which kind of stream it names; that follows
// from the register call used in Recorded, so the two must differ.
const FourTuple kIce{*rtc::SocketAddress::parse("127.0.0.1:5000"),
                     *rtc::SocketAddress::parse("127.0.0.1:6000")};
const FourTuple kTurn{*rtc::SocketAddress::parse("127.0.0.1:5001"),
                      *rtc::SocketAddress::parse("127.0.0.1:3478")};

// Builds a STUN message of 20 + length bytes, with the length in network order and every byte
// after the cookie set to 0x11. stun_header(8) is 28 bytes long. The length is not checked, so
// callers must pass a multiple of four to get a message that can be framed.
Bytes stun_header(uint16_t length, bool cookie = true) {
  Bytes b{0x01, 0x01, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  // Without the cookie four zeros take its place, so the message keeps its size and only the
  // cookie check can reject it.
  Bytes c = cookie ? Bytes{0x21, 0x12, 0xA4, 0x42} : Bytes{0, 0, 0, 0};
  b.insert(b.end(), c.begin(), c.end());
  b.resize(20 + length, 0x11);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A state whose starters only count: the tests hand it read results themselves.
struct Recorded {
  // Holds one entry for each read that was armed, the two from the constructor included, so tests
  // count from 2. The entry at the same index in tokens belongs to the same read.
  std::vector<FourTuple> reads;
  std::vector<std::shared_ptr<CancelToken>> tokens;
  // The read starter captures this, so a Recorded must stay where it was built. The two vectors
  // are declared before state because the starter writes to them.
  TcpTransportState state{
      {},
      nullptr,
      [this](FourTuple key, std::shared_ptr<TcpStream>, std::shared_ptr<CancelToken> token) {
        reads.push_back(key);
        tokens.push_back(std::move(token));
      }};
  // Registering a stream arms its first read. The streams can be null because the starter above
  // never touches them. kTurn comes last, which makes its token the newest one.
  Recorded() {
    state.register_tcp_stream(kIce, nullptr);
    state.register_turn_stream(kTurn, nullptr, std::make_shared<TurnStreamShared>(kTurn), nullptr);
  }
  // The byte count always equals the buffer's size, so an empty buffer stands for a successful
  // read of zero bytes, which is how a TCP stream reports its end.
  TcpTransportState::ReadOutcome read(const FourTuple& key, const Bytes& bytes) {
    return state.handle_tcp_read(Instant{}, key, IoResult<size_t>(bytes.size()), bytes);
  }
  TcpTransportState::ReadOutcome fail(const FourTuple& key, int err) {
    return state.handle_tcp_read(Instant{}, key, io_fail(IoError::from_errno(err)), {});
  }
};

std::vector<Bytes> payloads(const TcpTransportState::ReadOutcome& o) {
  std::vector<Bytes> out;
  for (const auto& p : o.packets) out.push_back(p.payload);
  return out;
}

TEST(IceTcpFraming, FramesSpanReadsAndAnEmptyFrameIsAPacket) {
  Recorded r;
  // The bytes are length 3, three payload bytes, then a lone 0x00. That last byte is the first
  // half of the next length and has to be kept until the following read.
  auto first = r.read(kIce, {0x00, 0x03, 0x61, 0x62, 0x63, 0x00});
  EXPECT_EQ(payloads(first), (std::vector<Bytes>{{0x61, 0x62, 0x63}}));
  EXPECT_FALSE(first.turn);
  ASSERT_EQ(first.packets.size(), 1u);
  EXPECT_EQ(first.packets[0].transport.protocol, rtc::Protocol::kTcp);
  EXPECT_EQ(first.packets[0].transport.local, kIce.local_addr);
  EXPECT_EQ(first.packets[0].transport.peer, kIce.peer_addr);

  // 0x02 completes the split length to 2, and 0x10 0x20 is its payload. The next two zeros are a
  // whole frame of length 0, delivered as an empty packet, and the last zero again waits as half a
  // length.
  auto second = r.read(kIce, {0x02, 0x10, 0x20, 0x00, 0x00, 0x00});
  EXPECT_EQ(payloads(second), (std::vector<Bytes>{{0x10, 0x20}, {}}));
  EXPECT_EQ(r.reads.size(), 2u + 2u);  // one read armed per completed read
}

struct TurnCase {
  const char* name;
  Bytes bytes;
  std::vector<size_t> sizes;  // of the messages delivered
  const char* error;          // the framing error's text, or "" when the stream stays
};

class TurnFraming : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnFraming, UnframesStunAndChannelDataOrClosesTheStream) {
  const auto& c = GetParam();
  TurnStreamUnframer u;
  // The unframer is used directly here, with no stream behind it. Messages and the error come back
  // from one call, since bytes ahead of the bad one can still hold whole messages.
  u.append(c.bytes);
  auto out = u.take_messages();
  std::vector<size_t> sizes;
  for (const auto& m : out.messages) sizes.push_back(m.size());
  EXPECT_EQ(sizes, c.sizes);
  EXPECT_EQ(out.error ? out.error->text() : "", c.error);
}

// Channel 0x4000 with a length field of 5, which counts the data and not the padding. The message
// takes 4 + 5 = 9 bytes, rounded up to 12 on a stream, and all 12 are delivered.
const Bytes kChannelData5{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0};

// The incomplete case has all five data bytes but only two of the three padding bytes, and still
// nothing is delivered: padding is part of the message. In the 0x80 case the 12-byte message ahead
// of the bad byte must survive. The last case passes four bytes only, so a bad STUN length is
// reported before the rest of the 20-byte header has come.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnFraming,
    ::testing::Values(
        TurnCase{"ChannelDataIsPaddedToFour", kChannelData5, {12}, ""},
        TurnCase{"StunThenChannelData", cat({stun_header(8), kChannelData5}), {28, 12}, ""},
        TurnCase{"AnIncompleteMessageWaits",
                 Bytes(kChannelData5.begin(), kChannelData5.end() - 1),
                 {},
                 ""},
        TurnCase{"FirstByteAbove0x7f",
                 cat({kChannelData5, {0x80, 0, 0, 0}}),
                 {12},
                 "TURN stream lost framing (first byte 0x80)"},
        TurnCase{"NoMagicCookie",
                 stun_header(0, false),
                 {},
                 "TURN stream lost framing (no STUN magic cookie)"},
        TurnCase{"StunLengthNotAMultipleOfFour",
                 Bytes{0x00, 0x01, 0x00, 0x06},
                 {},
                 "TURN stream lost framing (STUN length 6 not a multiple of 4)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TcpTransportState, AFramingErrorClosesTheTurnStreamAndKeepsWhatCameBefore) {
  Recorded r;
  // Taken before the read, because the framing error removes the stream from the state. The shared
  // writer is then the way left to see that it was told to close.
  auto writer = r.state.turn_writer(kTurn);
  auto out = r.read(kTurn, cat({kChannelData5, {0x80, 1, 2, 3}}));
  EXPECT_TRUE(out.turn);
  EXPECT_EQ(out.packets.size(), 1u);
  EXPECT_FALSE(r.state.has_stream(kTurn));
  EXPECT_TRUE(writer->closing);
  // The newest token is the one of kTurn's read from the constructor, provided that the error path
  // armed no further read.
  EXPECT_TRUE(r.tokens.back()->cancelled);
  // Taking the list also empties it, so each closed stream is reported once.
  EXPECT_EQ(r.state.take_closed_turn_streams(), std::vector<FourTuple>{kTurn});
  EXPECT_TRUE(r.state.take_closed_turn_streams().empty());
}

// What a TURN server sends a client in one go: relayed SCTP packets of full, odd and tiny
// sizes as padded ChannelData, and a STUN answer among them, 40 KiB and more in all (coturn
// holds up to 32 KiB for a client before it drops, plus what its socket holds).
Bytes server_burst(std::vector<Bytes>* messages) {
  // The sizes mix lengths that need no padding (1200, 640) with ones that need one byte (1187) or
  // three (97, 5, 1), so message ends drift against the read boundaries.
  const size_t sizes[] = {1200, 1187, 97, 5, 1200, 1200, 1, 640};
  Bytes out;
  // The loop stops at the first message that brings the total to 40,960 bytes or more. With these
  // sizes that is the 61st, at 41,548 bytes.
  for (size_t i = 0; out.size() < 40 * 1024; ++i) {
    const size_t n = sizes[i % std::size(sizes)];
    Bytes m{0x40, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    // The fill depends on both the message and the position, so a lost, doubled or shifted byte
    // changes the comparison.
    for (size_t j = 0; j < n; ++j) m.push_back(static_cast<uint8_t>(i + j));
    // Rounds the data up to four: for n = 1187, (1187 + 3) & ~3 = 1188, so the message is 1192
    // bytes. The header keeps the unpadded 1187.
    m.resize(4 + ((n + 3) & ~size_t{3}), 0);
    // Index 20 would have been a 1200-byte packet (20 % 8 = 4). It becomes a 32-byte STUN message,
    // so the unframer has to switch between the two formats in mid-stream.
    if (i == 20) m = stun_header(12);
    messages->push_back(m);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

TEST(TcpTransportState, ATurnStreamsBurstComesWholeInOneReadAndSplitReadsLoseNothing) {
  std::vector<Bytes> sent;
  const Bytes burst = server_burst(&sent);
  // The driver arms one read per turn: a burst that needs more than one lets the server's queue
  // for this client overflow while the driver works through the rest.
  EXPECT_GE(kTcpReadSize, burst.size());
  // Splits of 1 and 3 bytes cut through the four-byte headers, 4095 and 4097 move the cut through
  // the messages from read to read, and the last hands over the burst whole.
  for (size_t split : {size_t{1}, size_t{3}, size_t{4095}, size_t{4097}, kTcpReadSize}) {
    SCOPED_TRACE(split);
    // A new state for each split, so bytes left over from one run cannot reach the next.
    Recorded r;
    std::vector<Bytes> got;
    size_t reads = 0;
    for (size_t at = 0; at < burst.size(); at += split, ++reads) {
      const auto end = burst.begin() + static_cast<ptrdiff_t>(std::min(burst.size(), at + split));
      auto out = r.read(kTurn, Bytes(burst.begin() + static_cast<ptrdiff_t>(at), end));
      for (auto& p : payloads(out)) got.push_back(std::move(p));
    }
    // The whole messages are compared, because TURN payloads keep their header and padding, unlike
    // ICE-TCP frames, which lose their length prefix.
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(r.state.has_stream(kTurn));
    EXPECT_EQ(r.reads.size(), 2u + reads);  // one read armed per completed read
  }
}

TEST(TcpTransportState, ReadErrorsAreTransientOrFatalByTheStreamsKind) {
  struct Case {
    int err;
    bool ice_transient, turn_transient;
  };
  // A transient error leaves the stream registered and arms another read; a fatal one removes it.
  // Reset, refused and timed out are transient for ICE-TCP but end a TURN stream, while EPIPE ends
  // both kinds.
  for (auto c : {Case{ECONNRESET, true, false}, Case{ECONNREFUSED, true, false},
                 Case{ETIMEDOUT, true, false}, Case{EINTR, true, true}, Case{EAGAIN, true, true},
                 Case{EPIPE, false, false}}) {
    SCOPED_TRACE(c.err);
    Recorded r;
    size_t armed = r.reads.size();
    (void)r.fail(kIce, c.err);
    EXPECT_EQ(r.state.has_stream(kIce), c.ice_transient);
    (void)r.fail(kTurn, c.err);
    EXPECT_EQ(r.state.has_stream(kTurn), c.turn_transient);
    // One new read for each stream that survived: 1 for ECONNRESET, 2 for EINTR, 0 for EPIPE.
    EXPECT_EQ(r.reads.size() - armed, size_t(c.ice_transient) + size_t(c.turn_transient));
    // EPIPE drops both streams and still leaves one entry, because only TURN streams are listed as
    // closed.
    EXPECT_EQ(r.state.take_closed_turn_streams().size(), c.turn_transient ? 0u : 1u);
  }
}

TEST(TcpTransportState, EndOfStreamDropsTheStreamAndCloseLeavesIceTcpAlone) {
  Recorded r;
  (void)r.read(kIce, {});
  EXPECT_FALSE(r.state.has_stream(kIce));
  // The zero-byte read removed the stream, so it is registered again to show that close_tcp_stream
  // does not act on an ICE-TCP stream.
  r.state.register_tcp_stream(kIce, nullptr);
  r.state.close_tcp_stream(kIce);
  EXPECT_TRUE(r.state.has_stream(kIce));
  r.state.close_tcp_stream(kTurn);
  EXPECT_FALSE(r.state.has_stream(kTurn));
  EXPECT_TRUE(r.state.take_closed_turn_streams().empty());  // its caller tells the relay manager
}

TEST(TcpTransportState, ListenersOfferAPassiveAndAnActiveCandidate) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>(loop.clock);
  int fd = testing::loopback_fd(false, SOCK_STREAM);
  std::shared_ptr<TcpListener> listener;
  // The lambda captures nothing and takes what it needs as parameters, which are kept in the
  // coroutine's own frame across its suspension.
  loop.run([](std::shared_ptr<Runtime> rt, int f, std::shared_ptr<TcpListener>* out) -> Task<void> {
    *out = *(co_await rt->bind_tcp_listener(f));
  }(runtime, fd, &listener));
  auto addr = to_rtc(*listener->local_addr());
  int accepts = 0;
  // The constructor arms one accept for each listener it is given, hence the count of 1 below. The
  // null read starter is enough because no stream is registered here.
  TcpTransportState state(
      {{addr, listener}}, [&](auto, auto) { ++accepts; }, nullptr);
  EXPECT_EQ(accepts, 1);
  // One listener yields two candidates, the passive one first; the checks below rely on that
  // order.
  auto c = state.gather_tcp_candidates();
  ASSERT_EQ(c.size(), 2u);
  auto passive = rtc::ice::parse_candidate(c[0].candidate);
  auto active = rtc::ice::parse_candidate(c[1].candidate);
  ASSERT_TRUE(passive && active);
  EXPECT_EQ(passive->tcp_type, rtc::ice::TcpType::kPassive);
  EXPECT_EQ(passive->port, addr.port());
  EXPECT_EQ(active->tcp_type, rtc::ice::TcpType::kActive);
  // An active candidate takes no connects, so it carries the conventional port 9 instead of the
  // listener's.
  EXPECT_EQ(active->port, 9);
  EXPECT_EQ(active->protocol, rtc::Protocol::kTcp);

  // An accept error is logged and the listener accepts again.
  EXPECT_FALSE(state.handle_tcp_accept(addr, io_fail(IoError::from_errno(EMFILE))));
  EXPECT_EQ(accepts, 2);
}

// Sets the key before the stream, so whoever sees a non-null stream can already use the key.
Task<void> store_stream(FourTuple k, std::shared_ptr<TcpStream> s, FourTuple* key,
                        std::shared_ptr<TcpStream>* out) {
  *key = k;
  *out = std::move(s);
  co_return;
}

// An active connect to our own listener: the accepted side and the connected side both get
// registered, and a framed write on one arrives unframed on the other.
Task<void> connect_and_exchange(std::shared_ptr<Runtime> rt, std::shared_ptr<TcpListener> listener,
                                rtc::ice::Candidate remote, std::vector<Bytes>* got,
                                std::string* error) {
  std::shared_ptr<TcpStream> ours;
  FourTuple key;
  auto accepted = listener->accept();
  // The callback writes to locals of this coroutine by reference, so they must stay alive until it
  // has run. The loop below waits for that, since the connect may return before the stream is
  // stored.
  co_await tcp_connect_active(remote, rt, [&](FourTuple k, std::shared_ptr<TcpStream> s) {
    return store_stream(k, std::move(s), &key, &ours);
  });
  auto a = co_await std::move(accepted);
  if (!a) {
    *error = a.error().display();
    co_return;
  }
  while (!ours) co_await rt->yield_now();
  // This state has no read starter and knows only the connected side. The accepted side is read by
  // hand further down, so nothing competes for its bytes.
  TcpTransportState state({}, nullptr, nullptr);
  state.register_tcp_stream(key, ours);
  rtc::TaggedPacket p;
  // The packet's local and peer addresses must equal the registered key, as they are how the write
  // finds its stream.
  p.transport = {key.local_addr, key.peer_addr, rtc::Protocol::kTcp, std::nullopt};
  p.payload = {7, 8, 9};
  auto w = co_await write_framed(&state, p);
  if (!w) *error = w.error().display();
  // The length prefix has 16 bits, so 70,000 bytes cannot be framed. The write has to fail before
  // anything is sent, or its bytes would follow the first frame on the stream.
  p.payload.assign(70000, 1);
  auto big = co_await write_framed(&state, p);
  if (big) *error = "a payload over 65,535 bytes was written";
  Bytes buf(64);
  // The frame is 2 + 3 = 5 bytes, well within the buffer. If the read fails, got stays empty and
  // the caller's comparison fails.
  auto n = co_await a->stream->read(buf);
  if (!n) co_return;
  IceTcpUnframer u;
  u.append(std::span(buf).first(*n));
  *got = u.take_frames();
}

TEST(TcpTransportState, AnActiveConnectReachesAPassiveListener) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>(loop.clock);
  std::shared_ptr<TcpListener> listener;
  loop.run([](std::shared_ptr<Runtime> rt, int f, std::shared_ptr<TcpListener>* out) -> Task<void> {
    *out = *(co_await rt->bind_tcp_listener(f));
  }(runtime, testing::loopback_fd(false, SOCK_STREAM), &listener));
  auto addr = to_rtc(*listener->local_addr());
  auto remote =
      rtc::ice::make_host_candidate(addr, rtc::Protocol::kTcp, rtc::ice::TcpType::kPassive);
  ASSERT_TRUE(remote);
  std::vector<Bytes> got;
  std::string error;
  loop.run(connect_and_exchange(runtime, listener, *remote, &got, &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(got, std::vector<Bytes>{Bytes({7, 8, 9})});
}

TEST(TcpTransportState, OnlyPassiveCandidatesWithAnAddressAreConnectedTo) {
  auto passive = *rtc::ice::parse_candidate(
      "candidate:1 1 tcp 1518280447 192.0.2.1 9000 typ host tcptype passive");
  EXPECT_EQ(active_connect_target(passive), rtc::SocketAddress::parse("192.0.2.1:9000"));
  // Each refused candidate below is a copy of the accepted one with a single field changed, so
  // that field alone explains the refusal. Here it is an mDNS name, which is no address to connect
  // to.
  auto named = passive;
  named.address = "4b2f6a0e-1c8a-4d0b-9d33-1a2b3c4d5e6f.local";
  EXPECT_FALSE(active_connect_target(named));
  auto active = passive;
  active.tcp_type = rtc::ice::TcpType::kActive;
  EXPECT_FALSE(active_connect_target(active));
  auto udp = passive;
  udp.protocol = rtc::Protocol::kUdp;
  EXPECT_FALSE(active_connect_target(udp));
}

TEST(TcpTransportState, WritesToAClosedTurnStreamOrAMissingStreamFail) {
  Loop loop;
  Recorded r;
  rtc::TaggedPacket p;
  p.transport = {kTurn.local_addr, kTurn.peer_addr, rtc::Protocol::kTcp, std::nullopt};
  p.payload = {1};
  // A TURN write succeeds once the packet is in the writer's queue, with no socket touched. That
  // is why a null stream does here.
  EXPECT_TRUE(loop.run(write_framed(&r.state, p)));  // queued for its writer
  EXPECT_EQ(r.state.turn_writer(kTurn)->control_queue.size(), 1u);
  // Closing the writer does not unregister the stream. The next write still finds it and reports
  // it as closed, not as missing.
  r.state.turn_writer(kTurn)->close();
  auto closed = loop.run(write_framed(&r.state, p));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "TURN stream closed");
  // Changing the peer's port gives a key that was never registered, which has an error kind of its
  // own.
  p.transport.peer.set_port(1);
  auto missing = loop.run(write_framed(&r.state, p));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST(TurnRelayer, ConnectRequestIdsCountAcrossConnections) {
  TurnRelayer a, b;
  // The two relayers take turns, so the ids can only come out in this order if they share one
  // counter. An id is then unique among all connections, not just within one.
  a.queue_tcp_connect({"turn:x", "u", "c", "x:3478", TurnTransport::Tcp, 0});
  b.queue_tcp_connect({"turn:y", "u", "c", "y:3478", TurnTransport::Tcp, 0});
  a.queue_tcp_connect({"turn:z", "u", "c", "z:3478", TurnTransport::Tcp, 0});
  auto qa = a.take_tcp_connects();
  auto qb = b.take_tcp_connects();
  ASSERT_EQ(qa.size(), 2u);
  ASSERT_EQ(qb.size(), 1u);
  EXPECT_LT(qa[0].id, qb[0].id);
  EXPECT_LT(qb[0].id, qa[1].id);
  EXPECT_EQ(qa[0].server, "x:3478");
  EXPECT_TRUE(a.take_tcp_connects().empty());
  // Taking the jobs empties the queue but not the table of pending connects, where the result of
  // each is later looked up by its id.
  EXPECT_EQ(a.tcp_connects().size(), 2u);
}

}  // namespace
}  // namespace webrtc
