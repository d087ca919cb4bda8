#pragma once
// A first-in, first-out queue with many senders and one receiver, where a push never waits.
// Limits are optional: a queue over its item or byte limit overflows, which drops what it
// holds, refuses every later push and ends the receiver's wait; an overflow handler tells the
// receiver's owner at once, since the receiver may be stuck in a write that never ends.
//
// The receiver waits with the primitives' wait list, so a push from any thread wakes it, and
// a push between its look at the queue and its wait is never missed.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "webrtc/runtime/primitives.hpp"

namespace webrtc {

struct QueueLimits {
  size_t max_messages = std::numeric_limits<size_t>::max();
  size_t max_bytes = std::numeric_limits<size_t>::max();
};

enum class PushResult { Ok, Closed, Overflow };

template <class T>
class MessageQueue {
 public:
  // `size_of` counts an item's bytes against `limits.max_bytes`.
  explicit MessageQueue(QueueLimits limits = {}, std::function<size_t(const T&)> size_of = {})
      : limits_(limits), size_of_(std::move(size_of)) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Senders. A push to a queue whose receiver has gone, or that overflowed, is refused.
  PushResult push(T item) {
    std::function<void()> overflow;
    bool just_overflowed = false;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || overflowed_) return PushResult::Closed;
      size_t size = size_of_ ? size_of_(item) : 0;
      if (queue_.size() + 1 > limits_.max_messages || bytes_ + size > limits_.max_bytes) {
        overflowed_ = true;
        just_overflowed = true;
        queue_.clear();
        bytes_ = 0;
        overflow = std::move(overflow_handler_);
      } else {
        bytes_ += size;
        queue_.push_back(std::move(item));
      }
    }
    wake();
    if (!just_overflowed) return PushResult::Ok;
    if (overflow) overflow();
    return PushResult::Overflow;
  }
  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_ || overflowed_;
  }
  bool overflowed() const {
    std::lock_guard lock(mutex_);
    return overflowed_;
  }
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  // The last one ends the queue for the receiver, once drained.
  void remove_sender() {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) wake();
  }

  // Receiver (one task). nullopt: the queue is empty and will stay so (no sender left,
  // receiver closed, overflow or interrupt()).
  boost::asio::awaitable<std::optional<T>> receive() {
    primitives::detail_::Request request(waiters_);
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (receiver_gone_ || overflowed_ || interrupted_) co_return std::nullopt;
        if (auto item = pop_locked()) co_return item;
        if (senders_ == 0) co_return std::nullopt;
      }
      if (!request.armed()) {
        request.arm();
        continue;
      }
      co_await request.wait();
    }
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || overflowed_) return std::nullopt;
    return pop_locked();
  }
  // Makes a waiting receive() (and every later one) return nullopt; items stay queued.
  void interrupt() {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    wake();
  }
  // The receiver lets go: queued items are dropped, later pushes refused.
  void close_receiver() {
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      queue_.clear();
      bytes_ = 0;
    }
    wake();
  }
  // Called once, on the pushing thread and without waiting, when the queue overflows.
  void on_overflow(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    overflow_handler_ = std::move(handler);
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    size_t size = size_of_ ? size_of_(item) : 0;
    bytes_ = bytes_ >= size ? bytes_ - size : 0;
    return item;
  }
  void wake() { primitives::detail_::wake_one_of(*waiters_); }

  mutable std::mutex mutex_;
  std::deque<T> queue_;
  size_t bytes_ = 0;
  size_t senders_ = 0;
  bool receiver_gone_ = false;
  bool overflowed_ = false;
  bool interrupted_ = false;
  QueueLimits limits_;
  std::function<size_t(const T&)> size_of_;
  std::function<void()> overflow_handler_;
  std::shared_ptr<detail::WaitList> waiters_ = std::make_shared<detail::WaitList>();
};

// A counted sending end: the queue learns when the last one goes.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<MessageQueue<T>> queue) : queue_(std::move(queue)) {
    if (queue_) queue_->add_sender();
  }
  QueueSender(const QueueSender& other) : queue_(other.queue_) {
    if (queue_) queue_->add_sender();
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~QueueSender() { reset(); }

  PushResult push(T item) const {
    if (!queue_) return PushResult::Closed;
    return queue_->push(std::move(item));
  }
  const std::shared_ptr<MessageQueue<T>>& queue() const { return queue_; }
  explicit operator bool() const { return queue_ != nullptr; }
  void reset() {
    if (queue_) queue_->remove_sender();
    queue_.reset();
  }

 private:
  std::shared_ptr<MessageQueue<T>> queue_;
};

}  // namespace webrtc
