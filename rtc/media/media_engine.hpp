#pragma once
// The media set-up of a connection: which codecs it offers and accepts, with their RTCP
// feedback, and which RTP header extensions, each by media kind. The transceivers, the SDP
// and the interceptors read their codec and extension choices from here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/interceptor/interceptor.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::media {

// Media kind, one byte as the transceiver state keeps it.
enum class RtpCodecKind : uint8_t { kUnspecified = 0, kAudio = 1, kVideo = 2 };

// Transceiver direction, one byte as the transceiver state keeps it.
enum class RTCRtpTransceiverDirection : uint8_t {
  kUnspecified = 0,
  kSendrecv = 1,
  kSendonly = 2,
  kRecvonly = 3,
  kInactive = 4,
};
// "sendrecv", "sendonly", "recvonly", "inactive", or "Unspecified".
const char* to_string(RTCRtpTransceiverDirection d);
bool has_send(RTCRtpTransceiverDirection d);
bool has_receive(RTCRtpTransceiverDirection d);

using interceptor::RtcpFeedback;

struct RTCRtpCodecCapability {
  std::string mime_type;  // "video/H264"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
  bool operator==(const RTCRtpCodecCapability&) const = default;
};

struct RTCRtpCodecParameters {
  RTCRtpCodecCapability capability;
  rtp::PayloadType payload_type{};
  std::string stats_id;
  bool operator==(const RTCRtpCodecParameters&) const = default;
};

struct RTCRtpHeaderExtensionCapability {
  std::string uri;
  bool operator==(const RTCRtpHeaderExtensionCapability&) const = default;
};

struct RTCRtpHeaderExtensionParameters {
  std::string uri;
  uint8_t id = 0;
  bool operator==(const RTCRtpHeaderExtensionParameters&) const = default;
};

struct RTCRtpCapabilities {
  std::vector<RTCRtpCodecCapability> codecs;
  std::vector<RTCRtpHeaderExtensionCapability> header_extensions;
  bool operator==(const RTCRtpCapabilities&) const = default;
};

class MediaEngine {
 public:
  // Adds a codec of a kind. A payload type already registered for that kind is replaced.
  Result<void> register_codec(RTCRtpCodecParameters codec, RtpCodecKind kind);

  // Adds a header extension for a kind, in the directions given (sendonly, recvonly, or
  // both when absent). Each URI gets one id from 1 to 14 for all kinds, in order of
  // registration, so it fits the one-byte form (RFC 8285).
  Result<void> register_header_extension(RTCRtpHeaderExtensionCapability extension,
                                         RtpCodecKind kind,
                                         std::optional<RTCRtpTransceiverDirection> direction = {});

  const std::vector<RTCRtpCodecParameters>& codecs(RtpCodecKind kind) const;
  // The extensions of a kind usable in a direction (sendrecv: both ways).
  std::vector<RTCRtpHeaderExtensionParameters> header_extensions(
      RtpCodecKind kind, RTCRtpTransceiverDirection direction) const;
  RTCRtpCapabilities get_capabilities(RtpCodecKind kind) const;

  // The codec of a kind with this payload type.
  std::optional<RTCRtpCodecParameters> codec_by_payload_type(RtpCodecKind kind,
                                                             rtp::PayloadType pt) const;

  // What the interceptors are told of a local or remote stream that uses `codec`.
  interceptor::StreamInfo stream_info(rtp::Ssrc ssrc, const RTCRtpCodecParameters& codec,
                                      RtpCodecKind kind,
                                      RTCRtpTransceiverDirection direction) const;

 private:
  struct Extension {
    std::string uri;
    uint8_t id = 0;
    bool audio_send = false, audio_recv = false, video_send = false, video_recv = false;
  };
  std::vector<RTCRtpCodecParameters> audio_codecs_;
  std::vector<RTCRtpCodecParameters> video_codecs_;
  std::vector<Extension> extensions_;
};

}  // namespace rtc::media
