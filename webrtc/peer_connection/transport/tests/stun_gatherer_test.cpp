/*
 * Tests StunGatherer with the test in the driver's place and no STUN server: it runs gather() on a
 * loop, takes the Binding requests from poll_transmit, and either builds the server's answer by
 * hand and feeds it to handle_read or moves the loop's clock to the next deadline. The results are
 * read from the event queue through drain, which sorts them into candidates and completions.
 */
#include "webrtc/peer_connection/transport/stun_gatherer.hpp"

#include <gtest/gtest.h>

#include "webrtc/peer_connection/tests/driver_test_util.hpp"

namespace webrtc {
namespace {

using testing::Loop;
using namespace std::chrono_literals;

const auto kLocal = *rtc::SocketAddress::parse("127.0.0.1:5000");
const auto kLocal6 = *rtc::SocketAddress::parse("[::1]:5000");
const auto kServer = *rtc::SocketAddress::parse("127.0.0.1:3478");

struct Events {
  std::vector<rtc::ice::Candidate> candidates;
  // A count and not a flag, so that a gathering which completes twice fails the test.
  int completes = 0;
};

class Gatherer : public ::testing::Test {
 protected:
  // All URLs go into one ICE server entry, with empty credentials.
  StunGatherer make(std::vector<rtc::SocketAddress> locals, std::vector<std::string> urls,
                    rtc::RTCIceTransportPolicy policy = rtc::RTCIceTransportPolicy::kAll) {
    return StunGatherer(std::move(locals), {rtc::RTCIceServer{std::move(urls), "", ""}}, policy,
                        runtime);
  }
  rtc::Result<void> gather(StunGatherer& g) { return loop.run(g.gather()); }
  // Consumes the events, so a second call sees only what was produced in between; several tests
  // rely on that to tell early events from late ones.
  Events drain(StunGatherer& g) {
    Events e;
    while (auto ev = g.gather_server_reflexive()) {
      if (auto* c = std::get_if<StunCandidate>(&*ev)) {
        EXPECT_EQ(c->init.sdp_mid, std::optional<std::string>(""));
        EXPECT_EQ(c->init.sdp_mline_index, std::optional<uint16_t>(0));
        e.candidates.push_back(*rtc::ice::parse_candidate(c->init.candidate));
      } else {
        ++e.completes;
      }
    }
    return e;
  }
  // The server's answer to `request`: a success with the mapped address, or an error.
  static rtc::TaggedPacket answer(const rtc::TaggedPacket& request, Instant now,
                                  std::optional<rtc::SocketAddress> mapped) {
    auto req = rtc::stun::Message::decode(request.payload);
    EXPECT_TRUE(req);
    // The answer repeats the request's transaction id, which is what ties it to the pending
    // transaction.
    rtc::stun::Message m(rtc::stun::Method::kBinding,
                         mapped ? rtc::stun::Class::kSuccess : rtc::stun::Class::kError,
                         req->transaction_id());
    if (mapped)
      m.add_xor_address(rtc::stun::attr::kXorMappedAddress, *mapped);
    else
      m.add_error_code(400, "Bad Request");
    rtc::TaggedPacket p;
    p.now = now;
    // Local and peer are not swapped: on a received packet too, local is the gatherer's own
    // socket, and the pair has to match the client's key.
    p.transport = {request.transport.local, request.transport.peer, rtc::Protocol::kUdp,
                   std::nullopt};
    p.payload = m.encode({}, false);
    return p;
  }

  Loop loop;
  // Declared after loop because its initializer uses the loop's clock, and members are built in
  // order of declaration.
  std::shared_ptr<Runtime> runtime = std::make_shared<AsioRuntime>(loop.clock);
};

TEST_F(Gatherer, AnAnswerGivesAServerReflexiveCandidateAfterTheHostOne) {
  auto g = make({kLocal}, {"stun:127.0.0.1:3478"});
  ASSERT_TRUE(gather(g));
  auto request = g.poll_transmit();
  ASSERT_TRUE(request);
  // One socket and one server make exactly one request.
  EXPECT_FALSE(g.poll_transmit());
  EXPECT_EQ(request->transport.peer, kServer);
  auto msg = rtc::stun::Message::decode(request->payload);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->method(), rtc::stun::Method::kBinding);
  EXPECT_EQ(msg->cls(), rtc::stun::Class::kRequest);

  auto reply = answer(*request, loop.clock.now(), rtc::SocketAddress::parse("203.0.113.7:40000"));
  EXPECT_TRUE(g.owns_packet(reply));
  ASSERT_TRUE(g.handle_read(reply));
  auto e = drain(g);
  ASSERT_EQ(e.candidates.size(), 2u);
  EXPECT_EQ(e.candidates[0].type, rtc::ice::CandidateType::kHost);
  EXPECT_EQ(e.candidates[0].port, 5000);
  EXPECT_EQ(e.candidates[1].type, rtc::ice::CandidateType::kServerReflexive);
  EXPECT_EQ(e.candidates[1].address, "203.0.113.7");
  // The related address is the socket the request left from, not the mapped one.
  EXPECT_EQ(e.candidates[1].related_address, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(e.candidates[1].related_port, std::optional<uint16_t>(5000));
  EXPECT_EQ(e.completes, 1);
  EXPECT_EQ(g.state(), GatherState::Complete);
  EXPECT_FALSE(g.owns_packet(reply));  // the client has gone
}

TEST_F(Gatherer, AnUnansweredServerGetsEightSendsThenTheGatheringCompletes) {
  auto g = make({kLocal}, {"stun:127.0.0.1:3478"});
  auto start = loop.clock.now();
  ASSERT_TRUE(gather(g));
  // Takes the host candidate out first, so that the loop below only has to count completions.
  ASSERT_EQ(drain(g).candidates.size(), 1u);  // the host candidate
  std::vector<rtc::stun::TransactionId> ids;
  std::vector<Duration> waits;
  Events e;
  // Each turn handles one send: the timeout at the end of the body queues the next one, and after
  // the last there is nothing to take, which ends the loop.
  while (auto p = g.poll_transmit()) {
    ids.push_back(rtc::stun::Message::decode(p->payload)->transaction_id());
    auto deadline = g.poll_timeout();
    ASSERT_TRUE(deadline);
    waits.push_back(*deadline - loop.clock.now());
    // Just short of the deadline nothing happens; on it the transaction times out.
    loop.clock.set(*deadline - 1ms);
    ASSERT_TRUE(g.handle_timeout(loop.clock.now()));
    EXPECT_FALSE(g.poll_transmit());
    loop.clock.set(*deadline);
    ASSERT_TRUE(g.handle_timeout(loop.clock.now()));
    auto more = drain(g);
    e.completes += more.completes;
  }
  std::vector<Duration> expected;
  // The waits grow by 300 ms a send: 300, 600 and so on to 2400. One first send and seven
  // retransmissions make eight, and 300 × (1 + 2 + … + 8) = 10800 ms, the total checked below.
  for (int n = 1; n <= 8; ++n) expected.push_back(300ms * n);
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), 1u);  // one transaction, sent again
  EXPECT_EQ(loop.clock.now() - start, 10800ms);
  // The client that gave up is removed, so the gathering ends.
  EXPECT_EQ(e.completes, 1);
  EXPECT_EQ(g.client_count(), 0u);
  EXPECT_FALSE(g.poll_timeout());
}

TEST_F(Gatherer, AnErrorAnswerOrAFailedSendEndsTheClientAndCompletes) {
  {
    auto g = make({kLocal}, {"stun:127.0.0.1:3478"});
    ASSERT_TRUE(gather(g));
    auto request = g.poll_transmit();
    // Without a mapped address the helper builds an error response with code 400; the one
    // candidate left is the host one.
    ASSERT_TRUE(g.handle_read(answer(*request, loop.clock.now(), std::nullopt)));
    auto e = drain(g);
    EXPECT_EQ(e.candidates.size(), 1u);
    EXPECT_EQ(e.completes, 1);
  }
  {
    // Two servers on one socket give two clients, and the completion must wait until the second
    // has gone.
    auto g = make({kLocal}, {"stun:127.0.0.1:3478", "stun:127.0.0.1:3479"});
    ASSERT_TRUE(gather(g));
    (void)drain(g);
    g.handle_write_failure({kLocal, kServer});
    EXPECT_EQ(drain(g).completes, 0);  // the other server is still asked
    auto other = kServer;
    other.set_port(3479);
    g.handle_write_failure({kLocal, other});
    EXPECT_EQ(drain(g).completes, 1);
  }
}

// Two ways to have nothing to ask: no sockets at all, and a relay-only policy that forbids both
// host and server-reflexive candidates. The completion must still come, or whoever waits for the
// end of gathering would wait forever.
TEST_F(Gatherer, WithoutSocketsOrUnderRelayPolicyOnlyCompletionComes) {
  for (auto [locals, policy] :
       {std::pair{std::vector<rtc::SocketAddress>{}, rtc::RTCIceTransportPolicy::kAll},
        std::pair{std::vector<rtc::SocketAddress>{kLocal}, rtc::RTCIceTransportPolicy::kRelay}}) {
    auto g = make(locals, {"stun:127.0.0.1:3478"}, policy);
    ASSERT_TRUE(gather(g));
    auto e = drain(g);
    EXPECT_TRUE(e.candidates.empty());
    EXPECT_EQ(e.completes, 1);
    EXPECT_FALSE(g.poll_transmit());
  }
}

TEST_F(Gatherer, AFailedHostCandidateStillEndsTheGathering) {
  auto g = make({*rtc::SocketAddress::parse("0.0.0.0:5000")}, {"stun:127.0.0.1:3478"});
  // The unspecified address cannot be a host candidate, so gather() reports an error; the
  // completion event is still queued and no client is left behind.
  EXPECT_FALSE(gather(g));
  auto e = drain(g);
  EXPECT_EQ(e.completes, 1);
  EXPECT_EQ(g.client_count(), 0u);
}

TEST_F(Gatherer, ServersAreMatchedToSocketsOfTheirFamily) {
  // Two URLs naming one server share a client; the IPv6 socket has no IPv4 server to ask.
  auto g = make({kLocal, kLocal6}, {"stun:127.0.0.1:3478", "stun:127.0.0.1:3478"});
  ASSERT_TRUE(gather(g));
  // Two sockets and two URLs make four pairs, but the IPv6 socket matches neither URL and the two
  // IPv4 pairs have the same key.
  EXPECT_EQ(g.client_count(), 1u);
  auto request = g.poll_transmit();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->transport.local, kLocal);
  EXPECT_FALSE(g.poll_transmit());  // the replaced client took its request with it
  // Any address will do as the mapped one here; only the number of candidates is checked.
  ASSERT_TRUE(g.handle_read(answer(*request, loop.clock.now(), kServer)));
  auto e = drain(g);
  EXPECT_EQ(e.candidates.size(), 3u);  // two host candidates and one server-reflexive
  EXPECT_EQ(e.completes, 1);
}

TEST_F(Gatherer, ASecondGatheringWhileGatheringChangesNothing) {
  auto g = make({kLocal}, {"stun:127.0.0.1:3478"});
  ASSERT_TRUE(gather(g));
  (void)g.poll_transmit();
  // The first gathering is still waiting for its answer. A second start must neither send another
  // request nor repeat the host candidate, hence the single candidate below.
  ASSERT_TRUE(gather(g));
  EXPECT_FALSE(g.poll_transmit());
  EXPECT_EQ(drain(g).candidates.size(), 1u);
  // A reset drops the unanswered client along with its transaction, and the gatherer can start
  // again from New.
  g.reset({}, rtc::RTCIceTransportPolicy::kAll);
  EXPECT_EQ(g.state(), GatherState::New);
  EXPECT_EQ(g.client_count(), 0u);
}

TEST(StunServerText, TakesOnlyLowerCaseStunUrlsAndAddsTheDefaultPort) {
  struct Case {
    const char* url;
    std::optional<std::string> text;
  };
  // The cases cover a missing port, a port already given that must not be added twice, colons
  // inside an IPv6 literal, other schemes, an upper-case scheme, and a text with no colon at all.
  for (const auto& c :
       {Case{"stun:stun.example.org", "stun.example.org:3478"},
        Case{"stun:stun.example.org:19302", "stun.example.org:19302"},
        Case{"stun:[2001:db8::1]:3478", "[2001:db8::1]:3478"},
        Case{"stuns:stun.example.org", std::nullopt}, Case{"STUN:stun.example.org", std::nullopt},
        Case{"turn:turn.example.org", std::nullopt}, Case{"stun", std::nullopt}}) {
    // The URL is printed on failure because the cases share this one check.
    EXPECT_EQ(stun_server_text(c.url), c.text) << c.url;
  }
}

}  // namespace
}  // namespace webrtc
