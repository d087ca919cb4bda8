/*
 * Reads and changes a track's shared description from coroutines that first wait for its lock. The
 * guard lives until the coroutine ends, so a result is copied out while the lock is still held and
 * no caller keeps a reference into the description. Two calls in a row may see different states,
 * because another holder of the same cell can change it in between.
 */
#include "webrtc/media_stream/track_local/track_attributes.hpp"

namespace webrtc {

Task<std::string> TrackAttributes::stream_id() {
  auto d = co_await description_->lock();
  co_return d->stream_id;
}

Task<std::string> TrackAttributes::id() {
  auto d = co_await description_->lock();
  co_return d->id;
}

Task<std::string> TrackAttributes::label() {
  auto d = co_await description_->lock();
  co_return d->label;
}

Task<rtc::media::RtpCodecKind> TrackAttributes::kind() {
  auto d = co_await description_->lock();
  co_return d->kind;
}

Task<std::optional<std::string>> TrackAttributes::rid(uint32_t ssrc) {
  auto d = co_await description_->lock();
  for (const auto& c : d->codings)
    if (c.ssrc == ssrc && !c.rid.empty()) co_return c.rid;
  co_return std::nullopt;
}

// A matching SSRC without a codec does not end the search. With codings (2222, RID "lo", no codec)
// and (2222, no RID, VP8), this passes over the first and returns VP8, while rid() returns "lo"
// from the first.
Task<std::optional<rtc::media::RTCRtpCodecCapability>> TrackAttributes::codec(uint32_t ssrc) {
  auto d = co_await description_->lock();
  for (const auto& c : d->codings)
    if (c.ssrc == ssrc && c.codec_set()) co_return c.codec;
  co_return std::nullopt;
}

Task<std::vector<uint32_t>> TrackAttributes::ssrcs() {
  auto d = co_await description_->lock();
  std::vector<uint32_t> out;
  for (const auto& c : d->codings)
    if (c.ssrc) out.push_back(*c.ssrc);
  co_return out;
}

Task<bool> TrackAttributes::enabled() {
  auto d = co_await description_->lock();
  co_return d->enabled;
}

Task<void> TrackAttributes::set_enabled(bool enabled) {
  auto d = co_await description_->lock();
  d->enabled = enabled;
}

Task<bool> TrackAttributes::muted() {
  auto d = co_await description_->lock();
  co_return d->muted;
}

Task<void> TrackAttributes::set_muted(bool muted) {
  auto d = co_await description_->lock();
  d->muted = muted;
}

Task<rtc::MediaStreamTrackState> TrackAttributes::ready_state() {
  auto d = co_await description_->lock();
  co_return d->ready_state;
}

Task<void> TrackAttributes::stop() {
  auto d = co_await description_->lock();
  d->ready_state = rtc::MediaStreamTrackState::kEnded;
}

Task<rtc::MediaTrackCapabilities> TrackAttributes::capabilities() {
  auto d = co_await description_->lock();
  co_return d->capabilities;
}

Task<rtc::MediaTrackConstraints> TrackAttributes::constraints() {
  auto d = co_await description_->lock();
  co_return d->constraints;
}

Task<rtc::MediaTrackSettings> TrackAttributes::settings() {
  auto d = co_await description_->lock();
  co_return d->settings;
}

Task<void> TrackAttributes::apply_constraints(
    std::optional<rtc::MediaTrackConstraints> constraints) {
  auto d = co_await description_->lock();
  // The state is tested and the constraints replaced under one lock, so stop() cannot fall between
  // the two. The new value replaces the old one whole; nothing is merged.
  if (constraints && d->ready_state != rtc::MediaStreamTrackState::kEnded)
    d->constraints = std::move(*constraints);
}

Task<std::vector<rtc::TrackCoding>> TrackAttributes::codings() {
  auto d = co_await description_->lock();
  co_return d->codings;
}

// Appends without looking for duplicates. Order matters: rid() and codec() return the first match,
// so a later coding cannot override an earlier one.
Task<void> TrackAttributes::add_coding(rtc::TrackCoding coding) {
  auto d = co_await description_->lock();
  d->codings.push_back(std::move(coding));
}

// Use this when several fields must agree with each other, as they are all copied under a single
// lock.
Task<TrackDescription> TrackAttributes::record() {
  auto d = co_await description_->lock();
  co_return *d;
}

}  // namespace webrtc
