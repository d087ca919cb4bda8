#pragma once
// The cells that the capture handle and the capture thread share, and the channels between
// them. Each single value is an atomic; everything larger sits behind its own lock, and no
// code holds two of these locks at once.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tq-platform/capture/capture.hpp"
#include "tq-platform/capture/pacing.hpp"

namespace tq::platform {

// A one-shot answer: the sender answers once or is dropped unanswered.
template <class T>
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> answer;
  bool sender_gone = false;

  void send(T value) {
    {
      std::lock_guard lock(mutex);
      if (answer || sender_gone) return;
      answer = std::move(value);
    }
    cv.notify_all();
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex);
      sender_gone = true;
    }
    cv.notify_all();
  }
};

// The sending side of an answer; dropping it unanswered tells the waiting side so.
template <class T>
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerSlot<T>> slot) : slot_(std::move(slot)) {}
  AnswerSender(AnswerSender&&) = default;
  AnswerSender& operator=(AnswerSender&&) = default;
  ~AnswerSender() {
    if (slot_) slot_->drop_sender();
  }
  void send(T value) {
    if (!slot_) return;
    slot_->send(std::move(value));
    slot_.reset();
  }

 private:
  std::shared_ptr<AnswerSlot<T>> slot_;
};

using ChangeAnswer = Result<void>;
struct ChangeItem {
  EncoderChange change;
  AnswerSender<ChangeAnswer> reply;
};

// Bounded to one item, from the handle to the capture thread.
struct ChangeChannel {
  std::mutex mutex;
  std::optional<ChangeItem> item;
  bool receiver_gone = false;
  bool sender_gone = false;
};

struct CaptureCells {
  CaptureCells(base::Clock& c, base::TimePoint made) : clock(&c), pace(made), epoch(made) {}

  base::Clock* clock;
  std::atomic<bool> running{true};
  std::atomic<bool> keyframe_wanted{true};
  PaceBoost pace;
  std::atomic<std::uint32_t> current_bitrate_bps{0};
  std::atomic<std::uint32_t> current_fps{0};
  // The encoded size now; lowered by the slow-encoding downscale.
  std::atomic<std::uint32_t> current_width{0};
  std::atomic<std::uint32_t> current_height{0};
  mutable std::mutex encoder_name_mutex;
  std::optional<std::string> encoder_name;
  mutable std::mutex listener_mutex;
  std::shared_ptr<const PointerListener> pointer_listener;
  bool new_listener = false;
  std::atomic<bool> size_changed{false};
  mutable std::mutex desktop_area_mutex;
  std::optional<DesktopRect> desktop_area;
  mutable std::mutex still_tiles_mutex;
  std::optional<std::pair<std::shared_ptr<StillTilesPlanner>, std::uint64_t>> still_tiles;
  base::TimePoint epoch;
  std::atomic<std::uint64_t> last_progress_ms{0};
  std::atomic<bool> has_image{false};
  std::atomic<std::uint64_t> heartbeat_ms{0};
  std::atomic<std::uint64_t> last_image_ms{UINT64_MAX};
  mutable std::mutex pause_mutex;
  std::optional<std::string> pause_reason;
  mutable std::mutex stopped_mutex;
  mutable std::condition_variable stopped_cv;
  bool stopped = false;
  ChangeChannel changes;

  std::uint64_t ms_since_epoch() const {
    auto now = clock->now();
    if (now < epoch) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count());
  }
  void set_pause_reason(std::optional<std::string> reason) {
    std::lock_guard lock(pause_mutex);
    pause_reason = std::move(reason);
  }
  void signal_stopped() {
    {
      std::lock_guard lock(stopped_mutex);
      stopped = true;
    }
    stopped_cv.notify_all();
  }
};

// What start_capture moves into the capture thread.
struct CaptureThreadArgs {
  std::shared_ptr<CaptureCells> cells;
  AnswerSender<Result<void>> startup_answer;
  CaptureSource source;
  FrameSink sink;
  sys::CaptureTarget target;
  std::optional<DesktopRect> initial_area;
  std::uint32_t width = 0, height = 0, fps = 0, bitrate_kbps = 0;
  std::uint32_t source_width = 0, source_height = 0;
  CaptureEnvironment env;
};

void run_capture_loop(CaptureThreadArgs args);

}  // namespace tq::platform
