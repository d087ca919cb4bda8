#pragma once
// What the capture handle and the capture loop share: one mailbox of commands into the loop
// (keyframe, rate change, pointer listener, still tiles, stop, each with its answer), one
// status snapshot out of it, and the pace record that boosts and wakes the loop's wait.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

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
  // Waits on `clock` until answered, the sender is gone, or `deadline`.
  void wait_until(base::Clock& clock, base::TimePoint deadline) {
    std::unique_lock lock(mutex);
    clock.wait_until(lock, cv, deadline, [&] { return answer.has_value() || sender_gone; });
  }
  std::optional<T> peek() {
    std::lock_guard lock(mutex);
    return answer;
  }
};

// The sending side of an answer; dropping it unanswered tells the waiting side so.
template <class T>
class AnswerSender {
 public:
  AnswerSender() = default;
  explicit AnswerSender(std::shared_ptr<AnswerSlot<T>> slot) : slot_(std::move(slot)) {}
  AnswerSender(AnswerSender&&) = default;
  AnswerSender& operator=(AnswerSender&& other) {
    if (slot_) slot_->drop_sender();
    slot_ = std::move(other.slot_);
    return *this;
  }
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

using CommandAnswer = AnswerSlot<Result<void>>;

struct CaptureCommand {
  struct Keyframe {};
  struct Change {
    EncoderChange change;
  };
  struct Listener {
    PointerListener listener;
  };
  struct StillTiles {
    std::shared_ptr<StillTilesPlanner> planner;
    std::uint64_t generation = 0;
  };
  struct Stop {};
  using Kind = std::variant<Keyframe, Change, Listener, StillTiles, Stop>;

  Kind kind;
  // Success once the loop has applied it; a Change answers its refusal text.
  AnswerSender<Result<void>> answer;
};

// Commands into the capture loop. Any thread posts; the loop takes. At most one rate change
// waits at a time; a stop closes the mailbox to everything after it.
class CaptureMailbox {
 public:
  explicit CaptureMailbox(WakeEvent& wake) : wake_(wake) {}

  struct Posting {
    std::shared_ptr<CommandAnswer> answer;  // none when refused
    ChangeOutcome refusal;
  };
  // Queues the command and wakes the loop's wait. Refused with "the capture thread has
  // stopped" after a stop or once the loop has ended, and a Change with "an earlier encoder
  // change is still pending" while another waits untaken.
  Posting post(CaptureCommand::Kind kind);

  // Loop side: every queued command but rate changes, in order of posting.
  std::deque<CaptureCommand> take_commands();
  // Loop side: the oldest rate change, if one waits.
  std::optional<CaptureCommand> take_change();
  // The loop has ended: later posts are refused, and whatever still waits is dropped
  // unanswered.
  void close();

  bool stop_posted() const;
  bool change_waiting() const;

 private:
  WakeEvent& wake_;
  mutable std::mutex mutex_;
  std::deque<CaptureCommand> queue_;
  bool stopping_ = false;
  bool closed_ = false;
};

class StatusBoard {
 public:
  explicit StatusBoard(CaptureStatus first) : status_(std::move(first)) {}
  void publish(const CaptureStatus& status);
  CaptureStatus read() const;
  // Waits on `clock` until the loop has stopped or `limit` has passed; answers whether it has.
  bool wait_stopped(base::Clock& clock, base::Duration limit) const;
  // Waits on `clock` until a published status meets `pred` or `limit` has passed.
  bool wait_for(base::Clock& clock, base::Duration limit,
                const std::function<bool(const CaptureStatus&)>& pred) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable published_;
  CaptureStatus status_;
};

// Whole milliseconds from `epoch` to `now`; 0 when the clock reads earlier.
std::uint64_t ms_since(base::TimePoint epoch, base::TimePoint now);

struct CaptureShared {
  CaptureShared(base::Clock& c, base::TimePoint made, CaptureStatus first)
      : clock(&c), epoch(made), pace(made), mailbox(pace.wake), status(std::move(first)) {}
  base::Clock* clock;
  const base::TimePoint epoch;
  PaceBoost pace;
  CaptureMailbox mailbox;
  StatusBoard status;
};

}  // namespace tq::platform
