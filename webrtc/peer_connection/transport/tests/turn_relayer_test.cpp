// The relay manager against a scripted TURN server on a manual clock: gathering from the URL
// list, relay candidates, permissions and buffered packets, demultiplexing, the TCP hold-back,
// releases, gone relays and credential rotation.
#include "webrtc/peer_connection/transport/turn_relayer.hpp"

#include <gtest/gtest.h>

#include "webrtc/peer_connection/transport/tests/turn_script.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using rtc::SocketAddress;
using rtc::stun::Class;
using rtc::stun::Message;
using rtc::stun::Method;
namespace attr = rtc::stun::attr;
using namespace std::chrono_literals;

using testing::addr;
using testing::ScriptedServer;

// A test builds a relayer with make, starts it with gather and moves packets with pump. Time
// stands still unless advance is called, so timers can be tested to the millisecond.
struct Relayer : ::testing::Test {
  testing::Loop loop;
  // Built from the loop's clock, so it must be declared after loop. Every now() the relayer sees
  // comes from that clock.
  std::shared_ptr<Runtime> runtime = std::make_shared<AsioRuntime>(loop.clock);
  SocketAddress local = addr("127.0.0.1:50000");
  SocketAddress server = addr("127.0.0.1:3478");
  ScriptedServer script;
  TurnRelayer r;
  // Grows over all pump calls and is not reset by make; a test that counts from zero has to clear
  // it first.
  std::vector<rtc::TaggedPacket> sent;

  // The password is always "secret", which the scripted server must share for its answers to be
  // accepted.
  rtc::RTCIceServer turn_server(std::vector<std::string> urls, std::string user = "user") {
    return {std::move(urls), std::move(user), "secret"};
  }
  void make(std::vector<rtc::RTCIceServer> servers, std::vector<SocketAddress> locals = {}) {
    if (locals.empty()) locals = {local};
    // Replaces the whole relayer, so allocations, timers and queues of an earlier case are gone.
    // The script and the sent list are kept. The policy is kRelay, which the rotation tests depend
    // on.
    r = TurnRelayer(locals, std::move(servers), rtc::RTCIceTransportPolicy::kRelay, std::nullopt,
                    runtime);
  }
  // Only queues requests; nothing reaches the scripted server before pump.
  tq::Result<void> gather() { return loop.run(r.start_allocations()); }
  // Sends what the relay manager queued through the scripted server, feeds the answers back and
  // collects the relay events, until nothing moves.
  std::vector<RelayEvent> pump() {
    std::vector<RelayEvent> events;
    // The inner loop already follows a chain of request, answer and next request to its end. The
    // further rounds catch packets that become due while events are handled, and the fixed count
    // keeps a relayer that never settles from hanging the test.
    for (int round = 0; round < 6; ++round) {
      while (auto p = r.next_transmit()) {
        sent.push_back(*p);
        // A silent server gives no answer, and the request is then simply recorded as sent.
        if (auto bytes = script.answer(*p)) {
          rtc::TaggedPacket in;
          in.now = runtime->now();
          // Local and peer are not swapped: both directions are described from the client's side,
          // with the server as peer.
          in.transport = {p->transport.local, p->transport.peer, p->transport.protocol, {}};
          in.payload = *bytes;
          (void)r.handle_inbound(in);  // a refused Refresh is the client's error
        }
      }
      while (auto e = r.handle_event()) events.push_back(std::move(*e));
    }
    return events;
  }
  void advance(Duration d) {
    // The clock moves first, so that both the timeout call and whatever it starts see the new
    // time.
    loop.clock.advance(d);
    EXPECT_TRUE(r.handle_timeout(runtime->now()));
  }
  // Counts requests the script has seen since it was last reset, so tests compare against an
  // earlier count or reset the script.
  std::vector<Message> sent_of(Method m) {
    std::vector<Message> out;
    for (const auto& x : script.seen)
      if (x.method() == m && x.cls() == Class::kRequest) out.push_back(x);
    return out;
  }
};

TEST_F(Relayer, UdpAllocationBecomesARelayCandidateThenTheEnd) {
  make({turn_server({"stun:127.0.0.1:3478", "turn:127.0.0.1:3478"})});
  ASSERT_TRUE(gather());
  EXPECT_EQ(r.relay_gathering_state(), TurnRelayer::GatheringState::Gathering);
  auto events = pump();
  ASSERT_EQ(events.size(), 2u);
  const auto& c = std::get<LocalRelayCandidate>(events[0]).candidate;
  EXPECT_EQ(c.type, rtc::ice::CandidateType::kRelay);
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_EQ(c.port, 49152);
  // This equals 65535 * 256 + 255, the ICE priority formula with type preference 0 and component
  // 1. The TCP relay further down gets a lower value.
  EXPECT_EQ(c.priority, 16777215u);
  // The related address is the client's own socket, not the server's.
  EXPECT_EQ(c.related_address, "127.0.0.1");
  EXPECT_EQ(c.related_port, 50000);
  // The transport is spelled out although the configured URL left it to the default.
  EXPECT_EQ(c.url, "turn:127.0.0.1:3478?transport=udp");
  EXPECT_TRUE(std::holds_alternative<RelayGatheringEnd>(events[1]));
  EXPECT_EQ(r.relay_gathering_state(), TurnRelayer::GatheringState::Finished);
  EXPECT_TRUE(r.is_relay_address(addr("127.0.0.1:49152")));

  // Asked again once finished: the candidate again, then the end, without a new Allocate.
  const size_t allocates = sent_of(Method::kAllocate).size();
  ASSERT_TRUE(gather());
  events = pump();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LocalRelayCandidate>(events[0]));
  EXPECT_EQ(sent_of(Method::kAllocate).size(), allocates);
}

TEST_F(Relayer, UrlTable) {
  // Skipped schemes and transports, a family mismatch, and two URLs for one key: one
  // allocation, with the first URL's credentials.
  make({turn_server({"turns:127.0.0.1:5349", "turn:127.0.0.1:3478?transport=tls"}),
        turn_server({"turn:[::1]:3478", "turn:127.0.0.1:3478"}, "first"),
        turn_server({"turn:127.0.0.1:3478?transport=udp"}, "second")});
  // Of the five URLs only UDP ones on IPv4 can pair with the IPv4 local address. The two that
  // remain give the same (local, server) key, and the first to claim it wins.
  ASSERT_TRUE(gather());
  ASSERT_EQ(r.allocations().size(), 1u);
  const auto& a = r.allocations().begin()->second;
  EXPECT_EQ(a.client.username, "first");
  EXPECT_EQ(r.allocations().begin()->first, (FourTuple{local, server}));

  // No TURN URL at all: gathering ends at once with one end marker.
  make({turn_server({"stun:127.0.0.1:3478"})});
  ASSERT_TRUE(gather());
  EXPECT_EQ(r.relay_gathering_state(), TurnRelayer::GatheringState::Finished);
  auto events = pump();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RelayGatheringEnd>(events[0]));

  // Only TCP URLs: queued at once, the same URL text once.
  make({turn_server({"turn:127.0.0.1:3478?transport=tcp", "turn:127.0.0.1:3478?transport=tcp"})});
  ASSERT_TRUE(gather());
  // With no UDP URL there is nothing to wait for, so the connect skips the hold-back.
  EXPECT_TRUE(r.held_back_tcp().empty());
  auto jobs = r.take_tcp_connects();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].server, "127.0.0.1:3478");
  // The connect has not been answered yet, so gathering must stay open.
  EXPECT_EQ(r.relay_gathering_state(), TurnRelayer::GatheringState::Gathering);
}

TEST_F(Relayer, TcpHoldBackAndTheFallbackDecisions) {
  const auto both = std::vector<rtc::RTCIceServer>{
      turn_server({"turn:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=tcp"})};
  struct Case {
    ScriptedServer::Mode mode;
    Duration wait;
    bool connects;
  };
  const Case cases[] = {
      {ScriptedServer::Mode::Answer, 0s, false},     // a UDP relay: TCP skipped
      {ScriptedServer::Mode::Silent, 999ms, false},  // still under way: nothing decided yet
      {ScriptedServer::Mode::Silent, 1s, true},      // "no UDP relay yet"
      {ScriptedServer::Mode::Refuse, 0s, true},      // "no UDP allocation succeeded"
  };
  for (const auto& k : cases) {
    // Also clears the requests seen so far. The mode has to be set afterwards, as the reset would
    // undo it.
    script = {};
    script.mode = k.mode;
    make(both);
    ASSERT_TRUE(gather());
    EXPECT_EQ(r.held_back_tcp().size(), 1u);
    // The deadline counts from the start of gathering. With a silent server, 999 ms is still short
    // of it and no job appears; at exactly 1 s the TCP connect is released.
    EXPECT_EQ(r.tcp_hold_back_deadline(), runtime->now() + 1s);
    auto events = pump();
    if (k.wait > 0s) advance(k.wait);
    // A second pass lets whatever the timeout queued go out before the decision is read.
    pump();
    EXPECT_EQ(r.take_tcp_connects().size(), k.connects ? 1u : 0u) << static_cast<int>(k.mode);
    if (k.mode == ScriptedServer::Mode::Answer) {
      EXPECT_TRUE(r.held_back_tcp().empty());
      EXPECT_EQ(r.relay_gathering_state(), TurnRelayer::GatheringState::Finished);
    }
  }
}

TEST_F(Relayer, ConnectResultsForTheTcpFallback) {
  make({turn_server({"turn:127.0.0.1:3478?transport=tcp"})});
  ASSERT_TRUE(gather());
  // The id is read from the table of pending connects without taking the job, which is enough to
  // report a result for it.
  auto id = r.tcp_connects().begin()->first;
  // A failed connect ends the attempt and with it the gathering.
  EXPECT_FALSE(r.start_turn_client(id, tq::fail("refused")));
  EXPECT_EQ(r.relay_gathering_state(), TurnRelayer::GatheringState::Finished);
  // An unknown id is dropped.
  EXPECT_FALSE(r.start_turn_client(12345678, FourTuple{local, server}));

  make({turn_server({"turn:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=tcp"})});
  ASSERT_TRUE(gather());
  // Called directly with the time of the deadline, while the UDP Allocate is still unanswered. The
  // clock itself does not move.
  r.decide_tcp_fallback(runtime->now() + 1s);
  auto first = r.take_tcp_connects();
  ASSERT_EQ(first.size(), 1u);
  // The stream took the UDP client's pair: reconnected once, then given up.
  EXPECT_FALSE(r.start_turn_client(first[0].id, FourTuple{local, server}));
  // The retry is a new job with a new id, so a late result for the first attempt cannot be
  // mistaken for the second.
  auto second = r.take_tcp_connects();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].id, first[0].id);
  EXPECT_FALSE(r.start_turn_client(second[0].id, FourTuple{local, server}));
  EXPECT_TRUE(r.take_tcp_connects().empty());

  // A usable stream gets a reliable client whose Allocate leaves over TCP.
  make({turn_server({"turn:127.0.0.1:3478?transport=tcp"})});
  ASSERT_TRUE(gather());
  // Another local port than the UDP client's, so the stream gets a free key. The collision above
  // came from reusing that pair.
  const FourTuple stream{addr("127.0.0.1:50100"), server};
  auto key = r.start_turn_client(r.tcp_connects().begin()->first, stream);
  ASSERT_EQ(key, stream);
  // The stream takes care of lost packets, so the client is marked reliable.
  EXPECT_TRUE(r.allocations().at(stream).client.reliable);
  auto events = pump();
  ASSERT_EQ(events.size(), 2u);
  // This equals 32767 * 256 + 255, below the 16777215 of a UDP relay, so a UDP relay is preferred
  // when both exist.
  EXPECT_EQ(std::get<LocalRelayCandidate>(events[0]).candidate.priority, 8388607u);
  EXPECT_EQ(sent.back().transport.protocol, rtc::Protocol::kTcp);
}

TEST_F(Relayer, PacketsWaitForThePermissionAtMost64) {
  make({turn_server({"turn:127.0.0.1:3478"})});
  ASSERT_TRUE(gather());
  pump();
  const auto relayed = addr("127.0.0.1:49152");
  const auto peer = addr("127.0.0.1:40000");
  // Silenced only after the allocation is done, so that the permission request stays open and the
  // packets have to wait.
  script.mode = ScriptedServer::Mode::Silent;
  for (uint8_t i = 0; i < 70; ++i) {
    rtc::TaggedPacket p;
    p.now = runtime->now();
    p.transport = {relayed, peer, rtc::Protocol::kUdp, {}};
    // The single byte is the packet's number, which later shows which packets were kept and in
    // what order.
    p.payload = {i};
    ASSERT_TRUE(r.send_via_relay(p));
  }
  pump();
  // All 70 packets go to one peer, so the first asks for the permission and the others wait for
  // the same request.
  EXPECT_EQ(sent_of(Method::kCreatePermission).size(), 1u);
  const auto& queue = r.buffered_packets().at({relayed, peer});
  ASSERT_EQ(queue.size(), 64u);
  // 70 packets against a limit of 64 drop the six oldest, numbers 0 to 5, so the queue starts at
  // 6.
  EXPECT_EQ(queue.front().payload[0], 6);
  // The grant flushes them in order: a ChannelBind, then Send indications.
  auto perm = sent_of(Method::kCreatePermission).back();
  // The grant is written by hand because the script is still silent. It must carry the transaction
  // id of the open request to be matched to it.
  Message ok(Method::kCreatePermission, Class::kSuccess, perm.transaction_id());
  rtc::TaggedPacket in;
  in.transport = {local, server, rtc::Protocol::kUdp, {}};
  // Signed with the user's long-term key, as the client checks the integrity of answers to its
  // signed requests.
  in.payload = ok.encode(rtc::stun::long_term_key("user", script.realm, "secret"), true);
  ASSERT_TRUE(r.handle_inbound(in));
  sent.clear();
  pump();
  EXPECT_TRUE(r.buffered_packets().empty());
  // One ChannelBind and the 64 buffered packets. The server does not confirm the channel, so the
  // data goes out as Send indications, starting at index 1 with packet 6.
  ASSERT_EQ(sent.size(), 65u);
  auto send = Message::decode(sent[1].payload);
  EXPECT_EQ(send->method(), Method::kSend);
  EXPECT_EQ(send->find(attr::kData)->value, std::vector<uint8_t>{6});
}

TEST_F(Relayer, RelayedDataIsReadyAsSoonAsItIsHandled) {
  make({turn_server({"turn:127.0.0.1:3478"})});
  ASSERT_TRUE(gather());
  pump();
  const auto relayed = addr("127.0.0.1:49152");
  const auto peer = addr("127.0.0.1:40000");
  // A Data indication is how a server passes on a packet from a peer that has no channel. It
  // answers no request, so a new transaction id is right.
  Message data(Method::kData, Class::kIndication, rtc::stun::new_transaction_id());
  data.add_xor_address(attr::kXorPeerAddress, peer);
  const std::vector<uint8_t> bytes{7, 8, 9};
  data.add(attr::kData, bytes);
  rtc::TaggedPacket in;
  in.transport = {local, server, rtc::Protocol::kUdp, {}};
  in.payload = data.encode({}, true);
  ASSERT_TRUE(r.handle_inbound(in));
  // No event pass in between: the packet is there for the next poll.
  auto p = r.poll_relayed();
  ASSERT_TRUE(p);
  // The packet appears to have arrived at the relayed address from the peer. The client's socket
  // and the server no longer show.
  EXPECT_EQ(p->transport.local, relayed);
  EXPECT_EQ(p->transport.peer, peer);
  EXPECT_EQ(p->payload, bytes);
  EXPECT_FALSE(r.poll_relayed());
}

TEST_F(Relayer, OnlyTheServerOfAnAllocationFeedsIt) {
  make({turn_server({"turn:127.0.0.1:3478"})});
  ASSERT_TRUE(gather());
  // Taken straight from the queue and not answered, so its transaction stays open for the answers
  // built below.
  auto allocate = r.next_transmit();
  ASSERT_TRUE(allocate);
  auto request = Message::decode(allocate->payload);
  Message answer(Method::kAllocate, Class::kError, request->transaction_id());
  answer.add_error_code(401, "Unauthorized");
  rtc::TaggedPacket p;
  p.payload = answer.encode({}, true);
  struct Case {
    SocketAddress from;
    std::vector<uint8_t> payload;
    TurnDemuxResult::Kind kind;
  };
  // Looks like the real answer but has a transaction id the client never used.
  Message stranger(Method::kAllocate, Class::kError, rtc::stun::new_transaction_id());
  Message indication(Method::kData, Class::kIndication, rtc::stun::new_transaction_id());
  // An answer needs both the server's address and an open transaction. Indications and ChannelData
  // carry no known id, so for them the source address decides. A Binding request is not taken as
  // TURN even from the server, since ICE may share the socket, and three bytes are too short to be
  // either format.
  const Case cases[] = {
      {server, p.payload, TurnDemuxResult::Kind::Active},
      {addr("127.0.0.1:3479"), p.payload, TurnDemuxResult::Kind::NotTurn},
      {server, stranger.encode({}, true), TurnDemuxResult::Kind::NotTurn},
      {server, Message::request(Method::kBinding).encode({}, true), TurnDemuxResult::Kind::NotTurn},
      {server, indication.encode({}, true), TurnDemuxResult::Kind::Active},
      {addr("127.0.0.1:9"), indication.encode({}, true), TurnDemuxResult::Kind::NotTurn},
      {server, {0x40, 0x00, 0x00, 0x00}, TurnDemuxResult::Kind::Active},
      {addr("127.0.0.1:9"), {0x40, 0x00, 0x00, 0x00}, TurnDemuxResult::Kind::NotTurn},
      {server, {1, 2, 3}, TurnDemuxResult::Kind::NotTurn},
  };
  for (const auto& k : cases) {
    p.transport = {local, k.from, rtc::Protocol::kUdp, {}};
    p.payload = k.payload;
    EXPECT_EQ(r.demux_inbound(p).kind, k.kind) << k.from.to_string() << " " << k.payload.size();
  }
}

TEST_F(Relayer, ReleaseOutcomes) {
  struct Case {
    ScriptedServer::Mode mode;
    Duration wait;
    bool settled;
  };
  const Case cases[] = {
      {ScriptedServer::Mode::Answer, 0s, true},  // confirmed
      {ScriptedServer::Mode::Refuse, 0s, true},  // refused
      {ScriptedServer::Mode::Silent, 1999ms, false},
      {ScriptedServer::Mode::Silent, 2s, true},  // too late
  };
  for (const auto& k : cases) {
    script = {};
    make({turn_server({"turn:127.0.0.1:3478"})});
    ASSERT_TRUE(gather());
    pump();
    // The allocation needs a server that answers, so the mode for the release is set only after
    // it.
    script.mode = k.mode;
    // The allocation leaves its table at once and moves to the releases, whatever the server does
    // later.
    r.release_all();
    EXPECT_TRUE(r.allocations().empty());
    EXPECT_EQ(r.releases().size(), 1u);
    pump();
    auto release = sent_of(Method::kRefresh).back();
    // A Refresh with lifetime 0 is how TURN gives an allocation back.
    EXPECT_EQ(*release.get_u32(attr::kLifetime), 0u);
    if (k.wait > 0s) advance(k.wait);
    pump();
    // The release stays open at 1999 ms and is given up at 2 s. A refusal settles it just as a
    // confirmation does, so no mode can keep it open for good.
    EXPECT_EQ(r.releases().empty(), k.settled) << static_cast<int>(k.mode);
    // Packets ICE still sends through the released relay are dropped and counted.
    EXPECT_TRUE(r.drop_for_gone_relay(addr("127.0.0.1:49152")));
    EXPECT_TRUE(r.gone_relays().at(addr("127.0.0.1:49152")).released);
  }
}

TEST_F(Relayer, ALostTransportLeavesAGoneRelay) {
  make({turn_server({"turn:127.0.0.1:3478"})});
  ASSERT_TRUE(gather());
  pump();
  const auto relayed = addr("127.0.0.1:49152");
  r.note_transport_failure({addr("127.0.0.1:1"), server});  // in neither table: nothing
  EXPECT_EQ(r.allocations().size(), 1u);
  r.note_transport_failure({local, server});
  EXPECT_TRUE(r.allocations().empty());
  // The relayed address must stop counting as a relay at once, or packets would still be routed to
  // an allocation that no longer exists.
  EXPECT_FALSE(r.is_relay_address(relayed));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.drop_for_gone_relay(relayed));
  EXPECT_EQ(r.gone_relays().at(relayed).dropped, 3u);
  // Tells a relay lost with its transport from one that was given back on purpose, where this flag
  // is true.
  EXPECT_FALSE(r.gone_relays().at(relayed).released);
  // An address that was never a relay is not claimed, so the caller can go on handling the packet.
  EXPECT_FALSE(r.drop_for_gone_relay(addr("127.0.0.1:7")));
}

TEST_F(Relayer, ANewAllocationWaitsForTheReleaseOnItsPair) {
  make({turn_server({"turn:127.0.0.1:3478"})});
  ASSERT_TRUE(gather());
  pump();
  // Keeps the coming release unanswered, so its (local, server) pair stays occupied.
  script.mode = ScriptedServer::Mode::Silent;
  // The URLs are the same and only the policy differs from the kRelay set by make. That is enough
  // to release everything.
  r.rotate_credentials({turn_server({"turn:127.0.0.1:3478"})}, rtc::RTCIceTransportPolicy::kAll);
  EXPECT_EQ(r.relay_gathering_state(), TurnRelayer::GatheringState::Idle);
  ASSERT_TRUE(gather());
  ASSERT_EQ(r.allocations().size(), 1u);
  // The new allocation has its entry but no Allocate request yet. Sending one on the same pair
  // while the release is open would ask the server for a second allocation on the same five-tuple.
  EXPECT_FALSE(r.allocations().begin()->second.allocate_id);
  pump();
  script.mode = ScriptedServer::Mode::Answer;
  advance(2s);  // the release is too late; the waiting allocation starts in the same step
  EXPECT_TRUE(r.allocations().begin()->second.allocate_id);
  auto events = pump();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LocalRelayCandidate>(events[0]));
}

TEST_F(Relayer, CredentialRotation) {
  // Same URLs, new password: kept, one Refresh signed with the new key.
  script.password = "secret";
  make({turn_server({"turn:127.0.0.1:3478"})});
  ASSERT_TRUE(gather());
  pump();
  // Baseline for the checks below, which look for one Refresh more and then for no further one.
  const size_t refreshes = sent_of(Method::kRefresh).size();
  r.rotate_credentials({{{"turn:127.0.0.1:3478"}, "user", "secret2"}},
                       rtc::RTCIceTransportPolicy::kRelay);
  EXPECT_EQ(r.allocations().size(), 1u);
  // The server changes its password after the rotation but before the queued Refresh is sent, so
  // that it can accept the new signature.
  script.password = "secret2";
  pump();
  auto refresh = sent_of(Method::kRefresh);
  ASSERT_EQ(refresh.size(), refreshes + 1);
  EXPECT_TRUE(
      refresh.back().check_integrity(rtc::stun::long_term_key("user", script.realm, "secret2")));
  EXPECT_EQ(r.ice_servers()[0].credential, "secret2");

  // Another user name: the allocation keeps its own credentials and gets no Refresh.
  r.rotate_credentials({{{"turn:127.0.0.1:3478"}, "other", "x"}},
                       rtc::RTCIceTransportPolicy::kRelay);
  pump();
  EXPECT_EQ(sent_of(Method::kRefresh).size(), refreshes + 1);
  // TURN ties an allocation to the user name that created it, so the old name has to stay in use
  // until the allocation ends.
  EXPECT_EQ(r.allocations().begin()->second.client.username, "user");

  // Another policy, or other URLs: everything is released and gathering is idle.
  r.rotate_credentials(r.ice_servers(), rtc::RTCIceTransportPolicy::kAll);
  EXPECT_TRUE(r.allocations().empty());
  EXPECT_EQ(r.releases().size(), 1u);
  EXPECT_EQ(r.relay_gathering_state(), TurnRelayer::GatheringState::Idle);
}

}  // namespace
}  // namespace webrtc
