/*
 * Checks how a connection creates, applies and refuses session descriptions, purely by calls on
 * the objects: SDP text is handed from one connection to another and no datagrams are carried
 * between them. The tests pass the same fixed instant throughout, so no result depends on elapsed
 * time. Applying a description moves the signaling state and shifts descriptions between pending
 * and current, so the order of calls within a test matters. Refusals are compared by their exact
 * message through error_of, where an empty string means success.
 */
#include <gtest/gtest.h>

#include "rtc/peer/peer_connection.hpp"

namespace rtc {
namespace {

Instant t0() { return Instant{} + std::chrono::hours(1); }

RTCPeerConnection make() { return std::move(*RTCPeerConnection::create({}, t0())); }

ice::RTCIceCandidateInit candidate_init(std::string text) {
  ice::RTCIceCandidateInit init;
  init.candidate = std::move(text);
  return init;
}
DataChannelInit with_protocol(size_t n) {
  DataChannelInit init;
  init.protocol = std::string(n, 'p');
  return init;
}

std::string error_of(const Result<void>& r) { return r ? "" : r.error().message; }
// For Result<void> both overloads match equally well, and the language then prefers the
// non-template one.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "" : r.error().message;
}

TEST(Jsep, FirstOfferPutsTheDataSectionLastWithANumericMidAndActpass) {
  auto pc = make();
  ASSERT_TRUE(pc.create_data_channel("a", std::nullopt, t0()));
  auto offer = pc.create_offer(std::nullopt, t0());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(offer->parsed);
  ASSERT_EQ(offer->parsed->media.size(), 1u);
  const auto& m = offer->parsed->media[0];
  EXPECT_EQ(m.media, "application");
  EXPECT_EQ(m.mid(), "0");
  EXPECT_EQ(m.value("setup"), "actpass");
  EXPECT_EQ(m.value("fingerprint"), pc.certificate().fingerprint().to_sdp());
  EXPECT_EQ(offer->parsed->value("group"), "BUNDLE 0");
  EXPECT_NE(offer->sdp.find("\r\n"), std::string::npos);
}

TEST(Jsep, IceRestartOnRequestOrWhenAsked) {
  auto pc = make();
  ASSERT_TRUE(pc.create_data_channel("a", std::nullopt, t0()));
  // The offer is created but not applied, so a changed ufrag can come from the restart option or
  // restart_ice alone.
  auto ufrag = [&](const std::optional<RTCOfferOptions>& o) {
    return *pc.create_offer(o, t0())->parsed->media[0].value("ice-ufrag");
  };
  const auto first = ufrag(std::nullopt);
  EXPECT_EQ(ufrag(std::nullopt), first);
  const auto restarted = ufrag(RTCOfferOptions{true});
  EXPECT_NE(restarted, first);
  // Without an option on the offer, the request waits for the next create_offer, which carries it
  // out once.
  pc.restart_ice(t0());
  const auto requested = ufrag(std::nullopt);
  EXPECT_NE(requested, restarted);
  EXPECT_EQ(ufrag(std::nullopt), requested);  // consumed
}

TEST(Jsep, AnswererMirrorsTheOfferAndTakesTheActiveRole) {
  auto a = make();
  auto b = make();
  ASSERT_TRUE(a.create_data_channel("a", std::nullopt, t0()));
  auto offer = a.create_offer(std::nullopt, t0());
  // Applied locally, the offer is only pending; it becomes current when the final answer arrives.
  ASSERT_TRUE(a.set_local_description(*offer, t0()));
  EXPECT_EQ(a.signaling_state(), RTCSignalingState::kHaveLocalOffer);
  EXPECT_TRUE(a.pending_local_description());
  EXPECT_FALSE(a.current_local_description());
  // Only the text crosses over, as it would through signaling, so b has to work from the SDP
  // alone.
  ASSERT_TRUE(b.set_remote_description(RTCSessionDescription::offer(offer->sdp), t0()));
  auto answer = b.create_answer(std::nullopt, t0());
  ASSERT_TRUE(answer);
  // The offer said actpass, leaving the choice to the answerer. Active means b opens the DTLS
  // handshake, hence its client role below.
  EXPECT_EQ(answer->parsed->media[0].value("setup"), "active");
  EXPECT_EQ(answer->parsed->media[0].mid(), "0");
  // An empty answer text applies the last answer created.
  ASSERT_TRUE(b.set_local_description({std::nullopt, "", RTCSdpType::kAnswer}, t0()));
  EXPECT_EQ(b.signaling_state(), RTCSignalingState::kStable);
  EXPECT_EQ(b.current_remote_description()->sdp, offer->sdp);
  EXPECT_FALSE(b.pending_remote_description());
  EXPECT_EQ(b.dtls_transport()->role(), dtls::DtlsRole::kClient);
  ASSERT_TRUE(a.set_remote_description(RTCSessionDescription::answer(answer->sdp), t0()));
  // The offerer's role follows from the answer: the peer is active, so a is the server.
  EXPECT_EQ(a.dtls_transport()->role(), dtls::DtlsRole::kServer);
  EXPECT_EQ(a.current_local_description()->sdp, offer->sdp);
  EXPECT_FALSE(a.can_trickle_ice_candidates() == false);
}

TEST(Jsep, RefusalsCarryTheirTexts) {
  auto pc = make();
  EXPECT_EQ(error_of(pc.add_ice_candidate(candidate_init("candidate:1 1 udp 1 1.2.3.4 5 typ host"),
                                          t0())),
            "remote description is not set");
  EXPECT_EQ(error_of(pc.create_answer(std::nullopt, t0())), "remote description is not set");
  EXPECT_EQ(error_of(pc.set_local_description({std::nullopt, "", RTCSdpType::kUnspecified}, t0())),
            "invalid SDP type supplied to SetLocalDescription()");
  // The two 1s set a packet lifetime and a retransmit limit together, and a channel may have only
  // one of them.
  EXPECT_EQ(error_of(pc.create_data_channel("x", DataChannelInit{"", 1, 1, {}, true}, t0())),
            "both max_packet_life_time and max_retransmits was set");
  // The protocol length travels in a 16-bit field of the channel's open message, so 65535 is the
  // largest that fits: one byte more is refused, the limit itself is accepted below.
  EXPECT_EQ(error_of(pc.create_data_channel("x", with_protocol(65536), t0())),
            "protocol is larger then 65535 bytes");
  EXPECT_TRUE(pc.create_data_channel("x", with_protocol(65535), t0()));

  // Has a mid and an ice-pwd, so that the check for the ice-ufrag is reached.
  const std::string no_ufrag =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\na=ice-pwd:"
      "0123456789012345678901\r\n";
  EXPECT_EQ(error_of(pc.set_remote_description(RTCSessionDescription::offer(no_ufrag), t0())),
            "set_remote_description called with no ice-ufrag");
  // The ice-pwd is absent here too, yet the missing mid is what gets reported.
  const std::string no_mid =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:abcd\r\n";
  EXPECT_EQ(error_of(pc.set_remote_description(RTCSessionDescription::offer(no_mid), t0())),
            "remoteDescription contained media section without mid value");
  // The answer for a state that has no offer.
  auto other = make();
  ASSERT_TRUE(other.create_data_channel("x", std::nullopt, t0()));
  auto offer = other.create_offer(std::nullopt, t0());
  EXPECT_FALSE(pc.set_remote_description(RTCSessionDescription::answer(offer->sdp), t0()));
  // The refused descriptions left the state usable: a valid offer still applies to the same
  // connection.
  ASSERT_TRUE(pc.set_remote_description(RTCSessionDescription::offer(offer->sdp), t0()));
  // An offer can be created even while the remote one is unanswered.
  EXPECT_EQ(error_of(pc.create_offer(std::nullopt, t0())), "");
  EXPECT_EQ(pc.can_trickle_ice_candidates(), true);
}

TEST(Jsep, RollbackAndProvisionalAnswersMoveTheSignalingState) {
  auto a = make();
  auto b = make();
  ASSERT_TRUE(a.create_data_channel("a", std::nullopt, t0()));
  auto offer = a.create_offer(std::nullopt, t0());
  ASSERT_TRUE(a.set_local_description(*offer, t0()));
  // A rollback needs no SDP; it discards the pending offer. Nothing was negotiated before, so no
  // local description is left.
  ASSERT_TRUE(a.set_local_description({std::nullopt, "", RTCSdpType::kRollback}, t0()));
  EXPECT_EQ(a.signaling_state(), RTCSignalingState::kStable);
  EXPECT_FALSE(a.local_description());
  // An answer in stable is refused; the offer again, then a provisional and a final answer.
  EXPECT_FALSE(a.set_remote_description(RTCSessionDescription::answer(offer->sdp), t0()));
  offer = a.create_offer(std::nullopt, t0());
  ASSERT_TRUE(a.set_local_description(*offer, t0()));
  ASSERT_TRUE(b.set_remote_description(RTCSessionDescription::offer(offer->sdp), t0()));
  auto answer = b.create_answer(std::nullopt, t0());
  ASSERT_TRUE(answer);
  // A provisional answer stays pending, so a later answer can still replace it and the exchange is
  // not finished.
  ASSERT_TRUE(a.set_remote_description({std::nullopt, answer->sdp, RTCSdpType::kPranswer}, t0()));
  EXPECT_EQ(a.signaling_state(), RTCSignalingState::kHaveRemotePranswer);
  EXPECT_TRUE(a.pending_remote_description());
  // The same text as a final answer ends the exchange: it moves from pending to current and the
  // state returns to stable.
  ASSERT_TRUE(a.set_remote_description(RTCSessionDescription::answer(answer->sdp), t0()));
  EXPECT_EQ(a.signaling_state(), RTCSignalingState::kStable);
  EXPECT_FALSE(a.pending_remote_description());
  EXPECT_EQ(a.current_remote_description()->sdp, answer->sdp);
  ASSERT_TRUE(a.close(t0()));
  EXPECT_EQ(error_of(a.create_offer(std::nullopt, t0())), "connection closed");
  EXPECT_EQ(error_of(a.set_remote_description(RTCSessionDescription::answer(answer->sdp), t0())),
            "connection closed");
}

// Some cases change two fields at once, and the message tells which check comes first:
// certificates before bundle policy, bundle policy before rtcp mux policy.
TEST(Jsep, SetConfigurationChecksInOrder) {
  auto pc = make();
  RTCConfiguration c = pc.get_configuration();
  struct Case {
    std::function<void(RTCConfiguration&)> change;
    std::string error;
  } cases[] = {
      {[](RTCConfiguration& x) { x.peer_identity = "someone"; }, "peerIdentity cannot be modified"},
      {[](RTCConfiguration& x) {
         x.certificates = {*dtls::Certificate::generate(), *dtls::Certificate::generate()};
         x.bundle_policy = RTCBundlePolicy::kMaxBundle;
       },
       "certificates cannot be modified"},
      {[](RTCConfiguration& x) {
         x.bundle_policy = RTCBundlePolicy::kMaxBundle;
         x.rtcp_mux_policy = RTCRtcpMuxPolicy::kRequire;
       },
       "bundle policy cannot be modified"},
      {[](RTCConfiguration& x) { x.rtcp_mux_policy = RTCRtcpMuxPolicy::kRequire; },
       "rtcp mux policy cannot be modified"},
      {[](RTCConfiguration& x) {
         // Port 99999 is above 65535, so the URL cannot be valid. The "?" marks a case where only
         // the failure counts, not its text.
         x.ice_servers = {{{"turn:host:99999"}, "u", "p"}};
       },
       "?"},
  };
  for (auto& k : cases) {
    // Each case alters its own copy of the starting configuration, so one change does not carry
    // over into the next.
    auto changed = c;
    k.change(changed);
    auto r = pc.set_configuration(changed, t0());
    ASSERT_FALSE(r);
    if (k.error != "?") {
      EXPECT_EQ(r.error().message, k.error);
    }
  }
  auto servers = c;
  servers.ice_servers = {{{"stun:127.0.0.1:3478", "turn:127.0.0.1?transport=tcp"}, "u", "p"}};
  // The pool size may still change here because no local description has been set; once one is,
  // going from 2 to 3 is refused.
  servers.ice_candidate_pool_size = 2;
  EXPECT_TRUE(pc.set_configuration(servers, t0()));
  EXPECT_EQ(pc.get_configuration().ice_servers, servers.ice_servers);
  ASSERT_TRUE(pc.create_data_channel("x", std::nullopt, t0()));
  ASSERT_TRUE(pc.set_local_description(*pc.create_offer(std::nullopt, t0()), t0()));
  servers.ice_candidate_pool_size = 3;
  EXPECT_EQ(error_of(pc.set_configuration(servers, t0())),
            "ice candidate pool size cannot be modified");
}

}  // namespace
}  // namespace rtc
