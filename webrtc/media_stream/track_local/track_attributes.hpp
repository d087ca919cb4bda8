#pragma once
// The attributes of a media track, local or remote, over the connection's record of the track
// (ids, label, kind, codings, the standard track attributes) behind a lock of the track's own.
// Each operation takes that lock once, never another, and never the connection lock.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/peer/track.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

using rtc::TrackDescription;
using TrackDescriptionCell = primitives::Mutex<TrackDescription>;

class TrackAttributes {
 public:
  explicit TrackAttributes(TrackDescription description)
      : description_(std::make_shared<TrackDescriptionCell>(std::move(description))) {}
  TrackAttributes(const TrackAttributes&) = delete;
  TrackAttributes& operator=(const TrackAttributes&) = delete;
  virtual ~TrackAttributes() = default;

  Task<std::string> stream_id();
  Task<std::string> id();
  Task<std::string> label();
  Task<rtc::media::RtpCodecKind> kind();
  // The RID of the first coding with that SSRC and a non-empty RID.
  Task<std::optional<std::string>> rid(uint32_t ssrc);
  // The codec of the first coding with that SSRC and a set codec.
  Task<std::optional<rtc::media::RTCRtpCodecCapability>> codec(uint32_t ssrc);
  // The SSRCs of the codings that have one, in coding order.
  Task<std::vector<uint32_t>> ssrcs();
  Task<bool> enabled();
  Task<void> set_enabled(bool enabled);
  Task<bool> muted();
  Task<void> set_muted(bool muted);
  Task<rtc::MediaStreamTrackState> ready_state();
  // Ends the track; writing is governed by the binding alone.
  Task<void> stop();
  Task<rtc::MediaTrackCapabilities> capabilities();
  Task<rtc::MediaTrackConstraints> constraints();
  Task<rtc::MediaTrackSettings> settings();
  // Nothing, or anything once the track has ended, changes nothing.
  Task<void> apply_constraints(std::optional<rtc::MediaTrackConstraints> constraints);
  Task<std::vector<rtc::TrackCoding>> codings();
  Task<void> add_coding(rtc::TrackCoding coding);
  // A copy of the whole description.
  Task<TrackDescription> record();

 protected:
  const std::shared_ptr<TrackDescriptionCell>& description_cell() const { return description_; }

 private:
  std::shared_ptr<TrackDescriptionCell> description_;
};

}  // namespace webrtc
