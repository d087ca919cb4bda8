#pragma once
// The bounded queue between the capture thread's frame sink and the session's video sender.
// A full queue never blocks and never drops the oldest picture: it refuses inter-coded
// pictures until a keyframe comes, asks for that keyframe, and takes the keyframe even if
// everything still waiting must go.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-core/async/wake.hpp"
#include "tq-platform/capture/capture.hpp"

namespace tq::core::video_queue {

inline constexpr std::size_t kVideoQueueCapacity = 60;

struct QueuedFrame {
  platform::EncodedFrame frame;
  std::uint64_t sequence = 0;  // the capture that produced it
};

struct PushOutcome {
  enum Kind : std::uint8_t { kQueued, kBacklogGivenUp, kDropped, kClosed } kind = kQueued;
  std::size_t depth = 0;              // kQueued: after the push; kDropped: at the refusal
  std::vector<QueuedFrame> given_up;  // kBacklogGivenUp: taken out for the keyframe
  std::optional<platform::EncodedFrame> refused;  // kDropped, kClosed
  bool wake = false;                              // the sender must be woken
  bool request_keyframe = false;
};

class VideoQueue {
 public:
  explicit VideoQueue(base::Clock& clock = base::Clock::steady(),
                      std::size_t capacity = kVideoQueueCapacity)
      : clock_(&clock), capacity_(capacity) {}
  VideoQueue(const VideoQueue&) = delete;
  VideoQueue& operator=(const VideoQueue&) = delete;

  // The frame sink's call, on the capture thread; never waits. The caller wakes the sender
  // (wake_sender) and releases refused pictures after it returns.
  PushOutcome push(platform::EncodedFrame frame, std::uint64_t sequence, bool keyframe);
  // The oldest picture, waiting for one; nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<QueuedFrame>> pop();
  void wake_sender() { wake_.notify(); }
  // The session is ending: pushes are refused, and the sender ends once the queue is empty.
  void close();

  std::size_t depth();
  bool waiting_for_keyframe();

 private:
  base::Clock* clock_;
  std::mutex mutex_;
  std::deque<QueuedFrame> items_;
  std::size_t capacity_;
  bool waiting_for_keyframe_ = false;
  std::optional<base::TimePoint> last_keyframe_request_;
  bool closed_ = false;
  async::Wake wake_;
};

}  // namespace tq::core::video_queue
