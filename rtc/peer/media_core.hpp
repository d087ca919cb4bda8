#pragma once
// The media half of a connection as a sans-IO core of its own: transceivers and their SDP
// sections, the interceptor chain, SRTP keyed from DTLS, and received media routed by SSRC.
// The connection core owns one, feeds it what RFC 7983 sorts to SRTP, and drains its outputs
// (protected datagrams, events, a request for negotiation) after every call.
//
// Outputs go to the transport the caller names on each call; without one they are dropped,
// as nothing could carry them.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"
#include "rtc/dtls/dtls_transport.hpp"
#include "rtc/interceptor/chain.hpp"
#include "rtc/media/media_engine.hpp"
#include "rtc/peer/description.hpp"
#include "rtc/peer/events.hpp"
#include "rtc/peer/stats.hpp"
#include "rtc/peer/transceiver.hpp"
#include "rtc/sdp/sdp.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace rtc::peer {

// Same codec: mime type and clock rate, and for H.264 packetization mode and profile.
bool same_codec(const media::RTCRtpCodecCapability& a, const media::RTCRtpCodecCapability& b);
// The stream id a sender announces: its first own one, else its track's.
inline const std::string& sender_stream(const RTCRtpSender& s) {
  return s.stream_ids.empty() ? s.track->stream_id : s.stream_ids.front();
}

// Received datagrams the media core did not pass on, by cause.
struct MediaDrops {
  uint64_t refused = 0;         // before SRTP was keyed, or too short to be RTP or RTCP
  uint64_t authentication = 0;  // SRTP or SRTCP authentication failed
  uint64_t replay = 0;          // replayed, or older than the replay window
  uint64_t malformed = 0;       // opened, but no valid RTP or RTCP inside
};

class MediaCore {
 public:
  using InterceptorFactory = std::function<std::unique_ptr<interceptor::Chain>()>;
  // Adds the section's transport attributes (ICE, fingerprint, setup) where they belong.
  using CommonAttributes = std::function<void(sdp::MediaDescription&)>;

  MediaCore(media::MediaEngine engine, InterceptorFactory interceptors, std::string cname);

  // --- transceivers (W3C semantics; a sender or receiver is its transceiver's index) ---
  // media_transceivers.cpp. A sender check passes while the transceiver's direction sends
  // and it has a sender; a receiver check while its direction receives.
  Result<size_t> add_transceiver_from_kind(RtpCodecKind kind,
                                           const std::optional<RTCRtpTransceiverInit>& init);
  Result<size_t> add_transceiver_from_track(TrackLocalInfo track,
                                            const std::optional<RTCRtpTransceiverInit>& init);
  Result<size_t> add_track(TrackLocalInfo track);
  Result<void> remove_track(size_t sender);
  Result<void> replace_track(size_t sender, TrackLocalInfo track);
  Result<void> set_codec_preferences(size_t transceiver, std::vector<RTCRtpCodecParameters> c);
  Result<void> set_direction(size_t transceiver, RTCRtpTransceiverDirection direction);
  Result<void> stop_transceiver(size_t transceiver);
  Result<RTCRtpSendParameters> get_parameters(size_t sender) const;
  Result<void> set_parameters(size_t sender, const RTCRtpSendParameters& parameters);
  Result<void> set_streams(size_t sender, std::vector<std::string> streams);
  Result<RTCRtpReceiveParameters> get_receive_parameters(size_t receiver) const;
  // Nothing for the unspecified kind.
  Result<std::optional<media::RTCRtpCapabilities>> get_capabilities(size_t transceiver,
                                                                    RtpCodecKind kind,
                                                                    bool sender) const;
  Result<std::vector<RTCRtpContributingSource>> contributing_sources(size_t receiver) const;
  Result<std::vector<RTCRtpSynchronizationSource>> synchronization_sources(size_t receiver) const;
  Result<const RTCRtpTransceiver*> sender_check(size_t index) const;
  Result<const RTCRtpTransceiver*> receiver_check(size_t index) const;
  const std::vector<RTCRtpTransceiver>& transceivers() const { return transceivers_; }
  // For offer and answer, which assign mids.
  std::vector<RTCRtpTransceiver>& transceivers() { return transceivers_; }
  RTCRtpTransceiver* transceiver_by_mid(const std::string& mid);

  // --- descriptions ---
  // One audio or video section of an offer (remote == nullptr) or of an answer to `remote`.
  void add_media_section(sdp::SessionDescription& sd, RTCRtpTransceiver& t,
                         const CommonAttributes& common, const sdp::MediaDescription* remote);
  void apply_remote_media(const sdp::SessionDescription& sd, RTCSdpType type);
  void apply_local_media(const sdp::SessionDescription& sd, RTCSdpType type);

  // --- SRTP and the chain ---
  // Whether keys are wanted: not keyed yet, and some transceiver negotiated a direction.
  bool wants_keys() const;
  // Keys both directions from the DTLS exporter and builds the interceptor chain.
  void start(const std::optional<dtls::SrtpKeyingMaterial>& keys);
  bool started() const { return srtp_local_ != nullptr; }

  // --- sans-IO ---
  // One local RTP packet; SSRC and payload type become the sender's.
  Result<void> write_rtp(size_t sender, rtp::Packet packet, Instant now,
                         const std::optional<TransportContext>& transport);
  Result<void> write_rtcp(std::vector<rtcp::Packet> packets, Instant now,
                          const std::optional<TransportContext>& transport);
  // One datagram that RFC 7983 sorts to SRTP or SRTCP, from a validated sender.
  void handle_receive(const TaggedPacket& packet, const std::optional<TransportContext>& transport);
  void handle_timeout(Instant now, const std::optional<TransportContext>& transport);
  std::optional<Instant> poll_timeout() const;
  std::optional<TaggedPacket> poll_transmit();
  // Track events, in the order they happened.
  std::optional<CoreEvent> poll_event();
  // Whether a call since the last one changed what must be negotiated.
  bool take_negotiation_request();
  std::vector<MediaItem> take_media();
  void close();

  MediaDrops drops() const;
  // The outbound and inbound RTP entries, by transceiver.
  void append_stats(StatsReport& report, double timestamp) const;

 private:
  Result<RTCRtpSender> new_sender(const TrackLocalInfo& track,
                                  std::vector<RTCRtpEncodingParameters> encodings,
                                  std::vector<std::string> streams) const;
  size_t new_transceiver(RtpCodecKind kind, RTCRtpTransceiverDirection direction,
                         std::optional<RTCRtpSender> sender);
  std::vector<RTCRtpCodecParameters> sender_codecs(const RTCRtpTransceiver& t) const;
  void withdraw_streams(RTCRtpTransceiver& t, bool sender, bool receiver);
  void note_sources(RTCRtpReceiver& r, Instant now, const rtp::Header& header);
  // The stream as the interceptors see it, with the header extension ids that were agreed.
  interceptor::StreamInfo stream_of(const RTCRtpTransceiver& t, rtp::Ssrc ssrc) const;
  void flush(const std::optional<TransportContext>& transport);
  void send(Instant now, interceptor::Message message,
            const std::optional<TransportContext>& transport);
  void route(Instant now, interceptor::Message message);
  void route_rtp(Instant now, rtp::Packet packet);
  void route_rtcp(std::vector<rtcp::Packet> packets);

  media::MediaEngine engine_;
  InterceptorFactory interceptors_;
  std::string cname_;
  bool closed_ = false;
  bool negotiation_requested_ = false;

  std::vector<RTCRtpTransceiver> transceivers_;
  std::unique_ptr<interceptor::Chain> chain_;
  std::unique_ptr<srtp::Context> srtp_local_, srtp_remote_;

  std::deque<TaggedPacket> out_;
  std::deque<CoreEvent> events_;
  std::deque<MediaItem> media_in_;
  MediaDrops drops_;  // those the SRTP context does not count itself
};

}  // namespace rtc::peer
