/*
 * Tests how the host builds its peer connection and handles its events: the path report, the
 * interceptor chain, the offer, the driver's failures and threads, and the forwarding of
 * candidates. The connection tests share the Built fixture, which runs build_peer_connection on a
 * test loop against a scripted driver. Coroutines are run to completion through that loop, so a
 * test reads results and queues only after each step has finished. The handler test needs no
 * connection: it calls HostPeerHandler directly and looks at the two queues it writes to.
 */
#include "tq-core/webrtc_util/host_peer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <future>
#include <typeinfo>

#include "rtc/interceptor/nack.hpp"
#include "rtc/interceptor/reports.hpp"
#include "rtc/rtp/extensions.hpp"
#include "tq-core/files/channel.hpp"
#include "tq-core/media_feedback/feedback_interceptor.hpp"
#include "tq-core/webrtc_util/peer_config.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/peer_connection/tests/scripted_driver.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace tq::core {
namespace {

using rtc::ice::Candidate;
using rtc::ice::CandidateType;

// Sets just the three fields connection_path is tested on. A test that needs the candidate written
// out as text has to fill in foundation and priority itself.
Candidate candidate(std::string address, uint16_t port, CandidateType type) {
  Candidate c;
  c.address = std::move(address);
  c.port = port;
  c.type = type;
  return c;
}

// The id given here is what pair_entry names, so both must use the same text for a pair to be
// found.
rtc::StatsEntry candidate_entry(std::string id, const Candidate& c, bool local) {
  rtc::CandidateStats s;
  s.local = local;
  s.address = c.address;
  s.port = c.port;
  s.protocol = "udp";
  s.candidate_type = c.type;
  return {std::move(id), 0, s};
}

// `rtt` is in seconds, so 0.0004 stands for 0.4 ms. The entry's id is put together from the
// members of `p`, because the two parameters have been moved from by then.
rtc::StatsEntry pair_entry(std::string local, std::string remote, double rtt) {
  rtc::CandidatePairStats p;
  p.local_candidate_id = std::move(local);
  p.remote_candidate_id = std::move(remote);
  p.current_round_trip_time = rtt;
  return {"pair-" + p.local_candidate_id + "-" + p.remote_candidate_id, 0, p};
}

// The report holds two pairs with the same local candidate, whose remote ends share an address and
// differ only in port (6001 at 0.5 s, 6000 at 0.0004 s). Picking the right round trip therefore
// requires matching the port as well as the address.
TEST(ConnectionPath, TakesTheSelectedPairsRoundTripAndSeesRelays) {
  const auto host = candidate("192.0.2.1", 5000, CandidateType::kHost);
  const auto viewer = candidate("192.0.2.9", 6000, CandidateType::kHost);
  const auto relay = candidate("198.51.100.7", 7000, CandidateType::kRelay);
  const auto prflx = candidate("198.51.100.7", 7000, CandidateType::kPeerReflexive);
  const auto other_prflx = candidate("198.51.100.7", 7001, CandidateType::kPeerReflexive);
  const auto other = candidate("192.0.2.9", 6001, CandidateType::kHost);
  rtc::StatsReport report;
  report.entries = {candidate_entry("l0", host, true), candidate_entry("r0", other, false),
                    candidate_entry("r1", viewer, false), pair_entry("l0", "r0", 0.5),
                    pair_entry("l0", "r1", 0.0004)};

  struct Case {
    const char* name;
    Candidate local, remote;
    std::vector<Candidate> remotes;
    ConnectionPath want;
  };
  const Case cases[] = {
      // 0.4 ms rounds to 0 and is raised to 1; the other pair's 500 ms is not taken.
      {"SubMillisecondIsOne", host, viewer, {}, {1, false}},
      {"NoEntryForThePair",
       candidate("192.0.2.1", 5999, CandidateType::kHost),
       viewer,
       {},
       {std::nullopt, false}},
      {"LocalRelay",
       candidate("192.0.2.1", 5999, CandidateType::kRelay),
       viewer,
       {},
       {std::nullopt, true}},
      {"RemoteRelay", host, relay, {}, {std::nullopt, true}},
      {"PeerReflexiveAtARelayAddress", host, prflx, {viewer, relay}, {std::nullopt, true}},
      {"PeerReflexiveElsewhere", host, other_prflx, {relay}, {std::nullopt, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connection_path(c.local, c.remote, c.remotes, report), c.want) << c.name;

  // Addresses compare as addresses when both parse: "::ffff:…" and zero-padded forms aside,
  // two spellings of one IPv6 address match.
  const auto v6_relay = candidate("2001:db8::7", 7000, CandidateType::kRelay);
  // Spelled differently from the relay's address but the same once parsed, so comparing the texts
  // would miss the relay. The empty report shows that relay detection does not depend on stats.
  const auto v6_prflx = candidate("2001:0db8:0:0::7", 7000, CandidateType::kPeerReflexive);
  EXPECT_TRUE(connection_path(host, v6_prflx, {v6_relay}, {}).relayed);
}

// The size is asserted first because the checks below index the chain. typeid of the dereferenced
// pointer gives the object's dynamic type, so each position is pinned to one exact class and a
// reordering fails the test.
TEST(HostInterceptors, RunInTheHostsOrderWithTheFeedbackInterceptorLast) {
  auto chain = host_interceptors(std::make_shared<media_feedback::FeedbackStats>(), {});
  ASSERT_EQ(chain.size(), 5u);
  EXPECT_EQ(typeid(*chain[0]), typeid(rtc::interceptor::NackResponder));
  EXPECT_EQ(typeid(*chain[1]), typeid(rtc::interceptor::NackGenerator));
  EXPECT_EQ(typeid(*chain[2]), typeid(rtc::interceptor::ReceiverReportInterceptor));
  EXPECT_EQ(typeid(*chain[3]), typeid(rtc::interceptor::SenderReportInterceptor));
  EXPECT_EQ(typeid(*chain[4]), typeid(media_feedback::FeedbackInterceptor));
}

// What a connection under test needs around it. A test declares its Built before the connection it
// gets from build(), so the connection is released first, while loop, runtime and script still
// exist.
struct Built {
  webrtc::testing::Loop loop;
  std::shared_ptr<webrtc::Runtime> runtime = std::make_shared<webrtc::AsioRuntime>();
  // Shared with the driver that build() sets up, so a test chooses the driver's behaviour by
  // changing the script before it calls build().
  std::shared_ptr<webrtc::testing::DriverScript> script =
      std::make_shared<webrtc::testing::DriverScript>();
  // With 0 the driver runs on the test's own loop; any other value gives it reactor threads of its
  // own. Set it before build(), which copies it into the options.
  std::size_t reactor_threads = 0;

  Result<std::shared_ptr<webrtc::PeerConnection>> build(
      std::shared_ptr<webrtc::PeerConnectionEventHandler> handler,
      std::vector<IceServer> servers = {}) {
    PeerBuildOptions options;
    options.runtime = runtime;
    options.driver = webrtc::DriverSettings{false, webrtc::testing::scripted(script)};
    options.reactor_threads = reactor_threads;
    return loop.run(
        build_peer_connection(std::move(servers), std::move(handler),
                              std::make_shared<media_feedback::FeedbackStats>(), options),
        2);
  }
};

// Checks the settings that reach the stack (send limit, ICE servers) and then the SDP that results
// from them, since the SDP is what the viewer negotiates from.
TEST(BuildPeerConnection, OffersTheOneH264CodecWithBothExtensionsAndTheSendLimit) {
  Built b;
  auto pc = b.build(std::make_shared<webrtc::PeerConnectionEventHandler>(),
                    {IceServer{{"stun:192.0.2.5:3478"}, std::nullopt, std::nullopt}});
  ASSERT_TRUE(pc) << pc.error().display();
  EXPECT_EQ((*pc)->inner()->data_channel_send_limit, kDataChannelSendLimit);
  auto config = b.loop.run((*pc)->get_configuration(), 2);
  ASSERT_EQ(config.ice_servers.size(), 1u);
  EXPECT_EQ(config.ice_servers[0].urls, std::vector<std::string>{"stun:192.0.2.5:3478"});

  // The coding takes its codec from the same defaults the connection is configured with, so the
  // track matches the one codec on offer.
  rtc::TrackCoding coding;
  coding.ssrc = 1234;
  coding.codec = rtc_config_defaults().capability;
  auto track = webrtc::TrackLocalStaticRtp::make({"video-track-0",
                                                  "video-stream-0",
                                                  rtc::media::RtpCodecKind::kVideo,
                                                  "remote-screen",
                                                  {coding}});
  // The track has to be added before the offer is made, as it is what gives the offer its video
  // section.
  ASSERT_TRUE(b.loop.run((*pc)->add_track(track), 2));
  auto offer = b.loop.run((*pc)->create_offer(std::nullopt), 2);
  ASSERT_TRUE(offer) << offer.error().message;
  const std::string& sdp = offer->sdp;
  // The "\r" after the plain nack line ties the match to the end of the line. Without it,
  // "a=rtcp-fb:102 nack pli" would satisfy the search too and a missing plain nack would go
  // unnoticed.
  for (const char* line : {"a=rtpmap:102 H264/90000",
                           "a=fmtp:102 "
                           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                           "a=rtcp-fb:102 nack\r", "a=rtcp-fb:102 nack pli",
                           "a=rtcp-fb:102 ccm fir", "a=rtcp-fb:102 goog-remb"})
    EXPECT_NE(sdp.find(line), std::string::npos) << line << "\n" << sdp;
  // Both positions are checked against npos before they are compared, since npos is the largest
  // value and would make the order check meaningless. The send-time extension has to be listed
  // ahead of the playout delay.
  const auto send_time = sdp.find(std::string(rtc::rtp::kAbsSendTimeUri));
  const auto playout = sdp.find(std::string(rtc::rtp::kPlayoutDelayUri));
  ASSERT_NE(send_time, std::string::npos) << sdp;
  ASSERT_NE(playout, std::string::npos) << sdp;
  EXPECT_LT(send_time, playout);
  EXPECT_EQ(sdp.find("a=rtpmap:96"), std::string::npos) << "one codec only";
  EXPECT_TRUE(b.loop.run((*pc)->close(), 2));
}

// Each failure keeps the stack's own text behind one common prefix. The first comes from a null
// handler, the second from a driver that ends before it has initialised. Each block has its own
// Built, so the changed script affects only the second.
TEST(BuildPeerConnection, WrapsTheStacksFailures) {
  {
    Built b;
    auto pc = b.build(nullptr);
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().display(), "Failed to build peer connection: no event handler found");
  }
  {
    Built b;
    b.script->start = webrtc::testing::DriverScript::Start::Vanish;
    auto pc = b.build(std::make_shared<webrtc::PeerConnectionEventHandler>());
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().display(),
              "Failed to build peer connection: peer connection driver stopped before "
              "initialization");
  }
}

// Linux thread names hold at most 15 characters and a terminator, so 16 bytes are enough for a
// full name.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Runs the same steps without and with reactor threads. The adapter should name an executor for
// traffic only when the driver has threads of its own, and it must then be the driver's executor.
TEST(BuildPeerConnection, ATunnelsChannelsCarryTrafficOnItsDriversReactorThread) {
  for (std::size_t threads : {std::size_t{0}, kTunnelReactorThreads}) {
    Built b;
    b.reactor_threads = threads;
    auto pc = b.build(std::make_shared<webrtc::PeerConnectionEventHandler>());
    ASSERT_TRUE(pc) << pc.error().display();
    auto channel = b.loop.run((*pc)->create_data_channel("tcp:127.0.0.1:22", std::nullopt), 2);
    ASSERT_TRUE(channel) << channel.error().message;
    const auto driver = (*channel)->driver_executor();
    ASSERT_TRUE(driver) << threads;
    const auto traffic = files::adapt_data_channel(*channel)->traffic_executor();
    if (threads == 0) {
      // On the caller's runtime: the driver shares the test's io_context, and traffic stays
      // wherever its task runs.
      EXPECT_TRUE(*driver == boost::asio::any_io_executor(b.loop.io.get_executor()));
      EXPECT_FALSE(traffic);
    } else {
      // Asserted rather than expected, as the next line dereferences it.
      ASSERT_TRUE(traffic);
      EXPECT_TRUE(*traffic == *driver);
      // The loop is not running while get() blocks this thread, so the posted work can only finish
      // on a reactor thread. Waiting for the future also keeps `ran_on` alive until the lambda has
      // used it.
      std::promise<std::string> ran_on;
      boost::asio::post(*traffic, [&] { ran_on.set_value(thread_name()); });
      // rfind with position 0 is a prefix test: it gives 0 only if the name starts with the text,
      // so a suffix is allowed.
      EXPECT_EQ(ran_on.get_future().get().rfind("webrtc-rx", 0), 0u);
    }
    EXPECT_TRUE(b.loop.run((*pc)->close(), 2)) << threads;
  }
}

// The outbox stands in for the signaling connection and `events` for the session. Popping from
// them shows what the handler sent, and in which order.
TEST(HostPeerHandler, ForwardsCandidatesOnceTheOfferIsOutStatesAndChannelsAndDropsOnceGone) {
  webrtc::testing::Loop loop;
  auto outbox = std::make_shared<MessageQueue>();
  auto client = std::make_shared<SignalingClient>(QueueSender(outbox),
                                                  std::make_shared<std::atomic<bool>>(false));
  auto events = std::make_shared<PeerEventQueue>();
  auto handler =
      std::make_shared<HostPeerHandler>("viewer-7", client, webrtc::QueueSender<PeerEvent>(events));
  rtc::RTCIceCandidate gathered;
  gathered.candidate = candidate("192.0.2.1", 5000, CandidateType::kHost);
  gathered.candidate->foundation = "1";
  gathered.candidate->priority = 100;
  gathered.sdp_mid = "0";
  gathered.username_fragment = "abcd";
  // Gathered while the offer is being made: held until it is out, then sent in order.
  loop.run(handler->on_ice_candidate(gathered));
  rtc::RTCIceCandidate second = gathered;
  second.candidate->port = 5001;
  loop.run(handler->on_ice_candidate(second));
  EXPECT_FALSE(outbox->try_pop()) << "no candidate before the offer";
  // Releases the two held candidates into the outbox. The third is gathered after this and goes
  // out directly, so the ports must come out as 5000, 5001, 5002.
  handler->offer_sent();
  rtc::RTCIceCandidate third = gathered;
  third.candidate->port = 5002;
  loop.run(handler->on_ice_candidate(third));
  loop.run(handler->on_ice_candidate(rtc::RTCIceCandidate{}));  // the end of gathering
  loop.run(handler->on_connection_state_change(rtc::RTCPeerConnectionState::kConnected));

  for (int port : {5000, 5001, 5002}) {
    auto sent = outbox->try_pop();
    ASSERT_TRUE(sent) << port;
    const auto* ice = std::get_if<msg::IceCandidate>(&*sent);
    ASSERT_NE(ice, nullptr);
    EXPECT_EQ(ice->target_id, "viewer-7");
    // Only the start of the candidate line is compared, so attributes after "typ host" may vary.
    // The "1" in front and the 100 are the foundation and priority set above.
    EXPECT_EQ(ice->candidate.rfind(
                  "candidate:1 1 udp 100 192.0.2.1 " + std::to_string(port) + " typ host", 0),
              0u)
        << ice->candidate;
    EXPECT_EQ(ice->sdp_mid, "0");
  }
  EXPECT_FALSE(outbox->try_pop()) << "no message for the end of gathering";
  auto state = events->try_pop();
  ASSERT_TRUE(state);
  EXPECT_EQ(std::get<peer_event::ConnectionState>(*state).state,
            rtc::RTCPeerConnectionState::kConnected);

  // The session and the signaling connection have gone: nothing fails.
  events->close_receiver();
  // Closing the outbox's receiver is what makes the client report itself closed at the end. The
  // two handler calls after it must still complete with nobody left to read.
  outbox->close_receiver();
  loop.run(handler->on_connection_state_change(rtc::RTCPeerConnectionState::kClosed));
  loop.run(handler->on_ice_candidate(gathered));
  EXPECT_TRUE(client->is_closed());
}

}  // namespace
}  // namespace tq::core
