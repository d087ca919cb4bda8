/*
 * Keeps one codec list per media kind and a single extension list shared by both kinds, with send
 * and receive flags for each. Registration checks its input before it changes a list, so a failed
 * call leaves the engine as it was. The lookups build on each other: capabilities and payload type
 * searches go through codecs(), and stream_info() takes its extensions from header_extensions().
 * What is registered later shows up in later lookups, but not in results already copied out.
 */
#include "rtc/media/media_engine.hpp"

#include <algorithm>

namespace rtc::media {
namespace {

// codecs() returns a reference, so the empty answer for an unspecified kind needs an object that
// outlives the call.
const std::vector<RTCRtpCodecParameters> kNoCodecs;

}  // namespace

const char* to_string(RTCRtpTransceiverDirection d) {
  switch (d) {
    case RTCRtpTransceiverDirection::kSendrecv:
      return "sendrecv";
    case RTCRtpTransceiverDirection::kSendonly:
      return "sendonly";
    case RTCRtpTransceiverDirection::kRecvonly:
      return "recvonly";
    case RTCRtpTransceiverDirection::kInactive:
      return "inactive";
    default:
      return "Unspecified";
  }
}

bool has_send(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::kSendrecv || d == RTCRtpTransceiverDirection::kSendonly;
}
bool has_receive(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::kSendrecv || d == RTCRtpTransceiverDirection::kRecvonly;
}

Result<void> MediaEngine::register_codec(RTCRtpCodecParameters codec, RtpCodecKind kind) {
  // Stays null for kUnspecified, which the next check turns into an error.
  std::vector<RTCRtpCodecParameters>* list = kind == RtpCodecKind::kAudio   ? &audio_codecs_
                                             : kind == RtpCodecKind::kVideo ? &video_codecs_
                                                                            : nullptr;
  if (!list) return fail(ErrorKind::kInvalidParameter, "codec kind must be audio or video");
  if (codec.capability.mime_type.empty() || codec.capability.clock_rate == 0)
    return fail(ErrorKind::kInvalidParameter, "codec needs a MIME type and a clock rate");
  // The RTP header has 7 bits for the payload type.
  if (codec.payload_type.value() > 127)
    return fail(ErrorKind::kInvalidParameter, "payload type must be below 128");
  for (auto& c : *list) {
    if (c.payload_type == codec.payload_type) {
      // Overwriting in place keeps the codec's position in the list, and with it the order
      // codecs() and get_capabilities() report.
      c = std::move(codec);
      return {};
    }
  }
  list->push_back(std::move(codec));
  return {};
}

Result<void> MediaEngine::register_header_extension(
    RTCRtpHeaderExtensionCapability extension, RtpCodecKind kind,
    std::optional<RTCRtpTransceiverDirection> direction) {
  if (kind != RtpCodecKind::kAudio && kind != RtpCodecKind::kVideo)
    return fail(ErrorKind::kInvalidParameter, "header extension kind must be audio or video");
  if (extension.uri.empty())
    return fail(ErrorKind::kInvalidParameter, "header extension URI is empty");
  // Without a direction both flags stay set. Naming kSendrecv is refused below like kInactive;
  // leaving the direction out is the way to ask for both.
  bool send = true, recv = true;
  if (direction) {
    if (*direction == RTCRtpTransceiverDirection::kSendonly) {
      recv = false;
    } else if (*direction == RTCRtpTransceiverDirection::kRecvonly) {
      send = false;
    } else {
      return fail(ErrorKind::kInvalidParameter,
                  "a header extension is registered sendonly, recvonly or both, not " +
                      std::string(to_string(*direction)));
    }
  }
  // The search ignores the kind, so a URI registered for audio and then for video keeps one entry
  // and one id.
  auto it = std::find_if(extensions_.begin(), extensions_.end(),
                         [&](const Extension& e) { return e.uri == extension.uri; });
  if (it == extensions_.end()) {
    // Checked only for a new URI: with all 14 ids taken, a known one can still gain a kind or
    // direction.
    if (extensions_.size() >= 14)
      return fail(ErrorKind::kInvalidParameter,
                  "no free header extension id: 14 extensions are registered");
    // Ids follow the list length: the first entry gets 1, the fourteenth 14. They stay unique
    // because entries are never removed; removing one would let a later registration reuse an id
    // in use.
    extensions_.push_back({extension.uri, static_cast<uint8_t>(extensions_.size() + 1)});
    // push_back may move the entries, so the iterator is taken anew.
    it = extensions_.end() - 1;
  }
  if (kind == RtpCodecKind::kAudio) {
    // Flags are only ever added: sendonly followed by recvonly leaves both set, and no later call
    // clears one.
    it->audio_send |= send;
    it->audio_recv |= recv;
  } else {
    it->video_send |= send;
    it->video_recv |= recv;
  }
  return {};
}

// The reference follows later registrations, but a reference to a single element may dangle once
// register_codec appends.
const std::vector<RTCRtpCodecParameters>& MediaEngine::codecs(RtpCodecKind kind) const {
  return kind == RtpCodecKind::kAudio   ? audio_codecs_
         : kind == RtpCodecKind::kVideo ? video_codecs_
                                        : kNoCodecs;
}

std::vector<RTCRtpHeaderExtensionParameters> MediaEngine::header_extensions(
    RtpCodecKind kind, RTCRtpTransceiverDirection direction) const {
  std::vector<RTCRtpHeaderExtensionParameters> out;
  for (const auto& e : extensions_) {
    bool s = kind == RtpCodecKind::kAudio ? e.audio_send : e.video_send;
    bool r = kind == RtpCodecKind::kAudio ? e.audio_recv : e.video_recv;
    bool ok = false;
    switch (direction) {
      case RTCRtpTransceiverDirection::kSendrecv:
        // Both flags are needed here, so a sendonly extension is left out of a sendrecv stream.
        ok = s && r;
        break;
      case RTCRtpTransceiverDirection::kSendonly:
        ok = s;
        break;
      case RTCRtpTransceiverDirection::kRecvonly:
        ok = r;
        break;
      // kInactive and kUnspecified yield no extensions.
      default:
        ok = false;
    }
    if (ok) out.push_back({e.uri, e.id});
  }
  return out;
}

RTCRtpCapabilities MediaEngine::get_capabilities(RtpCodecKind kind) const {
  RTCRtpCapabilities caps;
  for (const auto& c : codecs(kind)) caps.codecs.push_back(c.capability);
  for (const auto& e : extensions_) {
    // One direction is enough here, unlike the kSendrecv case of header_extensions().
    bool any = kind == RtpCodecKind::kAudio   ? (e.audio_send || e.audio_recv)
               : kind == RtpCodecKind::kVideo ? (e.video_send || e.video_recv)
                                              : false;
    if (any) caps.header_extensions.push_back({e.uri});
  }
  return caps;
}

std::optional<RTCRtpCodecParameters> MediaEngine::codec_by_payload_type(RtpCodecKind kind,
                                                                        rtp::PayloadType pt) const {
  for (const auto& c : codecs(kind))
    if (c.payload_type == pt) return c;
  return std::nullopt;
}

// The codec is taken as passed, without checking that it is registered; only the extensions come
// from the engine's own lists.
interceptor::StreamInfo MediaEngine::stream_info(rtp::Ssrc ssrc, const RTCRtpCodecParameters& codec,
                                                 RtpCodecKind kind,
                                                 RTCRtpTransceiverDirection direction) const {
  interceptor::StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = codec.payload_type;
  info.clock_rate = codec.capability.clock_rate;
  info.mime_type = codec.capability.mime_type;
  info.rtcp_feedback = codec.capability.rtcp_feedback;
  for (const auto& e : header_extensions(kind, direction))
    info.header_extensions.push_back({e.uri, e.id});
  return info;
}

}  // namespace rtc::media
