// The transport handles of two connections whose cores are linked as a driver would link
// them, on the scripted driver.

#include <gtest/gtest.h>

#include "rtc/peer/tests/video_settings.hpp"
#include "webrtc/peer_connection/tests/layer_fixture.hpp"
#include "webrtc/peer_connection/transport/transport_handles.hpp"
#include "webrtc/rtp_transceiver/rtp_transceiver.hpp"

namespace webrtc {
namespace {

using namespace testing;
using D = rtc::RTCRtpTransceiverDirection;

template <class T>
std::string error_of(const rtc::Result<T>& r) {
  // The success text makes a test that expected an error fail with a readable message.
  return r ? std::string("success") : r.error().message;
}

// Returns the first ICE user name fragment in the SDP, or an empty string if there is none. If no
// line end follows, the count passed to substr is huge and is cut to the end of the string.
std::string ufrag_of(const std::string& sdp) {
  auto at = sdp.find("a=ice-ufrag:");
  if (at == std::string::npos) return {};
  // Skips the 12 characters of "a=ice-ufrag:".
  at += 12;
  return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

class Transports : public ::testing::Test {
 protected:
  // Closing needs a running layer, so it is done here, before the members are destroyed.
  ~Transports() override {
    for (auto& pc : pair.pc) (void)run(pc->close());
  }
  template <class T>
  T run(Task<T> task) {
    return layer.run(std::move(task));
  }
  // Must be declared before pair, which is built on it and has to be destroyed first.
  Layer layer;
  LinkedPair pair{layer, 0};
};

TEST_F(Transports, TheChainFromSctpToTheSelectedPair) {
  EXPECT_FALSE(run(pair.pc[0]->sctp())) << "no SCTP before both descriptions";
  // The track is added before the pair is opened, so the first negotiation already covers it and
  // the sender gets its mid there.
  auto track = TrackLocalStaticRtp::make({"v", "s", rtc::media::RtpCodecKind::kVideo});
  auto sender = *run(pair.pc[0]->add_track(track));
  EXPECT_FALSE(*run(sender->transport())) << "no mid before the first negotiation";
  pair.open("control");

  auto sctp = run(pair.pc[0]->sctp());
  // Two layers are checked: the call can fail, and it can succeed without a transport. The same
  // double step explains the nested dereferences below.
  ASSERT_TRUE(sctp && *sctp);
  EXPECT_EQ(*run((*sctp)->state()), rtc::RTCSctpTransportState::kConnected);
  EXPECT_EQ(*run((*sctp)->max_message_size()), 262144u);
  EXPECT_TRUE(*run((*sctp)->max_channels()));
  auto dtls = (*sctp)->transport();
  auto ice = dtls->ice_transport();
  // Asking again gives a handle with the same id, so the id can be used to recognise a transport
  // even when the handle objects differ.
  EXPECT_EQ(dtls->id(), (*run(pair.pc[0]->sctp()))->transport()->id()) << "the stack's ids";
  EXPECT_NE(dtls->id(), ice->id());
  EXPECT_EQ(ice->generation(), 0u);
  EXPECT_EQ(*run(dtls->state()), RTCDtlsTransportState::kConnected);
  EXPECT_EQ(run(dtls->get_remote_certificates())->size(), 1u);

  EXPECT_EQ(*run(ice->role()), RTCIceRole::kControlling);
  // The answerer's handle is reached by the same chain, so both ends can be compared: one is
  // controlling and the other controlled.
  auto answerer_ice = (*run(pair.pc[1]->sctp()))->transport()->ice_transport();
  EXPECT_EQ(*run(answerer_ice->role()), RTCIceRole::kControlled);
  EXPECT_EQ(*run(ice->gathering_state()), RTCIceGathererState::kComplete);
  auto pair_now = *run(ice->get_selected_candidate_pair());
  ASSERT_TRUE(pair_now);
  auto remotes = *run(ice->get_remote_candidates());
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(pair_now->remote.candidate->address, remotes[0].candidate->address);
  EXPECT_EQ(run(ice->get_local_candidates())->size(), 1u);
  auto local = *run(ice->get_local_parameters());
  EXPECT_FALSE(local.ice_lite);
  auto remote = *run(answerer_ice->get_remote_parameters());
  ASSERT_TRUE(remote);
  // What the offerer uses locally must be what the answerer holds as remote, which shows that the
  // credentials crossed over in the signalling.
  EXPECT_EQ(remote->username_fragment, local.username_fragment);

  // An ICE restart's credentials show before its offer is applied.
  auto restart = run(pair.pc[0]->create_offer(rtc::RTCOfferOptions{true}));
  ASSERT_TRUE(restart);
  // The offer is never set as the local description, yet the handle made earlier already shows its
  // new fragment. The variable local still holds the values read before the restart.
  EXPECT_EQ(run(ice->get_local_parameters())->username_fragment, ufrag_of(restart->sdp));
  EXPECT_NE(ufrag_of(restart->sdp), local.username_fragment);

  // From a sender: usable while its transceiver sends, gone once it receives only.
  auto from_sender = *run(sender->transport());
  ASSERT_TRUE(from_sender);
  EXPECT_EQ((*from_sender)->owner(), TransportOwner::sender(0));
  EXPECT_EQ(*run((*from_sender)->state()), RTCDtlsTransportState::kConnected);
  // Taken while the sender still sends, so the last check shows that a handle already in hand
  // stops working too.
  auto sender_ice = (*from_sender)->ice_transport();
  // The local direction change is enough; no new negotiation is run before the handles begin to
  // fail.
  ASSERT_TRUE(run(run(pair.pc[0]->get_transceivers())[0]->set_direction(D::kRecvonly)));
  EXPECT_EQ(error_of(run((*from_sender)->state())), "DTLSTransport not existed");
  // The ICE handle depends on the same owner as the DTLS handle it came from, so it gives the same
  // DTLS error and not one of its own.
  EXPECT_EQ(error_of(run(sender_ice->role())), "DTLSTransport not existed");
}

TEST(TransportsAlone, RemoteOfferTransceiversAndTheDriversReceivers) {
  Layer layer;
  // These two connections are not linked. Only the offer and answer calls below carry anything
  // between them, so no transport ever connects.
  std::shared_ptr<PeerConnection> pc[2];
  for (auto& p : pc) {
    auto b = layer.builder(std::make_shared<DriverScript>());
    b.with_stack_settings(rtc::testing::video_settings());
    p = *layer.run(b.build());
  }
  auto track = TrackLocalStaticRtp::make({"v", "s", rtc::media::RtpCodecKind::kVideo});
  ASSERT_TRUE(layer.run(pc[0]->add_track(track)));
  // The answer is never given to the offerer, as all the checks that follow look at the answerer.
  auto offer = *layer.run(pc[0]->create_offer(std::nullopt));
  ASSERT_TRUE(layer.run(pc[0]->set_local_description(offer)));
  ASSERT_TRUE(
      layer.run(pc[1]->set_remote_description(rtc::RTCSessionDescription::offer(offer.sdp))));
  auto answer = *layer.run(pc[1]->create_answer(std::nullopt));
  ASSERT_TRUE(layer.run(pc[1]->set_local_description(answer)));

  // The answerer's transceiver came from the offer: listed, with both slots empty.
  auto listed = layer.run(pc[1]->get_transceivers());
  ASSERT_EQ(listed.size(), 1u);
  // The call succeeds and its optional is empty: a slot without a sender is not an error.
  EXPECT_FALSE(*layer.run(listed[0]->sender()));
  EXPECT_FALSE(*layer.run(listed[0]->receiver()));
  EXPECT_TRUE(layer.run(pc[1]->get_receivers()).empty());

  // The driver attaches the receiver of a remote track to the same handle.
  auto events = primitives::channel<TrackRemoteEvent>(primitives::kChannelCapacity);
  auto remote = std::make_shared<TrackRemote>(
      rtc::TrackDescription{"v", "s", rtc::media::RtpCodecKind::kVideo},
      pc[1]->inner()->driver_events, std::move(events.second), RTCRtpReceiverId(0));
  // The 0 selects the first transceiver. Attaching must fill the receiver slot of the handle
  // already given out, not make a new one, which the pointer comparison below confirms.
  auto receiver = layer.run(attach_receiver(pc[1]->inner(), 0, remote));
  EXPECT_EQ(layer.run(pc[1]->get_transceivers())[0], listed[0]);
  // The first dereference opens the result and the second the optional slot, leaving the shared
  // receiver.
  EXPECT_EQ(**layer.run(listed[0]->receiver()), receiver);
  EXPECT_EQ(layer.run(pc[1]->get_receivers()), std::vector{receiver});
  EXPECT_EQ(receiver->track(), remote);
  // No RTP has arrived, so the list is empty, while the call itself still succeeds.
  EXPECT_TRUE(layer.run(receiver->get_synchronization_sources())->empty());
  auto caps = *layer.run(receiver->get_capabilities(rtc::media::RtpCodecKind::kVideo));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->codecs.size(), 1u);
  auto transport = *layer.run(receiver->transport());
  ASSERT_TRUE(transport);
  // The transport remembers that it was reached through a receiver, where the sender's path
  // records a sender. The owner decides later whether the handle is still usable.
  EXPECT_EQ((*transport)->owner(), TransportOwner::receiver(0));
  // There is no fixture here to close the connections, so the test does it while the layer is
  // alive.
  for (auto& p : pc) (void)layer.run(p->close());
}

TEST(TransportsAlone, BeforeNegotiationNothingIsThere) {
  Layer layer;
  auto pc = layer.build(std::make_shared<DriverScript>());
  // The data channel gives the offer something that needs SCTP, so the missing transport below is
  // due to the missing remote description alone.
  ASSERT_TRUE(layer.run(pc->create_data_channel("control", std::nullopt)));
  auto offer = layer.run(pc->create_offer(std::nullopt));
  ASSERT_TRUE(offer);
  ASSERT_TRUE(layer.run(pc->set_local_description(*offer)));
  EXPECT_FALSE(layer.run(pc->sctp())) << "one description is not enough";

  // Handles reached without a started SCTP transport fail as their owner is missing.
  auto ids = with_core(*pc, [](rtc::RTCPeerConnection& c) { return c.transport_ids(); });
  SctpTransport sctp(pc->inner(), ids.sctp, ids.dtls, ids.ice);
  EXPECT_EQ(error_of(layer.run(sctp.state())), "SCTPTransport not existed");
  EXPECT_EQ(error_of(layer.run(sctp.max_message_size())), "SCTPTransport not existed");
  // The handle further down the chain names the DTLS transport as missing, not the SCTP transport
  // it was reached from.
  EXPECT_EQ(error_of(layer.run(sctp.transport()->ice_transport()->get_remote_parameters())),
            "DTLSTransport not existed");
  (void)layer.run(pc->close());
}

}  // namespace
}  // namespace webrtc
