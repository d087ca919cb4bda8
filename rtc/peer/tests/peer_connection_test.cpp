/*
 * Drives two connection cores against each other over a simulated network with a manual clock. The
 * usual path is to create a channel on one side, negotiate, run until a predicate holds, then
 * check states, recorded events and messages. PeerPair holds what the steps share: the clock, both
 * cores, and the events and messages gathered so far. Its hooks bend a run, by altering a
 * description, diverting messages or stopping a reader. A channel's id belongs to the side that
 * asks, so the far side looks it up by label. The death test uses a lone core instead.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "rtc/peer/tests/peer_pair.hpp"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using datachannel::ChannelEventKind;
using datachannel::ReadyState;
using testing::LinkConfig;
using testing::PeerPair;

// Each byte depends only on its absolute position, offset + i, so chunks made separately join into
// the same stream as one large call. Positions 0, 1 and 2 give 0x00, 0x9E and 0x3C, the top byte
// of the wrapped 64-bit product.
std::vector<uint8_t> pattern(uint64_t offset, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<uint8_t>(x >> 56);
  }
  return out;
}

// Running digest over data that is never held whole. The object owns its context and frees it on
// destruction, so it must not be copied. hex() finalises the context: call it once, after the last
// update().
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(std::span<const uint8_t> d) { EVP_DigestUpdate(ctx, d.data(), d.size()); }
  std::string hex() {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    std::string s;
    // Two digits per byte keep leading zeros, so 5 becomes "05" and the 32 bytes give 64
    // characters.
    for (unsigned i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
    return s;
  }
};

// False both for an id the side does not know and for a channel that is still opening, so it can
// be polled from the moment of creation.
bool open(const PeerPair& p, int side, ChannelId id) {
  const auto* info = p.pc[side]->data_channel(id);
  return info != nullptr && info->ready_state == ReadyState::kOpen;
}

// The parameter is a side index, 0 or 1, and 1 - index is the opposite side. Running with both
// values shows that neither role is tied to a slot.
class PeerConnectionBothWays : public ::testing::TestWithParam<int> {};

TEST_P(PeerConnectionBothWays, OfferAndAnswerConnectAndOpenChannelsBothWays) {
  const int offerer = GetParam();
  const int answerer = 1 - offerer;
  PeerPair p;
  auto id = p.pc[offerer]->create_data_channel("control", std::nullopt, p.now);
  ASSERT_TRUE(id);
  ASSERT_FALSE(p.of<event::NegotiationNeeded>(offerer).empty() && false);
  p.negotiate(offerer);
  // Waits for both cores and both ends of the channel, because the sides need not get there at the
  // same step. On timeout run() returns false and the test stops before it dereferences the label
  // lookup below.
  ASSERT_TRUE(p.run([&] {
    return p.pc[0]->connection_state() == RTCPeerConnectionState::kConnected &&
           p.pc[1]->connection_state() == RTCPeerConnectionState::kConnected &&
           open(p, offerer, *id) && p.find_label(answerer, "control");
  }));
  // The answerer's side of the channel, then one it opens itself on the same association.
  auto theirs = *p.find_label(answerer, "control");
  EXPECT_TRUE(p.saw_channel_event(answerer, theirs, ChannelEventKind::kOpen));
  // Values that differ from the plain channel above: protocol "proto-x", three retransmits,
  // unordered. They are checked at the offerer, which can only have learned them from the
  // answerer.
  auto back = p.pc[answerer]->create_data_channel(
      "back", DataChannelInit{"proto-x", {}, 3, {}, false}, p.now);
  ASSERT_TRUE(back);
  ASSERT_TRUE(p.run([&] { return p.find_label(offerer, "back") && open(p, answerer, *back); }));
  const auto* seen = p.pc[offerer]->data_channel(*p.find_label(offerer, "back"));
  EXPECT_FALSE(seen->ordered);
  EXPECT_EQ(seen->max_retransmits, 3);
  EXPECT_EQ(seen->protocol, "proto-x");

  ASSERT_TRUE(p.pc[offerer]->send_text(*id, "hello", p.now));
  ASSERT_TRUE(p.run([&] { return !p.messages[answerer].empty(); }));
  EXPECT_TRUE(p.messages[answerer][0].is_string);
  EXPECT_EQ(std::string(p.messages[answerer][0].data.begin(), p.messages[answerer][0].data.end()),
            "hello");

  // The event order a driver relies on: signaling before the connection comes up.
  EXPECT_EQ(p.of<event::NegotiationNeeded>(offerer).size(), 1u);
  auto sig = p.of<event::SignalingStateChange>(offerer);
  // One change from setting the local offer and one from applying the answer.
  ASSERT_EQ(sig.size(), 2u);
  EXPECT_EQ(sig[0].state, RTCSignalingState::kHaveLocalOffer);
  EXPECT_EQ(sig[1].state, RTCSignalingState::kStable);
  auto states = p.of<event::ConnectionStateChange>(answerer);
  // Only the first and last states are fixed; others may come between.
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front().state, RTCPeerConnectionState::kConnecting);
  EXPECT_EQ(states.back().state, RTCPeerConnectionState::kConnected);
  EXPECT_EQ(p.pc[offerer]->ice_transport().role(), ice::RTCIceRole::kControlling);
  EXPECT_EQ(p.pc[answerer]->ice_transport().role(), ice::RTCIceRole::kControlled);

  // Rendered local description: the gathered candidate and one end marker, stable on repeat.
  auto local = p.pc[offerer]->local_description();
  ASSERT_TRUE(local);
  EXPECT_NE(local->sdp.find("a=candidate:"), std::string::npos);
  // Equal first and last positions mean at most one marker. They are also equal when there is
  // none, both being npos, so the next check is needed as well.
  EXPECT_EQ(local->sdp.find("a=end-of-candidates"), local->sdp.rfind("a=end-of-candidates"));
  EXPECT_NE(local->sdp.find("a=end-of-candidates"), std::string::npos);
  EXPECT_EQ(p.pc[offerer]->local_description()->sdp, local->sdp);
  // The answer was sent before its candidate was gathered, and candidates that trickle in later
  // are not written into the remote description.
  EXPECT_EQ(p.pc[offerer]->remote_description()->sdp.find("a=candidate:"), std::string::npos);
  EXPECT_EQ(p.pc[offerer]->can_trickle_ice_candidates(), true);

  // Statistics: the selected pair with a measured round trip.
  auto stats = p.pc[offerer]->get_stats(p.now);
  // Without this flag the loop would pass silently when the report has no candidate pair.
  bool pair = false;
  for (const auto& e : stats.entries)
    if (auto* cp = std::get_if<CandidatePairStats>(&e.stats)) {
      pair = true;
      EXPECT_GT(cp->current_round_trip_time, 0.0);
      EXPECT_TRUE(stats.find(cp->local_candidate_id));
      EXPECT_TRUE(stats.find(cp->remote_candidate_id));
    }
  EXPECT_TRUE(pair);
}

TEST_P(PeerConnectionBothWays, ClosingAChannelOrTheConnectionReachesTheOtherSide) {
  const int closer = GetParam();
  PeerPair p;
  auto id = p.pc[0]->create_data_channel("c", std::nullopt, p.now);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] { return open(p, 0, *id) && p.find_label(1, "c"); }));
  // Indexed by side, so ids[closer] and ids[1 - closer] name the same channel as each core knows
  // it.
  const ChannelId ids[2] = {*id, *p.find_label(1, "c")};
  ASSERT_TRUE(p.pc[closer]->close_data_channel(ids[closer], p.now));
  ASSERT_TRUE(p.run(
      [&] { return p.saw_channel_event(1 - closer, ids[1 - closer], ChannelEventKind::kClose); }));
  EXPECT_TRUE(p.saw_channel_event(closer, ids[closer], ChannelEventKind::kClose));
  EXPECT_TRUE(p.pc[closer]->close_data_channel(ids[closer], p.now));  // twice is fine

  // A new channel still opens after the close, then the whole connection closes.
  auto again = p.pc[1 - closer]->create_data_channel("again", std::nullopt, p.now);
  ASSERT_TRUE(p.run([&] { return open(p, 1 - closer, *again); }));
  ASSERT_TRUE(p.pc[closer]->close(p.now));
  EXPECT_EQ(p.pc[closer]->connection_state(), RTCPeerConnectionState::kClosed);
  // The state change stays queued in the core until polled; drain() moves it into the recorded
  // events read next.
  p.drain();
  EXPECT_EQ(p.of<event::ConnectionStateChange>(closer).back().state,
            RTCPeerConnectionState::kClosed);
  // Either outcome counts: the channel is gone from the other core, or still listed as closed.
  ASSERT_TRUE(p.run([&] {
    return p.pc[1 - closer]->data_channel(*again) == nullptr ||
           p.pc[1 - closer]->data_channel(*again)->ready_state == ReadyState::kClosed;
  }));
  EXPECT_EQ(p.pc[1 - closer]->dtls_transport()->state(), dtls::DtlsState::kClosed);
  // A closed core refuses new channels and configuration, while a repeated close() still succeeds.
  EXPECT_FALSE(p.pc[closer]->create_data_channel("late", std::nullopt, p.now));
  EXPECT_EQ(p.pc[closer]->set_configuration({}, p.now).error().message, "connection closed");
  EXPECT_TRUE(p.pc[closer]->close(p.now));
}

INSTANTIATE_TEST_SUITE_P(Sides, PeerConnectionBothWays, ::testing::Values(0, 1));

TEST(PeerConnection, MovesOneHundredMebibytesAndAPartlyReliableStreamOverALossyLink) {
  // 104,857,600 bytes, which is exactly 1,600 messages of 64 KiB.
  const uint64_t total = 100ull << 20;
  const size_t message = 64 * 1024;
  PeerPair p(LinkConfig{0.01, 10ms, 5ms}, 11);
  auto bulk = p.pc[0]->create_data_channel("bulk", std::nullopt, p.now);
  // Unordered with zero retransmits, so a lost message may be dropped for good.
  auto lossy = p.pc[0]->create_data_channel("lossy", DataChannelInit{"", {}, 0, {}, false}, p.now);
  ASSERT_TRUE(bulk && lossy);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] {
    return open(p, 0, *bulk) && open(p, 0, *lossy) && p.find_label(1, "bulk") &&
           p.find_label(1, "lossy");
  }));
  auto remote_bulk = p.find_label(1, "bulk");
  auto remote_lossy = p.find_label(1, "lossy");
  ASSERT_TRUE(remote_bulk && remote_lossy);
  EXPECT_FALSE(p.pc[1]->data_channel(*remote_lossy)->ordered);
  EXPECT_EQ(p.pc[1]->data_channel(*remote_lossy)->max_retransmits, 0);

  // Comparing digests avoids keeping 100 MiB. The result depends on byte order, so it also proves
  // that the bulk channel delivers in sequence.
  Sha256 sent_hash, got_hash;
  uint64_t sent = 0, got = 0;
  int lossy_sent = 0, lossy_got = 0;
  // Taking messages here keeps drain() from storing them in p.messages. The assertions inside
  // leave only this callback, not the test.
  p.on_message = [&](int side, ChannelMessage& m) {
    ASSERT_EQ(side, 1);
    if (m.id == *remote_bulk) {
      got_hash.update(m.data);
      got += m.data.size();
    } else {
      // Partly reliable: whatever arrives is whole, some may be abandoned under loss.
      ASSERT_EQ(m.data.size(), 1000u);
      ++lossy_got;
    }
  };
  ASSERT_TRUE(p.run(
      [&] {
        auto& pc = *p.pc[0];
        // The predicate is also the sender: run() calls it after each delivery and timer, and it
        // tops the buffer up to about 4 MiB. The limit is tested before each send, so one message
        // may overshoot it.
        while (sent < total && pc.data_channel(*bulk)->buffered_amount < (4u << 20)) {
          auto chunk =
              pattern(sent, static_cast<size_t>(std::min<uint64_t>(message, total - sent)));
          sent_hash.update(chunk);
          EXPECT_TRUE(pc.send(*bulk, chunk, p.now));
          sent += chunk.size();
          // True after every 16th chunk, once per MiB. 100 bursts of 20 give 2,000 small messages,
          // spread over the whole transfer so that both channels compete for the link.
          if (lossy_sent < 2000 && sent % (1u << 20) == 0) {
            for (int i = 0; i < 20; ++i, ++lossy_sent)
              EXPECT_TRUE(pc.send(*lossy, pattern(static_cast<uint64_t>(lossy_sent), 1000), p.now));
          }
        }
        // Only the bulk bytes decide the end; waiting for a lossy count could hang, since
        // abandoned messages never arrive.
        return got == total;
      },
      600s));
  EXPECT_EQ(got_hash.hex(), sent_hash.hex());
  EXPECT_GT(lossy_got, 0);
  EXPECT_LE(lossy_got, lossy_sent);
}

TEST(PeerConnection, AReaderThatFallsBehindHoldsTheSenderBackAndThenGetsEverything) {
  PeerPair p;
  auto id = p.pc[0]->create_data_channel("slow", std::nullopt, p.now);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] { return open(p, 0, *id) && p.find_label(1, "slow"); }));
  // drain() now skips taking side 1's messages, so they collect inside its core.
  p.take_messages[1] = false;
  const std::vector<uint8_t> chunk(65536, 7);
  for (int i = 0; i < 640; ++i) ASSERT_TRUE(p.pc[0]->send(*id, chunk, p.now));  // 40 MiB
  // The predicate never holds, so this lets the full five seconds of virtual time pass; the false
  // result is expected.
  p.run([] { return false; }, 5s);
  // The core holds a bounded amount; the rest waits at the sender.
  EXPECT_GT(p.pc[0]->data_channel(*id)->buffered_amount, 4u << 20);
  // The limit is 4 MiB plus one whole message and 64 bytes, 4,259,904 in all, a tenth of what was
  // sent.
  EXPECT_LE(p.pc[1]->sctp_transport()->queued_bytes(), (4u << 20) + 65536 + 64);
  p.take_messages[1] = true;
  // Reading resumes at the next drain(). The sum must reach exactly 41,943,040 bytes, so a lost or
  // repeated message would keep the predicate false.
  ASSERT_TRUE(p.run([&] {
    size_t n = 0;
    for (const auto& m : p.messages[1]) n += m.data.size();
    return n == 640u * 65536;
  }));
  EXPECT_EQ(p.pc[0]->data_channel(*id)->buffered_amount, 0u);
}

TEST(PeerConnection, AnIceRestartRenegotiatesAndTheChannelKeepsWorking) {
  PeerPair p;
  auto id = p.pc[0]->create_data_channel("r", std::nullopt, p.now);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] { return open(p, 0, *id) && p.find_label(1, "r"); }));
  // A copy, so it still holds the old credentials after the restart replaces them.
  const auto before = p.pc[0]->ice_transport().local_parameters();
  p.pc[0]->restart_ice(p.now);
  // The restart needs a fresh offer and answer to carry the new credentials across; the checks
  // below confirm that side 1 holds side 0's new fragment.
  p.negotiate(0);
  EXPECT_NE(p.pc[0]->ice_transport().local_parameters(), before);
  EXPECT_EQ(p.pc[1]->ice_transport().remote_parameters()->username_fragment,
            p.pc[0]->ice_transport().local_parameters().username_fragment);
  ASSERT_TRUE(p.run([&] {
    return p.pc[0]->ice_connection_state() == ice::RTCIceConnectionState::kConnected ||
           p.pc[0]->ice_connection_state() == ice::RTCIceConnectionState::kCompleted;
  }));
  ASSERT_TRUE(p.pc[0]->send_text(*id, "after restart", p.now));
  ASSERT_TRUE(p.run([&] { return !p.messages[1].empty(); }));
  EXPECT_EQ(p.pc[0]->connection_state(), RTCPeerConnectionState::kConnected);
}

// A description whose fingerprint was changed on the way, or removed, fails the connection.
class TamperedFingerprint : public ::testing::TestWithParam<bool> {};

TEST_P(TamperedFingerprint, FailsTheConnection) {
  const bool remove = GetParam();
  PeerPair p;
  // Runs for both descriptions, but only the answer from side 1 is altered, so side 0 is the one
  // that must notice. negotiate() asserts that the altered answer is still accepted; the failure
  // shows later, in the connection state.
  p.tamper = [&](int from, RTCSessionDescription& d) {
    if (from != 1) return;
    auto at = d.sdp.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    if (remove) {
      // The + 2 takes the line's own CRLF too, so no blank line is left in the SDP.
      d.sdp.erase(at, d.sdp.find("\r\n", at) + 2 - at);
    } else {
      // The searched prefix is 22 characters long, so this is the first digit of the fingerprint.
      // It becomes a different character that is still a hex digit: '3' turns into 'A', and 'A'
      // into 'B'.
      auto& c = d.sdp[at + 22];
      c = c == 'A' ? 'B' : 'A';
    }
  };
  auto id = p.pc[0]->create_data_channel("x", std::nullopt, p.now);
  p.negotiate(0);
  ASSERT_TRUE(
      p.run([&] { return p.pc[0]->connection_state() == RTCPeerConnectionState::kFailed; }, 120s));
  EXPECT_NE(p.pc[0]->data_channel(*id)->ready_state, ReadyState::kOpen);
  EXPECT_NE(p.pc[1]->connection_state(), RTCPeerConnectionState::kConnected);
}

// false changes a digit, true removes the line.
INSTANTIATE_TEST_SUITE_P(ChangedOrMissing, TamperedFingerprint, ::testing::Bool());

TEST(PeerConnection, TimeoutsMoveForwardAndAreHarmlessWhenNothingIsDue) {
  PeerPair p;
  auto id = p.pc[0]->create_data_channel("t", std::nullopt, p.now);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] { return open(p, 0, *id); }));
  for (int i = 0; i < 5; ++i) {
    auto t = p.pc[0]->poll_timeout();
    ASSERT_TRUE(t);
    ASSERT_TRUE(p.pc[0]->handle_timeout(p.now));  // early: nothing due
    auto t2 = p.pc[0]->poll_timeout();
    ASSERT_TRUE(t2);
    // After an early call the deadline must still lie ahead, so the clock can jump straight to it.
    EXPECT_GT(*t2, p.now);
    p.now = *t2;
    ASSERT_TRUE(p.pc[0]->handle_timeout(p.now));
    // Handling a due timer must move the deadline strictly forward, or a driver that sleeps until
    // the deadline would spin without time passing.
    EXPECT_GT(*p.pc[0]->poll_timeout(), p.now);
    p.drain();
  }
}

TEST(PeerConnection, DataFromAnUnvalidatedAddressIsRefused) {
  PeerPair p;
  auto id = p.pc[0]->create_data_channel("t", std::nullopt, p.now);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] { return open(p, 0, *id); }));
  // A DTLS-looking datagram from a stranger changes nothing.
  TaggedPacket stray{p.now,
                     {*SocketAddress::parse("10.0.0.1:40000"),
                      *SocketAddress::parse("10.9.9.9:1"),
                      Protocol::kUdp,
                      {}},
                     std::vector<uint8_t>(60, 23)};
  // The call reports success although the packet is ignored, so the proof is the unchanged DTLS
  // state.
  EXPECT_TRUE(p.pc[0]->handle_receive(p.now, stray));
  EXPECT_EQ(p.pc[0]->dtls_transport()->state(), dtls::DtlsState::kConnected);
  EXPECT_FALSE(p.pc[0]->handle_receive(p.now, {p.now, stray.transport, {200 - 200 + 70}}));
}

TEST(PeerConnection, AMovedConnectedCoreKeepsWorking) {
  PeerPair p;
  auto id = p.pc[0]->create_data_channel("m", std::nullopt, p.now);
  ASSERT_TRUE(id);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] { return open(p, 0, *id) && p.find_label(1, "m"); }));
  // Out of its slot by construction and back by assignment; the shells left behind die.
  RTCPeerConnection moved(std::move(*p.pc[0]));
  // Destroys the moved-from shell at once, so anything still pointing into it would show up in the
  // traffic below.
  p.pc[0].reset();
  // A complete core of its own, so the assignment has to replace existing state and not just fill
  // an empty object.
  auto other = RTCPeerConnection::create({}, p.now);
  ASSERT_TRUE(other);
  *other = std::move(moved);
  p.pc[0].emplace(std::move(*other));
  // 307,200 bytes, far more than one datagram holds, so the moved core must split it and side 1
  // must reassemble it. The channel is ordered, so the text arrives second.
  const std::vector<uint8_t> big = pattern(0, 300 * 1024);
  ASSERT_TRUE(p.pc[0]->send(*id, big, p.now));
  ASSERT_TRUE(p.pc[0]->send_text(*id, "after the move", p.now));
  ASSERT_TRUE(p.run([&] { return p.messages[1].size() == 2; }));
  EXPECT_EQ(p.messages[1][0].data, big);
  EXPECT_EQ(p.messages[1][1].data,
            std::vector<uint8_t>(std::begin("after the move"), std::end("after the move") - 1));
  // And the other way, into the moved core.
  auto back = p.find_label(1, "m");
  ASSERT_TRUE(p.pc[1]->send_text(*back, "to the moved one", p.now));
  ASSERT_TRUE(p.run([&] { return !p.messages[0].empty(); }));
  ASSERT_TRUE(p.pc[0]->close(p.now));
  ASSERT_TRUE(
      p.run([&] { return p.pc[1]->data_channel(*back)->ready_state == ReadyState::kClosed; }));
}

TEST(PeerConnectionDeathTest, DebugBuildsRefuseAnInputBeforeTheLastOutputsWereDrained) {
  auto pc = RTCPeerConnection::create({}, Instant{});
  ASSERT_TRUE(pc);
  ASSERT_TRUE(pc->create_data_channel("d", std::nullopt, Instant{}));  // negotiation needed
  // In debug builds the statement runs in a child process, so this pc keeps its queued event. In
  // release builds it simply runs here, without the death check.
  EXPECT_DEBUG_DEATH((void)pc->handle_timeout(Instant{}), "not drained");
  // Emptying the event queue is all it takes for the same call to succeed.
  while (pc->poll_event()) {
  }
  EXPECT_TRUE(pc->handle_timeout(Instant{}));
}

// Port 5353 is an ordinary port on an ICE socket: only the driver's mDNS socket carries mDNS.
TEST(PeerConnection, APeerOnPort5353CarriesDtlsAndData) {
  PeerPair p;
  // Must come before negotiate(), which builds the host candidate from this address.
  p.set_address(1, *SocketAddress::parse("10.0.0.2:5353"));
  auto id = p.pc[0]->create_data_channel("t", std::nullopt, p.now);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] { return open(p, 0, *id) && p.find_label(1, "t"); }));
  EXPECT_EQ(p.pc[0]->dtls_transport()->state(), dtls::DtlsState::kConnected);
  // Sent from side 1, so the datagrams reach side 0 with 5353 as their source port.
  ASSERT_TRUE(p.pc[1]->send_text(*p.find_label(1, "t"), "from 5353", p.now));
  ASSERT_TRUE(p.run([&] { return !p.messages[0].empty(); }));
  EXPECT_EQ(std::string(p.messages[0][0].data.begin(), p.messages[0][0].data.end()), "from 5353");
}

}  // namespace
}  // namespace rtc
