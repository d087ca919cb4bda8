#pragma once
// Starting a capture of one display or window on a thread of its own, and the handle through
// which the session steers and watches it. The capture thread calls the FrameSink with every
// encoded frame, the pointer listener with every pointer change and the still-tile planner
// with every converted picture.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"
#include "tq-platform/capture/convert.hpp"
#include "tq-platform/pointer/pointer_image.hpp"
#include "tq-platform/sys/capture_source.hpp"
#include "tq-platform/sys/h264_encoder.hpp"

namespace tq::platform {

// What to capture: a display by its number from 1, or a window by its id. Crosses the platform
// boundary as (kind, id): kind 1 is a window, every other kind a display.
struct CaptureSource {
  enum Kind : std::uint8_t { kDisplay, kWindow } kind = kDisplay;
  std::uint32_t id = 0;
  static CaptureSource display(std::uint32_t number) { return {kDisplay, number}; }
  static CaptureSource window(std::uint32_t id) { return {kWindow, id}; }
  static CaptureSource from_wire(std::uint32_t kind, std::uint32_t id) {
    return {kind == 1 ? kWindow : kDisplay, id};
  }
  bool operator==(const CaptureSource&) const = default;
};
// "Display(1)", "Window(918)".
std::string debug_form(CaptureSource source);

struct CaptureSettings {
  std::uint32_t max_long_side = 1920;
  std::uint32_t scale_percent = 100;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_kbps = 4000;
};

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // one access unit, Annex-B
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
  // When the picture was taken (on the capture's clock); a refinement of an unchanged picture
  // is stamped with its encode step, so that every frame of a stream has its own time.
  base::TimePoint capture_time{};
  base::Duration duration{};  // the frame interval it was encoded for
};
using FrameSink = std::function<void(EncodedFrame)>;

struct DesktopRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DesktopRect&) const = default;
};

struct PointerUpdate {
  std::optional<std::pair<double, double>> position;  // fractions of the picture
  SharedPointerImage image;
  bool visible = false;
  bool embedded = false;
};
using PointerListener = std::function<void(const PointerUpdate&)>;

// The lossless still-tile service's state, as the capture sees it: it only stores it and
// hands every converted picture to it with the generation it was attached with.
class StillTilesPlanner {
 public:
  virtual ~StillTilesPlanner() = default;
  virtual void plan_still_tiles(std::uint64_t generation, const BgraView& picture) = 0;
};

// The stream's sizes and rates as start_capture works them out.
struct StreamPlan {
  std::uint32_t width = 0, height = 0;  // encoded
  std::uint32_t fps = 0;                // clamped to 5 ... 60
  std::uint32_t bitrate_bps = 0;        // saturating
};
StreamPlan plan_stream(std::uint32_t source_width, std::uint32_t source_height,
                       const CaptureSettings& settings);
// kbit/s to bit/s, saturating at the largest u32 instead of wrapping.
std::uint32_t kbps_to_bps(std::uint32_t kbps);

struct EncoderChange {
  struct Bitrate {
    std::uint32_t bits_per_second;
    bool allow_rebuild;
  };
  struct FrameRate {
    std::uint32_t fps;
  };
  struct Rate {
    std::uint32_t fps;
    std::uint32_t bits_per_second;
  };
  std::variant<Bitrate, FrameRate, Rate> value;
};
// "Bitrate { bits_per_second: 2500000, allow_rebuild: true }", "FrameRate(24)", ...
std::string debug_form(const EncoderChange& change);

struct ChangeOutcome {
  enum Kind : std::uint8_t { kApplied, kNotYet, kFailed } kind = kApplied;
  std::string text;
  bool operator==(const ChangeOutcome&) const = default;
};

// What the capture runs on: the clock, the OS backends, and whether hardware encoders may be
// tried at all (QUORVANE_SOFTWARE_ENCODER unset).
struct CaptureEnvironment {
  base::Clock* clock = &base::Clock::steady();
  std::shared_ptr<sys::CaptureBackend> backend;
  std::shared_ptr<sys::EncoderTransforms> transforms;
  bool software_only = false;
  // Whether a mouse is attached (the pointer is shown as the arrow without one).
  std::function<bool()> mouse_present = [] { return true; };
};
// The environment for this machine's X server and x264; reads QUORVANE_SOFTWARE_ENCODER.
Result<CaptureEnvironment> system_capture_environment();

// What the capture loop publishes about the stream, read by the handle as one snapshot. The
// millisecond stamps count from the stream's epoch.
struct CaptureStatus {
  std::uint32_t width = 0, height = 0;  // encoded now
  std::uint32_t bitrate_bps = 0;
  std::uint32_t fps = 0;
  std::optional<std::string> encoder_name;
  bool size_changed = false;
  std::optional<DesktopRect> desktop_area;
  std::uint64_t last_progress_ms = 0;        // a frame reached the sink, or the source came back
  bool has_image = false;                    // a converted picture is at hand for the encoder
  std::uint64_t heartbeat_ms = 0;            // the start of the latest pass
  std::uint64_t last_image_ms = UINT64_MAX;  // none taken yet
  std::optional<std::string> pause_reason;
  bool stopped = false;
};

struct CaptureShared;

// The running capture. Every operation may be called from any thread; the rate changes wait
// up to 1.6 s for the capture loop's answer, wait_stopped up to its limit, all others return
// at once. Releasing the handle stops the capture.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<CaptureShared> shared, std::uint32_t source_width,
                std::uint32_t source_height, std::uint32_t start_fps);
  ~CaptureHandle();
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  // The size frames are encoded at now (it drops when slow software encoding downscales).
  std::pair<std::uint32_t, std::uint32_t> frame_size() const;
  void request_keyframe();
  void boost();
  Result<void> set_bitrate(std::uint32_t bits_per_second);
  ChangeOutcome set_bitrate_in_place(std::uint32_t bits_per_second);
  ChangeOutcome set_bitrate_or_rebuild(std::uint32_t bits_per_second);
  ChangeOutcome set_frame_rate(std::uint32_t fps);
  bool supports_rate_changes() const { return true; }
  ChangeOutcome set_rate(std::uint32_t fps, std::uint32_t bits_per_second);
  std::optional<std::uint32_t> bitrate() const;
  std::optional<std::uint32_t> frame_rate() const;
  std::optional<std::string> encoder_name() const;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> source_size() const;
  // Takes effect at the loop's next pass. Answers false: with a listener the capture leaves
  // the pointer out of its picture.
  bool set_pointer_listener(PointerListener listener);
  bool attach_still_tiles(std::shared_ptr<StillTilesPlanner> state, std::uint64_t generation);
  bool size_changed() const;
  std::optional<DesktopRect> desktop_area() const;
  bool is_stalled() const;
  std::optional<std::string> pause_reason() const;
  std::optional<base::Duration> since_last_image() const;
  bool wait_stopped(base::Duration limit) const;
  void stop();

  // The loop's latest status, and a wait (up to `limit`) for one that meets `pred`: what the
  // stream's controller watches pauses and progress with.
  CaptureStatus status() const;
  bool wait_for_status(base::Duration limit,
                       const std::function<bool(const CaptureStatus&)>& pred) const;

  ChangeOutcome send_encoder_change(const EncoderChange& change);

 private:
  std::shared_ptr<CaptureShared> shared_;
  std::uint32_t source_width_, source_height_, start_fps_;
};

// Starts the capture thread and waits (up to 10 s) until source and encoder are ready.
Result<std::unique_ptr<CaptureHandle>> start_capture(CaptureSource source,
                                                     const CaptureSettings& settings,
                                                     FrameSink sink, CaptureEnvironment env);

// The software encoder's name in reports.
inline constexpr const char* kSoftwareEncoderName = "x264 H.264 encoder (software)";

}  // namespace tq::platform
