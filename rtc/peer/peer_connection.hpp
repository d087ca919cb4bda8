#pragma once
// One WebRTC connection as a sans-IO core: ICE, DTLS, SCTP and data channels joined, with the
// offer/answer machinery (JSEP) on top. No sockets, threads or clock: every input carries
// `now` (the core keeps the latest it was given); outputs are polled. Not thread-safe: the
// owner holds it under its connection lock and drains poll_transmit and poll_event after
// every input (debug builds check this at the next handle_receive or handle_timeout).
// Movable at any time, connected or not: no part of it points into another.
//
// Inbound datagrams are demultiplexed by their first byte (RFC 7983): STUN to ICE, DTLS to
// DTLS; DTLS (and with it SCTP) is taken only from a 5-tuple the ICE agent validated.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"
#include "rtc/datachannel/data_transport.hpp"
#include "rtc/dtls/dtls_transport.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/peer/configuration.hpp"
#include "rtc/peer/description.hpp"
#include "rtc/peer/events.hpp"
#include "rtc/peer/media_core.hpp"
#include "rtc/peer/stats.hpp"
#include "rtc/peer/stats_selector.hpp"
#include "rtc/peer/transceiver.hpp"
#include "rtc/peer/transports.hpp"
#include "rtc/sctp/sctp_association.hpp"

namespace rtc {

struct RTCOfferOptions {
  bool ice_restart = false;
};
struct RTCAnswerOptions {};

using datachannel::ChannelId;
using datachannel::ChannelInfo;
using datachannel::ChannelMessage;
using datachannel::DataChannelInit;

class RTCPeerConnection {
 public:
  static Result<RTCPeerConnection> create(PeerConnectionSettings settings, Instant now);
  RTCPeerConnection(RTCPeerConnection&&) noexcept = default;
  RTCPeerConnection& operator=(RTCPeerConnection&&) noexcept = default;

  // --- sans-IO ---
  // One datagram; `now` is when it arrived.
  Result<void> handle_receive(Instant now, const TaggedPacket& packet);
  std::optional<TaggedPacket> poll_transmit();
  std::optional<Instant> poll_timeout() const;
  Result<void> handle_timeout(Instant now);
  std::optional<CoreEvent> poll_event();
  // Every received data-channel message held in the core, oldest first. Until they are taken
  // the core reads no more from SCTP, whose window then closes.
  std::vector<ChannelMessage> take_data_channel_messages(Instant now);

  // --- offer and answer ---
  Result<RTCSessionDescription> create_offer(const std::optional<RTCOfferOptions>& options,
                                             Instant now);
  Result<RTCSessionDescription> create_answer(const std::optional<RTCAnswerOptions>& options,
                                              Instant now);
  Result<void> set_local_description(RTCSessionDescription desc, Instant now);
  Result<void> set_remote_description(RTCSessionDescription desc, Instant now);
  // Local getters carry the candidates gathered so far.
  std::optional<RTCSessionDescription> local_description() const;
  std::optional<RTCSessionDescription> current_local_description() const;
  std::optional<RTCSessionDescription> pending_local_description() const;
  std::optional<RTCSessionDescription> remote_description() const;
  std::optional<RTCSessionDescription> current_remote_description() const;
  std::optional<RTCSessionDescription> pending_remote_description() const;
  std::optional<bool> can_trickle_ice_candidates() const { return remote_trickle_; }
  RTCSignalingState signaling_state() const { return signaling_; }

  // --- candidates and ICE ---
  // A remote candidate from signaling; the empty text marks the end and adds nothing.
  Result<void> add_ice_candidate(const ice::RTCIceCandidateInit& init, Instant now);
  // A local candidate the driver gathered; the empty text marks the end of gathering.
  Result<void> add_local_candidate(const ice::RTCIceCandidateInit& init, Instant now);
  // The next offer restarts ICE.
  void restart_ice(Instant now) {
    note_now(now);
    ice_restart_requested_ = true;
  }
  // Note a TCP stream the driver opened towards a remote passive candidate.
  void note_tcp_stream(const SocketAddress& local, const SocketAddress& peer, Instant now);

  // --- configuration ---
  const RTCConfiguration& get_configuration() const { return settings_.configuration; }
  Result<void> set_configuration(RTCConfiguration configuration, Instant now);

  // --- data channels ---
  Result<ChannelId> create_data_channel(std::string label,
                                        const std::optional<DataChannelInit>& init, Instant now);
  // nullptr once the channel is gone.
  const ChannelInfo* data_channel(ChannelId id) const { return data_.find(id); }
  std::vector<ChannelId> data_channel_ids() const { return data_.ids(); }
  Result<void> send(ChannelId id, std::span<const uint8_t> data, Instant now);
  Result<void> send_text(ChannelId id, std::string_view text, Instant now);
  Result<void> set_buffered_amount_low_threshold(ChannelId id, uint32_t value, Instant now);
  Result<void> set_buffered_amount_high_threshold(ChannelId id, uint32_t value, Instant now);
  Result<void> close_data_channel(ChannelId id, Instant now);

  // --- media ---
  // Every call that changes a transceiver carries `now`. Checks: a sender passes while its
  // transceiver's direction sends and a track is attached, a receiver while the direction
  // receives; else "RTPSender not existed" or "RTPReceiver not existed", and an index beyond
  // the list "RTPTransceiver not existed".
  // Without init: recvonly. Sending directions need send encodings (a track is made up).
  Result<size_t> add_transceiver_from_kind(RtpCodecKind kind,
                                           const std::optional<RTCRtpTransceiverInit>& init,
                                           Instant now);
  // sendrecv (default) or sendonly; never reuses a transceiver.
  Result<size_t> add_transceiver_from_track(TrackLocalInfo track,
                                            const std::optional<RTCRtpTransceiverInit>& init,
                                            Instant now);
  // Reuses the first transceiver of the kind that is not stopped and has no sender, else
  // adds one; the sender id (transceiver index).
  Result<size_t> add_track(TrackLocalInfo track, Instant now);
  Result<void> remove_track(size_t sender, Instant now);
  Result<void> replace_track(size_t sender, TrackLocalInfo track, Instant now);
  Result<void> set_codec_preferences(size_t transceiver, std::vector<RTCRtpCodecParameters> c,
                                     Instant now);
  Result<void> set_direction(size_t transceiver, RTCRtpTransceiverDirection direction, Instant now);
  // Stops for good: inactive both ways, the sender kept; no negotiation is asked for.
  Result<void> stop_transceiver(size_t transceiver, Instant now);
  Result<RTCRtpSendParameters> get_parameters(size_t sender) const;
  Result<void> set_parameters(size_t sender, const RTCRtpSendParameters& parameters, Instant now);
  // An empty list leaves the track's own stream id.
  Result<void> set_streams(size_t sender, std::vector<std::string> streams, Instant now);
  Result<RTCRtpReceiveParameters> get_receive_parameters(size_t receiver) const;
  Result<std::optional<media::RTCRtpCapabilities>> get_capabilities(size_t transceiver,
                                                                    RtpCodecKind kind,
                                                                    bool sender) const;
  Result<std::vector<RTCRtpContributingSource>> get_contributing_sources(size_t receiver) const;
  Result<std::vector<RTCRtpSynchronizationSource>> get_synchronization_sources(
      size_t receiver) const;
  Result<void> sender_check(size_t sender) const;
  Result<void> receiver_check(size_t receiver) const;
  // The description of the remote track a receiver carries, as its track event named it.
  Result<TrackDescription> remote_track(size_t receiver) const;
  const std::vector<RTCRtpTransceiver>& get_transceivers() const { return media_.transceivers(); }
  // One RTP packet of a local track: SSRC and payload type are the sender's; it goes through
  // the interceptors and SRTP to the selected pair.
  Result<void> write_rtp(size_t sender, rtp::Packet packet, Instant now);
  Result<void> write_rtcp(std::vector<rtcp::Packet> packets, Instant now);
  // Received media, apart from the data-channel messages.
  std::vector<MediaItem> take_media();

  // --- state and transports ---
  RTCPeerConnectionState connection_state() const { return state_; }
  ice::RTCIceConnectionState ice_connection_state() const { return ice_.connection_state(); }
  ice::RTCIceGatheringState ice_gathering_state() const { return ice_.gathering_state(); }
  const ice::IceAgent& ice_transport() const { return ice_; }
  const dtls::DtlsTransport* dtls_transport() const { return data_.dtls(); }
  const sctp::SctpAssociation* sctp_transport() const { return data_.sctp(); }
  const dtls::Certificate& certificate() const { return certificate_; }
  StatsReport get_stats(Instant now) const;
  // Only what concerns the selected sender or receiver, with the transport under it.
  StatsReport get_stats(Instant now, const StatsSelector& selector) const;

  // handles.cpp: what the transport handles above the core read.
  TransportIds transport_ids() const { return transport_ids_; }
  // Started once a local and a remote description with data sections are both applied.
  bool sctp_started() const { return data_.sctp() != nullptr; }
  RTCSctpTransportState sctp_state() const;
  // The smaller of the remote and the local limit, once SCTP has started.
  std::optional<uint32_t> sctp_max_message_size() const;
  // While the association is connected: the smaller of its stream counts.
  std::optional<uint16_t> sctp_max_channels() const;
  dtls::DtlsState dtls_state() const;
  std::vector<std::vector<uint8_t>> dtls_remote_certificates() const;
  // The mid that candidates name, as the candidate events carry it: the first media section's
  // (index 0, the section every other one is bundled on), so that mid and index agree.
  std::string candidate_mid() const;

  // Closes data channels and SCTP, DTLS, then ICE; the state becomes closed.
  Result<void> close(Instant now);
  bool is_closed() const { return closed_; }

 private:
  RTCPeerConnection(PeerConnectionSettings settings, dtls::Certificate certificate);

  // jsep.cpp
  sdp::SessionDescription build_offer();
  Result<sdp::SessionDescription> build_answer(const sdp::SessionDescription& remote);
  void add_common_attributes(sdp::MediaDescription& m, sdp::Setup setup) const;
  sdp::MediaDescription data_media(const std::string& mid, sdp::Setup setup) const;
  Result<RTCSignalingState> next_signaling_state(bool local, RTCSdpType type) const;
  void set_signaling(RTCSignalingState state);
  void store_description(bool local, RTCSessionDescription desc);
  std::optional<RTCSessionDescription> render(const std::optional<RTCSessionDescription>& d) const;

  // media.cpp: the media core's side of the connection
  template <class R>
  R drained(R result);
  void drain_media();
  void raise_negotiation_needed();
  void add_media_section(sdp::SessionDescription& sd, RTCRtpTransceiver& t, sdp::Setup setup,
                         const sdp::MediaDescription* remote);
  void apply_remote_media(const sdp::SessionDescription& sd, RTCSdpType type);
  void apply_local_media(const sdp::SessionDescription& sd, RTCSdpType type);
  RTCRtpTransceiver* transceiver_by_mid(const std::string& mid);
  std::string next_mid() const;
  void start_srtp();
  void handle_media_packet(const TaggedPacket& packet);

  // transport.cpp
  void start_transports(Instant now);
  void pump(Instant now);
  void drain_ice(Instant now);
  void drain_data(Instant now);
  void update_state();
  // Moves the latest `now` forward; every call that carries one passes through here.
  void note_now(Instant now) { last_now_ = std::max(last_now_, now); }
  void check_drained() const;
  std::optional<TransportContext> data_transport() const;

  PeerConnectionSettings settings_;
  dtls::Certificate certificate_;
  ice::IceAgent ice_;
  datachannel::DataTransport data_;  // DTLS, SCTP and the data channels

  RTCSignalingState signaling_ = RTCSignalingState::kStable;
  RTCPeerConnectionState state_ = RTCPeerConnectionState::kNew;
  bool closed_ = false;
  bool ice_restart_requested_ = false;
  bool negotiation_needed_ = false;
  std::optional<bool> remote_trickle_;

  std::optional<RTCSessionDescription> current_local_, pending_local_;
  std::optional<RTCSessionDescription> current_remote_, pending_remote_;
  std::string last_offer_, last_answer_;
  uint64_t session_id_ = 0;
  uint64_t session_version_ = 0;
  std::optional<std::string> data_mid_;

  std::optional<dtls::DtlsRole> dtls_role_;
  std::optional<TransportContext> inbound_transport_;  // last accepted DTLS sender
  uint16_t remote_sctp_port_ = 5000;

  peer::MediaCore media_;

  Instant last_now_{};
  TransportIds transport_ids_ = TransportIds::make();
  std::deque<TaggedPacket> ice_out_, data_out_;
  std::deque<CoreEvent> events_;
  uint64_t refused_packets_ = 0;
};

}  // namespace rtc
