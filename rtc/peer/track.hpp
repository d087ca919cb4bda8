#pragma once
// The connection's record of one media track, local or remote: ids, label, kind, codings and
// the standard track attributes. Handles above the core copy it whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/media/media_engine.hpp"

namespace rtc {

// One coding of a track: an optional RID, an optional SSRC and its codec, which counts as
// set when its mime type is not empty.
struct TrackCoding {
  std::string rid;
  std::optional<uint32_t> ssrc;
  media::RTCRtpCodecCapability codec;
  bool codec_set() const { return !codec.mime_type.empty(); }
  bool operator==(const TrackCoding&) const = default;
};

// One constraint set (W3C Media Capture); absent members constrain nothing.
struct MediaTrackConstraintSet {
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<double> frame_rate;
  bool operator==(const MediaTrackConstraintSet&) const = default;
};

struct MediaTrackConstraints {
  MediaTrackConstraintSet basic;
  std::vector<MediaTrackConstraintSet> advanced;
  bool operator==(const MediaTrackConstraints&) const = default;
};

struct MediaTrackCapabilities {
  std::optional<uint32_t> max_width;
  std::optional<uint32_t> max_height;
  std::optional<double> max_frame_rate;
  bool operator==(const MediaTrackCapabilities&) const = default;
};

struct MediaTrackSettings {
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<double> frame_rate;
  bool operator==(const MediaTrackSettings&) const = default;
};

enum class MediaStreamTrackState : uint8_t { kLive, kEnded };

// The track description.
struct TrackLocalInfo {
  TrackLocalInfo() = default;
  TrackLocalInfo(std::string id_, std::string stream_id_, media::RtpCodecKind kind_,
                 std::string label_ = {}, std::vector<TrackCoding> codings_ = {})
      : id(std::move(id_)),
        stream_id(std::move(stream_id_)),
        kind(kind_),
        label(std::move(label_)),
        codings(std::move(codings_)) {}

  std::string id;
  std::string stream_id;
  media::RtpCodecKind kind = media::RtpCodecKind::kVideo;
  std::string label;
  std::vector<TrackCoding> codings;
  MediaTrackConstraints constraints;
  MediaTrackCapabilities capabilities;
  MediaTrackSettings settings;
  bool muted = false;
  bool enabled = true;
  MediaStreamTrackState ready_state = MediaStreamTrackState::kLive;
  bool operator==(const TrackLocalInfo&) const = default;
};

using TrackDescription = TrackLocalInfo;

}  // namespace rtc
