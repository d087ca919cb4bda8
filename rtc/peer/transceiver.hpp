#pragma once
// Transceivers, senders and receivers of a connection (W3C semantics). The driver names a
// sender or receiver by its transceiver's index in the connection's list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/interceptor/interceptor.hpp"
#include "rtc/media/media_engine.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc {

using media::RTCRtpCodecParameters;
using media::RTCRtpTransceiverDirection;
using media::RtpCodecKind;

// A local track as the connection sees it.
struct TrackLocalInfo {
  std::string id;
  std::string stream_id;
  RtpCodecKind kind = RtpCodecKind::kVideo;
};

struct RTCRtpEncodingParameters {
  std::string rid;
  std::optional<uint32_t> ssrc;
  std::optional<double> scale_resolution_down_by;
  bool operator==(const RTCRtpEncodingParameters&) const = default;
};

struct RTCRtpSendParameters {
  std::vector<RTCRtpEncodingParameters> encodings;
  std::vector<RTCRtpCodecParameters> codecs;
  std::vector<media::RTCRtpHeaderExtensionParameters> header_extensions;
};

struct RTCRtpSender {
  std::optional<TrackLocalInfo> track;
  rtp::Ssrc ssrc{};  // of the first encoding
  std::vector<RTCRtpEncodingParameters> encodings;
  bool ever_sent = false;  // a track was attached and negotiated once (add_track reuse rule)
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
};

struct RTCRtpReceiver {
  std::optional<rtp::Ssrc> ssrc;  // from the remote section's a=ssrc, or the first packet
  std::string track_id;
  std::string stream_id;
  bool announced = false;  // the track event went out
  uint64_t packets_received = 0;
  uint64_t bytes_received = 0;
};

struct RTCRtpTransceiverInit {
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::kSendrecv;
  std::vector<RTCRtpEncodingParameters> send_encodings;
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
  bool stopped = false;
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
