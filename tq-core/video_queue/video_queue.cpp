/*
 * Holds encoded frames between a capture thread that pushes and a coroutine that pops, with a flag
 * that decides whether inter-coded frames are taken. One mutex guards the items, that flag, the
 * time of the last keyframe request and the closed mark. push decides everything under the lock
 * and hands refused or evicted frames back in its result, so their release and the sender's wake
 * happen after the lock is gone. pop looks at the queue again after each wake.
 */
#include "tq-core/video_queue/video_queue.hpp"

#include <utility>

namespace tq::core::video_queue {

namespace {
// Least spacing of repeated requests within one waiting spell: after a request at 0 ms, a drop at
// 100 ms asks for nothing and a drop at 250 ms asks again.
constexpr auto kKeyframeRequestGap = std::chrono::milliseconds(250);
}

PushOutcome VideoQueue::push(platform::EncodedFrame frame, std::uint64_t sequence, bool keyframe) {
  std::lock_guard lock(mutex_);
  const base::TimePoint now = clock_->now();
  PushOutcome out;
  if (closed_) {
    out.kind = PushOutcome::kClosed;
    out.refused = std::move(frame);
    return out;
  }
  // A keyframe needs no earlier picture to decode, so it ends the waiting spell whether or not
  // there is room.
  if (keyframe) {
    waiting_for_keyframe_ = false;
    out.wake = true;
    if (items_.size() < capacity_) {
      items_.push_back({std::move(frame), sequence});
      out.kind = PushOutcome::kQueued;
      out.depth = items_.size();
      return out;
    }
    // With capacity 60 and 60 frames waiting, all 60 move to given_up and the depth becomes 1.
    out.kind = PushOutcome::kBacklogGivenUp;
    out.given_up.assign(std::make_move_iterator(items_.begin()),
                        std::make_move_iterator(items_.end()));
    items_.clear();
    items_.push_back({std::move(frame), sequence});
    out.depth = 1;
    return out;
  }
  if (waiting_for_keyframe_) {
    out.kind = PushOutcome::kDropped;
    out.depth = items_.size();
    out.refused = std::move(frame);
    // A clock reading at or before the last request counts as zero time passed, so the subtraction
    // cannot go negative.
    const bool due =
        !last_keyframe_request_ ||
        (now > *last_keyframe_request_ ? now - *last_keyframe_request_ : base::Duration::zero()) >=
            kKeyframeRequestGap;
    if (due) {
      out.request_keyframe = true;
      last_keyframe_request_ = now;
    }
    return out;
  }
  if (items_.size() < capacity_) {
    items_.push_back({std::move(frame), sequence});
    out.kind = PushOutcome::kQueued;
    out.depth = items_.size();
    out.wake = true;
    return out;
  }
  // The first refusal of a spell asks at once, whatever the time since an earlier request, and
  // starts the gap anew.
  waiting_for_keyframe_ = true;
  last_keyframe_request_ = now;
  out.kind = PushOutcome::kDropped;
  out.depth = items_.size();
  out.refused = std::move(frame);
  out.request_keyframe = true;
  return out;
}

boost::asio::awaitable<std::optional<QueuedFrame>> VideoQueue::pop() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // Tested before closed_, so frames queued before close are still delivered.
      if (!items_.empty()) {
        QueuedFrame f = std::move(items_.front());
        items_.pop_front();
        co_return std::optional<QueuedFrame>(std::move(f));
      }
      if (closed_) co_return std::nullopt;
    }
    // The inner block has released the mutex by now; holding it across the suspension would block
    // push on the capture thread.
    co_await wake_.wait();
  }
}

void VideoQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify();
}

std::size_t VideoQueue::depth() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool VideoQueue::waiting_for_keyframe() {
  std::lock_guard lock(mutex_);
  return waiting_for_keyframe_;
}

}  // namespace tq::core::video_queue
