#pragma once
// The capture loop of one stream: it opens the source and the encoder, then runs one pass per
// frame interval (take a picture, convert it, feed the still tiles, report the pointer, answer
// commands, encode) until it is told to stop. `pass` does one pass and returns; the capture
// thread is a thin runner that waits between passes, and tests call `pass` directly.

#include <memory>
#include <optional>

#include "tq-platform/capture/capture_mailbox.hpp"
#include "tq-platform/capture/capture_recovery.hpp"
#include "tq-platform/capture/log_throttle.hpp"
#include "tq-platform/encode/encoder_control.hpp"

namespace tq::platform {

// What start_capture hands the loop.
struct CaptureLoopArgs {
  CaptureSource source;
  sys::CaptureTarget target;
  std::optional<DesktopRect> initial_area;  // a display's rectangle at start; none for a window
  std::uint32_t width = 0, height = 0, fps = 0, bitrate_kbps = 0;  // the stream's plan
  std::uint32_t source_width = 0, source_height = 0;
  FrameSink sink;
  CaptureEnvironment env;
};

// Finds the display or window and plans the stream's size and rates: the start of
// start_capture before the thread. "Window {} not found", "Display {} not found".
Result<CaptureLoopArgs> plan_capture(CaptureSource source, const CaptureSettings& settings,
                                     FrameSink sink, CaptureEnvironment env);

// The status a stream starts with: its planned size and rates, its display's rectangle.
CaptureStatus first_capture_status(const CaptureLoopArgs& args);

// Used on one thread at a time (the capture thread, or a test's).
class CaptureLoop {
 public:
  CaptureLoop(CaptureLoopArgs args, std::shared_ptr<CaptureShared> shared);
  ~CaptureLoop();
  CaptureLoop(const CaptureLoop&) = delete;
  CaptureLoop& operator=(const CaptureLoop&) = delete;

  // Opens the source (a display that cannot be opened starts paused) and the encoder. An
  // error is the start-up's answer; the loop has then ended.
  Result<void> start(base::TimePoint now);
  // Takes the commands posted since the last pass; after a stop, ends the loop and answers
  // false, else runs one pass and answers true.
  bool pass(base::TimePoint now);
  // When the pass after the latest one is due, as seen at `now` (a boost brings it closer).
  base::TimePoint next_pass_at(base::TimePoint now) const;
  bool ended() const { return ended_; }
  base::Duration interval() const { return ctl_.interval(); }

  const CaptureStatus& status() const { return status_; }

 private:
  struct PointerState {
    bool visible = false;
    bool embedded = false;
    bool arrow = false;  // shown as the arrow (X hides the pointer without a mouse)
    std::int32_t x = 0, y = 0;
    bool operator==(const PointerState&) const = default;
  };
  using TilesPair = std::pair<std::shared_ptr<StillTilesPlanner>, std::uint64_t>;

  void take_commands();
  void finish(bool streamed);
  void pause(const std::string& reason, base::TimePoint now);
  void reopen(base::TimePoint now);
  void store_encoder_name();
  bool take_picture(base::Duration wait, base::TimePoint pass_start);
  bool convert(const BgraView& view, base::TimePoint taken, const std::vector<RowSpan>* rows);
  void read_pointer();
  void evaluate_pointer();
  void check_placement();
  void publish() { shared_->status.publish(status_); }

  CaptureLoopArgs a_;
  std::shared_ptr<CaptureShared> shared_;
  base::Clock& clock_;
  const std::string text_;
  CaptureStatus status_;
  bool keyframe_wanted_ = true;
  RefineClock refine_;
  EncoderControl ctl_;
  std::unique_ptr<sys::CaptureSourceState> source_;
  PauseState pause_;
  PointerListener listener_;
  bool new_listener_ = false;
  AnswerSender<Result<void>> stop_answer_;
  std::optional<TilesPair> tiles_;
  std::vector<std::uint8_t> nv12_, scratch_;
  // The size at which nv12_ holds the conversion of the source's current picture as it is,
  // unscaled and without a pointer drawn in: a new image that names its changed rows then
  // needs only those converted. Empty when nv12_ holds anything else.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_of_source_;
  base::TimePoint whole_conversion_at_{};
  BgraImage drawn_;
  base::TimePoint pass_start_{};
  std::optional<base::TimePoint> last_picture_at_;
  bool has_image_ = false, refresh_wanted_ = false, pointer_drawn_ = false;
  PointerState pointer_;
  std::optional<PointerState> published_pointer_;
  SharedPointerImage pointer_image_, drawn_image_;
  const SharedPointerImage arrow_image_;
  std::optional<PointerUpdate> last_sent_;
  std::optional<DesktopRect> published_area_;
  LogThrottle throttle_;
  std::string stored_name_;
  bool started_ = false, ended_ = false;
};

// The capture thread's body: start-up with its answer, then passes and the waits between
// them until a stop. The wait ends early for a boost or a stop.
void run_capture_thread(CaptureLoop& loop, CaptureShared& shared,
                        AnswerSender<Result<void>> startup_answer);

}  // namespace tq::platform
