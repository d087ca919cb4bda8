/*
 * Exercises the media side of a connection, from transceiver bookkeeping and SDP on single
 * connections to packets travelling between the two connections of a PeerPair. The tests that send
 * media follow one path: add a track on side 0, negotiate, run until both sides are connected,
 * write RTP on side 0 and collect it from take_media on side 1. The predicates given to run do
 * work of their own: they gather the media taken so far and, in the loss tests, write the packets
 * that have come due. Time is passed in explicitly as p.now, and the on_wire hook shows the
 * protected bytes as sent.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "rtc/interceptor/nack.hpp"
#include "rtc/interceptor/reports.hpp"
#include "rtc/peer/tests/peer_pair.hpp"
#include "rtc/peer/tests/video_settings.hpp"
#include "rtc/rtcp/rtcp_packet.hpp"
#include "rtc/rtp/extensions.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using testing::PeerPair;
using D = RTCRtpTransceiverDirection;

using testing::video_settings;

// Stamps abs-send-time on every RTP packet of a local stream that negotiated it as the packet
// passes, retransmissions included, as an application interceptor next to the network does.
class SendTimeStamper final : public interceptor::PassThrough {
 public:
  // A stream that did not negotiate the extension gets no entry, and its packets pass on without a
  // stamp.
  void bind_local_stream(const interceptor::StreamInfo& info) override {
    if (auto id = info.extension_id(rtp::kAbsSendTimeUri)) ids_[info.ssrc] = *id;
  }
  // The stamp comes from the message's own time, so a packet resent later carries another value
  // than on its first pass. RTCP goes through untouched.
  Result<void> handle_write(interceptor::TaggedMessage m) override {
    if (auto* p = std::get_if<rtp::Packet>(&m.message))
      if (auto it = ids_.find(p->header.ssrc); it != ids_.end())
        TQ_TRY(p->header.set_extension(
            it->second, rtp::AbsSendTime::from_elapsed(m.now.time_since_epoch()).marshal()));
    return PassThrough::handle_write(std::move(m));
  }

 private:
  // The negotiated extension id by SSRC, filled as streams are bound and looked up for each
  // outgoing packet.
  std::map<rtp::Ssrc, uint8_t> ids_;
};

// Twelve bytes is the fixed RTP header. A first byte of 128 to 191 has the top bits 10, which is
// RTP version 2 and keeps out STUN (0 to 3) and DTLS (20 to 63). RTCP shares that range, so it is
// ruled out separately.
bool is_rtp(const std::vector<uint8_t>& d) {
  return d.size() >= 12 && d[0] >= 128 && d[0] <= 191 && !rtp::is_rtcp(d);
}

TEST(Media, AddTrackReusesAnUnusedTransceiverAndRemoveTrackDropsTheSendDirection) {
  auto pc = std::move(*RTCPeerConnection::create(video_settings(), Instant{}));
  auto recv = pc.add_transceiver_from_kind(RtpCodecKind::kVideo, std::nullopt, Instant{});
  ASSERT_TRUE(recv);
  EXPECT_EQ(pc.get_transceivers()[*recv].direction, D::kRecvonly);
  EXPECT_EQ(pc.get_parameters(*recv).error().message, "RTPSender not existed");
  // The receive-only transceiver has no sender yet, so the track takes it over instead of adding
  // another: same index, and recvonly widens to sendrecv.
  auto sender = pc.add_track({"video-track-0", "video-stream-0", RtpCodecKind::kVideo}, Instant{});
  ASSERT_TRUE(sender);
  EXPECT_EQ(*sender, *recv);
  EXPECT_EQ(pc.get_transceivers()[*sender].direction, D::kSendrecv);
  // The first transceiver now has a sender, so this track needs a new one, at index 1.
  auto second = pc.add_track({"video-track-1", "video-stream-0", RtpCodecKind::kVideo}, Instant{});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1u);
  // Removing a track takes away the sending half only: sendrecv becomes recvonly here, and
  // sendonly becomes inactive further down.
  ASSERT_TRUE(pc.remove_track(*sender, Instant{}));
  EXPECT_EQ(pc.get_transceivers()[*sender].direction, D::kRecvonly);
  RTCRtpTransceiverInit one{D::kSendonly, {RTCRtpEncodingParameters{}}, {}};
  auto only = pc.add_transceiver_from_kind(RtpCodecKind::kVideo, one, Instant{});
  ASSERT_TRUE(only);
  // No track was given for this sending transceiver, so the connection made one up, with an id of
  // 16 characters.
  EXPECT_EQ(pc.get_transceivers()[*only].sender.track->id.size(), 16u);
  ASSERT_TRUE(pc.remove_track(*only, Instant{}));
  EXPECT_EQ(pc.get_transceivers()[*only].direction, D::kInactive);
  // An index out of range gets the same text as a transceiver without a sender.
  EXPECT_EQ(pc.remove_track(99, Instant{}).error().message, "RTPSender not existed");

  // In the first offer the media sections come first with numeric mids, the data section last.
  ASSERT_TRUE(pc.create_data_channel("d", std::nullopt, Instant{}));
  auto offer = pc.create_offer(std::nullopt, Instant{});
  ASSERT_TRUE(offer);
  const auto& media = offer->parsed->media;
  // Three transceivers and the data section. The inactive transceiver still takes up a section, so
  // the data section gets mid 3.
  ASSERT_EQ(media.size(), 4u);
  EXPECT_EQ(media[0].mid(), "0");
  EXPECT_EQ(media[2].mid(), "2");
  EXPECT_EQ(media[3].media, "application");
  EXPECT_EQ(media[3].mid(), "3");
  EXPECT_EQ(offer->parsed->value("group"), "BUNDLE 0 1 2 3");
  EXPECT_TRUE(media[1].has("sendrecv"));
  EXPECT_TRUE(media[1].has("rtcp-mux"));
  EXPECT_EQ(media[1].value("rtpmap"), "102 H264/90000");
}

TEST(Media, TransceiverOperationsRefuseWithTheirTexts) {
  auto pc = std::move(*RTCPeerConnection::create(video_settings(), Instant{}));
  // The calls run in order on the same connection while the array is initialised; the loop
  // afterwards only looks at the stored results.
  struct Case {
    Result<size_t> got;
    std::string error;
  } cases[] = {
      {pc.add_transceiver_from_kind(RtpCodecKind::kVideo, RTCRtpTransceiverInit{}, Instant{}),
       "invalid direction"},
      {pc.add_transceiver_from_kind(RtpCodecKind::kVideo,
                                    RTCRtpTransceiverInit{D::kInactive, {}, {}}, Instant{}),
       "add_transceiver_from_kind currently only supports recvonly"},
      {pc.add_transceiver_from_track({"t", "s", RtpCodecKind::kVideo},
                                     RTCRtpTransceiverInit{D::kRecvonly, {}, {}}, Instant{}),
       "invalid direction"},
      {pc.add_transceiver_from_track(
           {"t", "s", RtpCodecKind::kVideo},
           RTCRtpTransceiverInit{D::kSendrecv, {{"a", {}, {}, {}}, {"", {}, {}, {}}}, {}},
           Instant{}),
       "Sender cannot add encoding as rid is empty"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message, c.error);
  }
  // Without an init, a transceiver made from a track both sends and receives.
  auto t = pc.add_transceiver_from_track({"t", "s", RtpCodecKind::kVideo}, std::nullopt, Instant{});
  ASSERT_TRUE(t);
  EXPECT_EQ(pc.get_transceivers()[*t].direction, D::kSendrecv);
  EXPECT_EQ(pc.replace_track(*t, TrackLocalInfo{"a", "s", RtpCodecKind::kAudio}, Instant{})
                .error()
                .message,
            "new track must be of the same kind as previous");
  auto params = pc.get_parameters(*t);
  ASSERT_TRUE(params);
  ASSERT_EQ(params->encodings.size(), 1u);
  EXPECT_EQ(params->encodings[0].ssrc, pc.get_transceivers()[*t].sender.ssrc.value());
  // Parameters handed back as they were read are accepted, so each refusal below is due to the one
  // change made to its copy.
  EXPECT_TRUE(pc.set_parameters(*t, *params, Instant{}));
  // The number of encodings is fixed once the sender exists; a second one cannot be added this
  // way.
  auto more = *params;
  more.encodings.emplace_back();
  EXPECT_EQ(pc.set_parameters(*t, more, Instant{}).error().message, "Invalid modification error");
  // A factor below 1 would enlarge the picture, and 0.5 would double each side.
  auto half = *params;
  half.encodings[0].scale_resolution_down_by = 0.5;
  EXPECT_EQ(pc.set_parameters(*t, half, Instant{}).error().message,
            "scaleResolutionDownBy must be >= 1.0");
  media::RTCRtpCodecParameters vp9{{"video/VP9", 90000, 0, "", {}}, rtp::PayloadType(98), ""};
  EXPECT_EQ(pc.set_codec_preferences(*t, {vp9}, Instant{}).error().message,
            "unsupported codec type by this transceiver");
  // Giving up the sending direction also makes the sender's parameters unavailable, although a
  // track was added before.
  ASSERT_TRUE(pc.set_direction(*t, D::kRecvonly, Instant{}));
  EXPECT_EQ(pc.get_parameters(*t).error().message, "RTPSender not existed");
  ASSERT_TRUE(pc.stop_transceiver(*t, Instant{}));
  // The repeated call is deliberate: stopping a stopped transceiver succeeds and changes nothing.
  ASSERT_TRUE(pc.stop_transceiver(*t, Instant{}));
  EXPECT_EQ(pc.get_transceivers()[*t].current_direction, D::kInactive);
  EXPECT_EQ(pc.set_direction(7, D::kSendrecv, Instant{}).error().message,
            "RTPTransceiver not existed");
}

TEST(Media, RtpReachesTheRemoteTrackAndRtcpNamingALocalSsrcReachesTheSender) {
  PeerPair p({}, 5, video_settings());
  auto sender =
      p.pc[0]->add_track({"video-track-0", "video-stream-0", RtpCodecKind::kVideo}, p.now);
  ASSERT_TRUE(sender);
  // Writing is refused before negotiation, when the track is not yet bound.
  rtp::Packet early;
  EXPECT_EQ(p.pc[0]->write_rtp(*sender, early, p.now).error().message, "track is not binding yet");
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] {
    return p.pc[0]->connection_state() == RTCPeerConnectionState::kConnected &&
           p.pc[1]->connection_state() == RTCPeerConnectionState::kConnected;
  }));
  const auto& t1 = p.pc[1]->get_transceivers();
  // Side 1 added nothing itself: its transceiver was created from the offer and only receives.
  // That narrows the sendrecv of side 0 to a current direction of sendonly.
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_EQ(t1[0].current_direction, D::kRecvonly);
  EXPECT_EQ(p.pc[0]->get_transceivers()[0].current_direction, D::kSendonly);
  EXPECT_EQ(t1[0].receiver.track_id, "video-track-0");

  std::vector<MediaItem> got[2];
  for (uint16_t seq = 0; seq < 20; ++seq) {
    // SSRC and payload type are left unset: the connection fills them in on sending, as the checks
    // on the first received packet show.
    rtp::Packet packet;
    packet.header.sequence_number = seq;
    // At the 90 kHz video clock, 3000 ticks are a thirtieth of a second.
    packet.header.timestamp = 3000u * seq;
    packet.payload = std::vector<uint8_t>(100, static_cast<uint8_t>(seq));
    ASSERT_TRUE(p.pc[0]->write_rtp(*sender, packet, p.now));
  }
  ASSERT_TRUE(p.run([&] {
    for (int i = 0; i < 2; ++i)
      for (auto& m : p.pc[i]->take_media()) got[i].push_back(std::move(m));
    return got[1].size() >= 20;
  }));
  const rtp::Packet* first = got[1][0].rtp();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->header.ssrc, p.pc[0]->get_transceivers()[0].sender.ssrc);
  EXPECT_EQ(first->header.payload_type, rtp::PayloadType(102));
  // Each payload is filled with its sequence number, so 100 zero bytes identify packet 0 as the
  // first to arrive.
  EXPECT_EQ(first->payload, std::vector<uint8_t>(100, 0));
  // The receiver keeps one synchronization source, at its latest packet; no CSRCs were sent.
  auto sources = p.pc[1]->get_synchronization_sources(0);
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].source, p.pc[0]->get_transceivers()[0].sender.ssrc.value());
  // The last packet has sequence number 19, so its timestamp is 57000.
  EXPECT_EQ((*sources)[0].rtp_timestamp, 3000u * 19);
  EXPECT_TRUE(p.pc[1]->get_contributing_sources(0)->empty());
  auto remote = p.pc[1]->remote_track(0);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->id, "video-track-0");
  EXPECT_EQ(remote->stream_id, "video-stream-0");
  EXPECT_EQ(remote->codings.at(0).ssrc, (*sources)[0].source);
  EXPECT_EQ(remote->codings.at(0).codec.mime_type, "video/H264");
  auto tracks = p.of<event::Track>(1);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].track_id, "video-track-0");
  EXPECT_EQ(tracks[0].receiver, 0u);

  bool outbound = false;
  for (const auto& e : p.pc[0]->get_stats(p.now).entries)
    if (auto* o = std::get_if<OutboundRtpStats>(&e.stats)) {
      outbound = true;
      EXPECT_EQ(o->packets_sent, 20u);
      // Only payload is counted, 20 packets of 100 bytes; headers and the SRTP tag are not
      // included.
      EXPECT_EQ(o->bytes_sent, 2000u);
    }
  // Without this flag the loop would also pass on a report that has no outbound entry.
  EXPECT_TRUE(outbound);
  bool inbound = false;
  for (const auto& e : p.pc[1]->get_stats(p.now).entries)
    if (auto* in = std::get_if<InboundRtpStats>(&e.stats)) {
      inbound = true;
      EXPECT_GE(in->packets_received, 20u);
      EXPECT_EQ(in->track_identifier, "video-track-0");
    }
  EXPECT_TRUE(inbound);

  // A PLI from the receiver names the sender's SSRC: it reaches the sending side's track.
  rtcp::PictureLossIndication pli{rtp::Ssrc(1), p.pc[0]->get_transceivers()[0].sender.ssrc};
  ASSERT_TRUE(p.pc[1]->write_rtcp({pli}, p.now));
  ASSERT_TRUE(p.run([&] {
    for (auto& m : p.pc[0]->take_media()) got[0].push_back(std::move(m));
    // The list has been collecting since the run above, and its first item must be the PLI, so the
    // test relies on nothing else having come back to side 0.
    return !got[0].empty();
  }));
  EXPECT_TRUE(got[0][0].for_sender);
  ASSERT_NE(got[0][0].rtcp(), nullptr);
  EXPECT_TRUE(std::holds_alternative<rtcp::PictureLossIndication>(got[0][0].rtcp()->at(0)));
  EXPECT_EQ(got[0][0].transceiver, *sender);
}

TEST(Media, CandidatesNameTheFirstSectionThatTheOthersAreBundledOn) {
  // Video first, the data section second: a candidate naming "1" at index 0 is dropped by a
  // peer that bundles, and one that only reaches it through a relay never connects.
  PeerPair p({}, 5, video_settings());
  ASSERT_TRUE(p.pc[0]->add_track({"video-track-0", "video-stream-0", RtpCodecKind::kVideo}, p.now));
  ASSERT_TRUE(p.pc[0]->create_data_channel("control", std::nullopt, p.now));
  p.negotiate(0);
  int named = 0;
  for (const auto& e : p.events[0])
    if (const auto* c = std::get_if<event::IceCandidate>(&e); c && c->candidate.candidate) {
      const auto init = c->candidate.to_json();
      EXPECT_EQ(init.sdp_mid, "0");
      EXPECT_EQ(init.sdp_mline_index, 0);
      ++named;
    }
  // The exact count also keeps the loop from passing when no candidate was reported.
  EXPECT_EQ(named, 1);
}

TEST(Media, TheInterceptorsRepairLossWithNacksOverALossyLink) {
  auto settings = video_settings();
  // Each call builds a new chain, so the interceptors' state is not shared between callers. The
  // generator asks for missing packets on the receiving side, and the responder resends them on
  // the sending side.
  settings.interceptors = [] {
    interceptor::Registry r;
    r.add(std::make_unique<interceptor::NackGenerator>());
    r.add(std::make_unique<interceptor::NackResponder>());
    r.add(std::make_unique<interceptor::ReceiverReportInterceptor>());
    return r.build();
  };
  PeerPair p({0.05, 20ms, 0ms}, 9, settings);
  auto sender = p.pc[0]->add_track({"v", "s", RtpCodecKind::kVideo}, p.now);
  ASSERT_TRUE(sender);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] {
    return p.pc[0]->connection_state() == RTCPeerConnectionState::kConnected &&
           p.pc[1]->connection_state() == RTCPeerConnectionState::kConnected;
  }));
  // A loss is seen only once a later packet arrives: ten more follow the 300 that must arrive.
  constexpr uint16_t kCounted = 300, kSent = kCounted + 10;
  std::set<uint16_t> seen;
  uint16_t next = 0;
  // The due time advances in steps of 10 ms from itself, not from the current time, so a coarse
  // clock step is made up for by sending several packets in one round. The 310 packets span 3.09
  // s, which leaves most of the 30 s for repairs.
  auto due = p.now;
  bool rtcp_back = false;
  ASSERT_TRUE(p.run(
      [&] {
        while (next < kSent && p.now >= due) {
          rtp::Packet packet;
          packet.header.sequence_number = next;
          packet.header.timestamp = 3000u * next;
          packet.payload = std::vector<uint8_t>(200, static_cast<uint8_t>(next));
          // An ASSERT would not compile here, because it returns without a value and this lambda
          // returns bool.
          EXPECT_TRUE(p.pc[0]->write_rtp(*sender, packet, p.now));
          ++next;
          due += 10ms;
        }
        // The trailing packets may be lost for good, so they are left out. The set counts a number
        // once, however often it arrives.
        for (auto& m : p.pc[1]->take_media())
          if (m.rtp() && m.rtp()->header.sequence_number < kCounted)
            seen.insert(m.rtp()->header.sequence_number);
        for (auto& m : p.pc[0]->take_media()) rtcp_back = rtcp_back || (m.rtcp() && m.for_sender);
        return seen.size() == kCounted && rtcp_back;
      },
      30s))
      << seen.size() << " of 300 arrived";
}

// The NACK responder resends a stored packet through the rest of the chain, where the send
// time is stamped again. What goes onto the wire under a number already sent is the same
// protected bytes as the first time (under AES-GCM a second sealing would reuse the nonce),
// and the receiver still takes it in place of the lost one.
TEST(Media, ARetransmissionRestampedOnItsWayOutLeavesAsTheSameProtectedBytes) {
  if (!srtp::profile_supported(srtp::ProtectionProfile::kAeadAes128Gcm))
    GTEST_SKIP() << "this libsrtp2 has no AES-GCM";
  auto settings = video_settings();
  settings.interceptors = [] {
    interceptor::Registry r;
    r.add(std::make_unique<interceptor::NackGenerator>());
    r.add(std::make_unique<interceptor::NackResponder>());
    // Added after the responder, so that a resent packet still passes through it and gets a new
    // stamp.
    r.add(std::make_unique<SendTimeStamper>());
    return r.build();
  };
  PeerPair p({0.05, 20ms, 0ms}, 11, settings);
  std::map<uint16_t, std::vector<uint8_t>> first_sent;
  int resent = 0, changed = 0;
  p.on_wire = [&](int from, const std::vector<uint8_t>& d) {
    // Only RTP from the sending side matters here; RTCP bytes read as a sequence number would make
    // false matches.
    if (from != 0 || !is_rtp(d)) return;
    // SRTP leaves the RTP header readable, so bytes 2 and 3 give the sequence number: 1 and 44
    // make 300. For a number already present, try_emplace keeps the bytes of the first sending,
    // which the later copy is compared with.
    auto [it, fresh] = first_sent.try_emplace(static_cast<uint16_t>(d[2] << 8 | d[3]), d);
    if (fresh) return;
    ++resent;
    changed += it->second != d;
  };
  auto sender = p.pc[0]->add_track({"v", "s", RtpCodecKind::kVideo}, p.now);
  ASSERT_TRUE(sender);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] {
    return p.pc[0]->connection_state() == RTCPeerConnectionState::kConnected &&
           p.pc[1]->connection_state() == RTCPeerConnectionState::kConnected;
  }));
  // The point about reusing a nonce holds for AES-GCM, so the test first makes sure that this
  // profile was negotiated.
  ASSERT_EQ(p.pc[0]->dtls_transport()->srtp_keying_material()->profile,
            dtls::SrtpProfile::kAeadAes128Gcm);
  std::set<uint16_t> seen;
  uint16_t next = 0;
  auto due = p.now;
  ASSERT_TRUE(p.run(
      [&] {
        while (next < 300 && p.now >= due) {
          rtp::Packet packet;
          packet.header.sequence_number = next;
          packet.header.timestamp = 3000u * next;
          packet.payload = std::vector<uint8_t>(200, static_cast<uint8_t>(next));
          EXPECT_TRUE(p.pc[0]->write_rtp(*sender, packet, p.now));
          ++next;
          due += 10ms;
        }
        for (auto& m : p.pc[1]->take_media())
          if (m.rtp()) seen.insert(m.rtp()->header.sequence_number);
        return seen.size() == 300;
      },
      30s))
      << seen.size() << " of 300 arrived";
  // With no retransmission seen, the check for changed bytes would pass without having compared a
  // single packet.
  EXPECT_GT(resent, 0);
  EXPECT_EQ(changed, 0) << "of " << resent << " retransmissions";
}

// What the connection drops is counted in the transport's statistics, by cause: a datagram
// from a sender ICE never validated, SRTP that fails authentication, a replayed packet, and
// SRTCP that fails authentication.
TEST(Media, DroppedDatagramsAreCountedByCauseInTheTransportStats) {
  PeerPair p({}, 5, video_settings());
  std::vector<std::vector<uint8_t>> wire;
  p.on_wire = [&](int from, const std::vector<uint8_t>& d) {
    // Unlike is_rtp, this keeps SRTCP too, since the test needs one captured datagram of each
    // sort.
    if (from == 0 && d.size() >= 12 && d[0] >= 128 && d[0] <= 191) wire.push_back(d);
  };
  auto sender = p.pc[0]->add_track({"v", "s", RtpCodecKind::kVideo}, p.now);
  ASSERT_TRUE(sender);
  p.negotiate(0);
  ASSERT_TRUE(p.run([&] {
    return p.pc[0]->connection_state() == RTCPeerConnectionState::kConnected &&
           p.pc[1]->connection_state() == RTCPeerConnectionState::kConnected;
  }));
  rtp::Packet packet;
  packet.payload = std::vector<uint8_t>(50, 7);
  ASSERT_TRUE(p.pc[0]->write_rtp(*sender, packet, p.now));
  size_t got = 0;
  // Side 1 must have accepted the packet first; only then does a second copy count as a replay.
  ASSERT_TRUE(p.run([&] {
    got += p.pc[1]->take_media().size();
    return got == 1;
  }));
  // An SRTCP packet lost on the way, so that its altered copy is not a replay.
  p.net().drop_next(0, 1);
  ASSERT_TRUE(
      p.pc[0]->write_rtcp({rtcp::PictureLossIndication{rtp::Ssrc(1), rtp::Ssrc(2)}}, p.now));
  p.drain();
  // The hook records the dropped datagram as well, so the RTP packet comes first and the SRTCP
  // packet second.
  ASSERT_EQ(wire.size(), 2u);
  const auto rtp_bytes = wire[0];
  auto rtcp_bytes = wire[1];
  ASSERT_TRUE(is_rtp(rtp_bytes));
  ASSERT_TRUE(rtp::is_rtcp(rtcp_bytes));

  // Hands bytes directly to side 1, past the simulated network. The result is ignored because the
  // outcome is read from the counters.
  auto deliver = [&](std::vector<uint8_t> bytes, TransportContext via) {
    (void)p.pc[1]->handle_receive(p.now, {p.now, via, std::move(bytes)});
  };
  // Only the peer address differs from the valid path, so the sender is the sole reason for
  // refusal.
  auto stranger = p.inbound(1);
  stranger.peer = *SocketAddress::parse("10.0.0.9:4444");
  // Refused before SRTP sees it, so this copy adds nothing to the replay count.
  deliver(rtp_bytes, stranger);      // refused
  deliver(rtp_bytes, p.inbound(1));  // replay
  auto altered = rtp_bytes;
  // Flipping 0x40 in the low byte moves the number by 64, from 0 to 64 for example. The replay
  // check would otherwise catch the packet before its tag is verified.
  altered[3] ^= 0x40;              // another sequence number, which the tag covers
  deliver(altered, p.inbound(1));  // authentication
  // The first 8 bytes of an SRTCP packet are in the clear; byte 9 lies in the encrypted part,
  // which the tag covers too.
  rtcp_bytes[9] ^= 1;
  deliver(rtcp_bytes, p.inbound(1));  // authentication (SRTCP)
  EXPECT_TRUE(p.pc[1]->take_media().empty()) << "none of them passed";

  const auto report = p.pc[1]->get_stats(p.now);
  const auto* entry = report.find("transport");
  ASSERT_NE(entry, nullptr);
  const auto& t = std::get<TransportStats>(entry->stats);
  EXPECT_EQ(t.packets_refused, 1u);
  EXPECT_EQ(t.srtp_replay_failures, 1u);
  // The altered RTP packet and the altered SRTCP packet share this counter.
  EXPECT_EQ(t.srtp_authentication_failures, 2u);
  // No packet was opened and then found invalid, so this cause stays at zero.
  EXPECT_EQ(t.media_packets_malformed, 0u);
}

}  // namespace
}  // namespace rtc

namespace rtc {
namespace {

// An answer keeps the offer's header extension ids; one the offer lacks is left out.
TEST(Media, AnAnswerTakesTheOffersHeaderExtensionIds) {
  auto offerer = std::move(*RTCPeerConnection::create(testing::video_settings(), Instant{}));
  ASSERT_TRUE(offerer.add_track({"v", "s", RtpCodecKind::kVideo}, Instant{}));
  auto offer = offerer.create_offer(std::nullopt, Instant{});
  ASSERT_TRUE(offer);
  const std::string ours = "a=extmap:1 " + std::string(rtp::kAbsSendTimeUri);
  // The position is found once and used for each case, which is valid because every case edits a
  // new copy of the same offer.
  auto at = offer->sdp.find(ours);
  ASSERT_NE(at, std::string::npos);
  // In the first case the offer gives id 1 to another extension and moves abs-send-time to 7, so
  // an answerer using its own numbering would wrongly say 1. In the second, abs-send-time is not
  // offered at all.
  struct Case {
    std::string offered;  // in place of our own extmap line
    // What the first extmap line of the answer must begin with; empty when the answer must have
    // none.
    std::string answered;
  } cases[] = {
      {"a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\na=extmap:7 " +
           std::string(rtp::kAbsSendTimeUri),
       "a=extmap:7 " + std::string(rtp::kAbsSendTimeUri)},
      {"a=extmap:1 urn:ietf:params:rtp-hdrext:toffset", ""},
  };
  for (const auto& c : cases) {
    auto sdp = offer->sdp;
    sdp.replace(at, ours.size(), c.offered);
    // A new answerer for each case, so that ids taken from one offer cannot influence the next
    // answer.
    auto pc = std::move(*RTCPeerConnection::create(testing::video_settings(), Instant{}));
    ASSERT_TRUE(pc.set_remote_description(RTCSessionDescription::offer(sdp), Instant{}));
    auto answer = pc.create_answer(std::nullopt, Instant{});
    ASSERT_TRUE(answer);
    // Only the first extmap line is compared, so an echoed toffset line ahead of the expected one
    // would fail the check.
    const auto first = answer->sdp.find("a=extmap:");
    // The answerer has no track of its own, so it only receives.
    EXPECT_NE(answer->sdp.find("a=recvonly"), std::string::npos);
    if (c.answered.empty()) {
      EXPECT_EQ(first, std::string::npos) << answer->sdp;
    } else {
      ASSERT_NE(first, std::string::npos) << answer->sdp;
      EXPECT_EQ(answer->sdp.substr(first, c.answered.size()), c.answered) << answer->sdp;
    }
  }
}

}  // namespace
}  // namespace rtc
