#pragma once
// The capture loop's encoder side: encode steps with their keyframe choice and output checks,
// delivery to the FrameSink with statistics, answers to rate changes, and every rebuild (new
// rate, bigger buffer, ignored keyframes, failures, slow software encoding). Capture thread
// only.

#include <memory>

#include "tq-platform/capture/capture_mailbox.hpp"
#include "tq-platform/encode/encoder_select.hpp"

namespace tq::platform {

// The buffer size remembered for streams of this encoded size (0: none); process-wide.
std::uint32_t remembered_buffer_size(std::uint32_t width, std::uint32_t height);
void raise_remembered_buffer_size(std::uint32_t width, std::uint32_t height, std::uint32_t bytes);

class EncoderControl {
 public:
  // What the control writes besides its own state: the loop's status (rates, size, progress),
  // its keyframe flag and refinement clock; `epoch` is the stream's.
  struct Loop {
    base::Clock& clock;
    base::TimePoint epoch;
    CaptureStatus& status;
    bool& keyframe_wanted;
    RefineClock& refine;
  };
  EncoderControl(Loop loop, CaptureEnvironment& env, FrameSink& sink, std::uint32_t width,
                 std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps);

  // The first encoder; its error text ends the start-up.
  Result<void> start();
  // Applies one change request; the answer for its sender.
  Result<void> apply_change(const EncoderChange& change);
  // Every pass, after the change request (if any).
  void refresh_small_frame_size();
  // `picture_time`: when the picture this pass converted was taken; none for a refinement.
  void encode_step(std::span<const std::uint8_t> nv12, std::optional<base::TimePoint> picture_time);
  // Every pass: the pipeline line and the slow-encoding downscale; true when the encoded
  // size dropped (the caller remakes its NV12 buffer at width() x height()).
  bool pipeline_report(bool display_open);
  void add_conversion_time(base::Duration d) { pipe_convert_ += d; }
  void note_recovery();  // the source opened again

  const sys::H264Encoder* encoder() const { return encoder_.get(); }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  base::Duration interval() const { return interval_; }
  std::uint64_t completed_steps() const { return completed_; }
  bool hardware_allowed() const { return hardware_allowed_; }
  void release() { encoder_.reset(); }

 private:
  Result<void> rebuild(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                       std::uint32_t bps, bool hardware_allowed);
  void encoder_failed(const std::string& text, bool restart_due);
  void deliver(std::vector<sys::EncoderOutput> outputs, bool new_picture,
               base::TimePoint capture_time);
  std::uint32_t one_frame_budget() const;
  void statistics_line(base::TimePoint now);
  base::TimePoint now() const { return loop_.clock.now(); }

  Loop loop_;
  CaptureEnvironment& env_;
  FrameSink& sink_;
  RefineClock& refine_;
  std::unique_ptr<sys::H264Encoder> encoder_;
  bool hardware_allowed_ = true;
  std::uint32_t buffer_bytes_ = 0;
  std::uint32_t start_width_, start_height_, width_, height_, fps_, bps_;
  base::Duration interval_;
  base::TimePoint stream_clock_, keyframe_clock_, last_output_;
  std::uint32_t ignored_requests_ = 0;
  std::optional<base::TimePoint> last_keyframe_rebuild_, last_hw_failure_;
  std::uint32_t steps_without_output_ = 0;
  std::uint32_t small_threshold_ = 256;
  bool second_logged_ = false, idr_warned_ = false, clean_warned_ = false;
  std::uint64_t completed_ = 0;
  // Statistics window.
  std::optional<base::TimePoint> stats_start_;
  std::uint32_t st_frames_ = 0, st_new_ = 0, st_keys_ = 0, st_at90_ = 0, st_largest_budget_ = 0;
  std::uint64_t st_bytes_ = 0, st_payload_ = 0, st_largest_ = 0;
  bool st_largest_key_ = false;
  // Pipeline window.
  std::optional<base::TimePoint> pipe_report_at_;
  std::uint32_t pipe_steps_ = 0;
  base::Duration pipe_convert_{}, pipe_encode_{};
};

}  // namespace tq::platform
