#pragma once
// The running capture as a session holds it: the operations of the platform's CaptureHandle
// that the session's tasks call, behind an interface of the session's own so that tests can
// script the encoder's answers. Shared by reference count; every operation may be called from
// any thread; those that change the encoder wait (up to 1.6 s) for the capture thread and are
// called from the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"
#include "tq-platform/capture/capture.hpp"

namespace tq::core::session {

using FrameSize = std::pair<std::uint32_t, std::uint32_t>;

class SessionCapture {
 public:
  virtual ~SessionCapture() = default;

  virtual FrameSize frame_size() const = 0;
  virtual void request_keyframe() = 0;
  virtual void boost() = 0;
  virtual Result<void> set_bitrate(std::uint32_t bits_per_second) = 0;
  virtual platform::ChangeOutcome set_bitrate_in_place(std::uint32_t bits_per_second) = 0;
  virtual platform::ChangeOutcome set_bitrate_or_rebuild(std::uint32_t bits_per_second) = 0;
  virtual platform::ChangeOutcome set_frame_rate(std::uint32_t fps) = 0;
  virtual bool supports_rate_changes() const = 0;
  virtual platform::ChangeOutcome set_rate(std::uint32_t fps, std::uint32_t bits_per_second) = 0;
  virtual std::optional<std::uint32_t> bitrate() const = 0;
  virtual std::optional<std::uint32_t> frame_rate() const = 0;
  virtual std::optional<std::string> encoder_name() const = 0;
  virtual std::optional<FrameSize> source_size() const = 0;
  virtual bool set_pointer_listener(platform::PointerListener listener) = 0;
  virtual bool attach_still_tiles(std::shared_ptr<platform::StillTilesPlanner> state,
                                  std::uint64_t generation) = 0;
  virtual bool size_changed() const = 0;
  virtual std::optional<platform::DesktopRect> desktop_area() const = 0;
  virtual bool is_stalled() const = 0;
  virtual std::optional<std::string> pause_reason() const = 0;
  virtual std::optional<base::Duration> since_last_image() const = 0;
  virtual bool wait_stopped(base::Duration limit) const = 0;
  virtual void stop() = 0;
};

// The platform's running capture behind the session's interface.
std::shared_ptr<SessionCapture> session_capture(std::unique_ptr<platform::CaptureHandle> handle);

}  // namespace tq::core::session
