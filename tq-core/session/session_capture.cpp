/*
 * Adapts the platform's capture handle to the session's interface by forwarding each call
 * unchanged. The wrapper adds no lock, cache or error handling, so thread safety and blocking
 * times are those of the handle.
 */
#include "tq-core/session/session_capture.hpp"

namespace tq::core::session {

namespace {

// Sole owner of the platform handle, while the session's tasks share the wrapper. Releasing the
// last reference destroys the handle without a call to stop() from here.
class PlatformCapture final : public SessionCapture {
 public:
  explicit PlatformCapture(std::unique_ptr<platform::CaptureHandle> h) : h_(std::move(h)) {}

  FrameSize frame_size() const override { return h_->frame_size(); }
  void request_keyframe() override { h_->request_keyframe(); }
  void boost() override { h_->boost(); }
  // Rates pass through in bits per second, unlike the running settings of the session, which hold
  // kilobits: 2500 there corresponds to 2500000 here.
  Result<void> set_bitrate(std::uint32_t bps) override { return h_->set_bitrate(bps); }
  platform::ChangeOutcome set_bitrate_in_place(std::uint32_t bps) override {
    return h_->set_bitrate_in_place(bps);
  }
  platform::ChangeOutcome set_bitrate_or_rebuild(std::uint32_t bps) override {
    return h_->set_bitrate_or_rebuild(bps);
  }
  platform::ChangeOutcome set_frame_rate(std::uint32_t fps) override {
    return h_->set_frame_rate(fps);
  }
  bool supports_rate_changes() const override { return h_->supports_rate_changes(); }
  // Both arguments have the same type, so swapping them would still compile; the frame rate comes
  // first.
  platform::ChangeOutcome set_rate(std::uint32_t fps, std::uint32_t bps) override {
    return h_->set_rate(fps, bps);
  }
  std::optional<std::uint32_t> bitrate() const override { return h_->bitrate(); }
  std::optional<std::uint32_t> frame_rate() const override { return h_->frame_rate(); }
  std::optional<std::string> encoder_name() const override { return h_->encoder_name(); }
  std::optional<FrameSize> source_size() const override { return h_->source_size(); }
  bool set_pointer_listener(platform::PointerListener l) override {
    return h_->set_pointer_listener(std::move(l));
  }
  bool attach_still_tiles(std::shared_ptr<platform::StillTilesPlanner> s,
                          std::uint64_t generation) override {
    return h_->attach_still_tiles(std::move(s), generation);
  }
  bool size_changed() const override { return h_->size_changed(); }
  std::optional<platform::DesktopRect> desktop_area() const override { return h_->desktop_area(); }
  bool is_stalled() const override { return h_->is_stalled(); }
  std::optional<std::string> pause_reason() const override { return h_->pause_reason(); }
  std::optional<base::Duration> since_last_image() const override { return h_->since_last_image(); }
  bool wait_stopped(base::Duration limit) const override { return h_->wait_stopped(limit); }
  void stop() override { h_->stop(); }

 private:
  std::unique_ptr<platform::CaptureHandle> h_;
};

}  // namespace

// The handle must not be null, because the forwarding methods dereference it without a test.
// Ownership passes to the returned object.
std::shared_ptr<SessionCapture> session_capture(std::unique_ptr<platform::CaptureHandle> handle) {
  return std::make_shared<PlatformCapture>(std::move(handle));
}

}  // namespace tq::core::session
