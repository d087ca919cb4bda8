#pragma once
// Transceivers, senders and receivers of a connection (W3C semantics). The driver names a
// sender or receiver by its transceiver's index in the connection's list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/interceptor/interceptor.hpp"
#include "rtc/media/media_engine.hpp"
#include "rtc/peer/track.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc {

using media::RTCRtpCodecParameters;
using media::RTCRtpTransceiverDirection;
using media::RtpCodecKind;

struct RTCRtpEncodingParameters {
  std::string rid;
  std::optional<uint32_t> ssrc;
  std::optional<double> scale_resolution_down_by;
  // The codec this encoding asks for; it must be one of the media engine's.
  std::optional<media::RTCRtpCodecCapability> codec;
  bool operator==(const RTCRtpEncodingParameters&) const = default;
};

struct RTCRtcpParameters {
  std::string cname;
  bool reduced_size = true;
  bool operator==(const RTCRtcpParameters&) const = default;
};

// The RTP parameters of a sender or receiver, apart from its encodings.
struct RTCRtpParameters {
  std::vector<media::RTCRtpHeaderExtensionParameters> header_extensions;
  std::vector<RTCRtpCodecParameters> codecs;
  RTCRtcpParameters rtcp;
  bool operator==(const RTCRtpParameters&) const = default;
};

struct RTCRtpSendParameters {
  std::vector<RTCRtpEncodingParameters> encodings;
  std::vector<RTCRtpCodecParameters> codecs;
  std::vector<media::RTCRtpHeaderExtensionParameters> header_extensions;
  RTCRtcpParameters rtcp;
  std::string transaction_id;

  RTCRtpParameters rtp_parameters() const { return {header_extensions, codecs, rtcp}; }
};

using RTCRtpReceiveParameters = RTCRtpParameters;

// A source of received RTP (W3C RTCRtpContributingSource, RTCRtpSynchronizationSource).
struct RTCRtpContributingSource {
  double timestamp = 0;  // seconds of the instant the latest packet from it arrived
  uint32_t source = 0;
  uint32_t rtp_timestamp = 0;
  bool operator==(const RTCRtpContributingSource&) const = default;
};
using RTCRtpSynchronizationSource = RTCRtpContributingSource;

// The transceiver has a sender while `track` is set: remove_track takes it away.
struct RTCRtpSender {
  std::optional<TrackLocalInfo> track;
  rtp::Ssrc ssrc{};  // of the first encoding
  std::vector<RTCRtpEncodingParameters> encodings;
  std::vector<std::string> stream_ids;        // empty: the track's own stream id
  std::vector<RTCRtpCodecParameters> codecs;  // the codec choice of its encodings
  bool ever_sent = false;                     // some RTP went out through it
  bool bound = false;                         // its stream is bound in the interceptors
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
};

struct RTCRtpReceiver {
  std::optional<rtp::Ssrc> ssrc;  // from the remote section's a=ssrc, or the first packet
  std::string track_id;
  std::string stream_id;
  bool announced = false;  // the track event went out
  bool bound = false;      // its stream is bound in the interceptors
  std::vector<RTCRtpContributingSource> contributing_sources;
  std::vector<RTCRtpSynchronizationSource> synchronization_sources;
  uint64_t packets_received = 0;
  uint64_t bytes_received = 0;
};

struct RTCRtpTransceiverInit {
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::kSendrecv;
  std::vector<RTCRtpEncodingParameters> send_encodings;
  std::vector<std::string> streams;
};

struct RTCRtpTransceiver {
  std::optional<std::string> mid;
  RtpCodecKind kind = RtpCodecKind::kVideo;
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::kSendrecv;
  RTCRtpTransceiverDirection current_direction = RTCRtpTransceiverDirection::kUnspecified;
  RTCRtpSender sender;
  RTCRtpReceiver receiver;
  std::vector<RTCRtpCodecParameters> codec_preferences;  // empty: the media engine's
  std::vector<RTCRtpCodecParameters> negotiated;         // the codecs both sides agreed on
  // Set when we answered: the header extensions of the offer we also have, with its ids.
  std::optional<std::vector<media::RTCRtpHeaderExtensionParameters>> negotiated_extensions;
  bool stopped = false;

  // Every transceiver has a receiver; a sender only while a track is attached.
  bool has_sender() const { return sender.track.has_value(); }
};

// Received media for the driver: RTCP for a local track (by sender), or RTP and RTCP for a
// remote track (by receiver), parsed as the interceptors saw it.
struct MediaItem {
  size_t transceiver = 0;
  bool for_sender = false;
  interceptor::Message message;  // one RTP packet or one compound RTCP packet

  const rtp::Packet* rtp() const { return std::get_if<rtp::Packet>(&message); }
  const std::vector<rtcp::Packet>* rtcp() const {
    return std::get_if<std::vector<rtcp::Packet>>(&message);
  }
};

}  // namespace rtc
