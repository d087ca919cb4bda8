/*
 * Carries signaling messages from counted senders to one waiting coroutine, within limits on
 * messages and bytes. push stores a message under the mutex and rings; receive takes messages out
 * and otherwise sleeps on a timer that ring cancels. Overflow and close_receiver end the queue for
 * good and drop its contents, while interrupt ends only receive and leaves the contents to
 * try_pop.
 */
#include "tq-core/signaling/message_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tq::core {

namespace asio = boost::asio;

MessageQueue::MessageQueue(asio::any_io_executor executor, QueueLimits limits)
    : limits_(limits),
      executor_(executor),
      wakeup_(std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max())) {}

void MessageQueue::ring() {
  {
    std::lock_guard lock(mutex_);
    if (!waiting_) return;  // the receiver looks at the queue before it waits again
    waiting_ = false;
  }
  // Cancelling on the executor keeps the timer off the pushing thread. It also lets receive, which
  // sets waiting_ before it starts the wait, get there first, given an executor that runs one
  // handler at a time. The handler's own pointer keeps the timer alive if the queue goes first.
  asio::post(executor_, [timer = wakeup_] { timer->cancel(); });
}

PushResult MessageQueue::push(SignalingMessage message) {
  std::function<void()> overflow;
  bool just_overflowed = false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || overflowed_) return PushResult::Closed;
    size_t size = approximate_size(message);
    // With a limit of 2 messages, a third push while two are queued drops all three.
    if (queue_.size() + 1 > limits_.max_messages || bytes_ + size > limits_.max_bytes) {
      overflowed_ = true;
      just_overflowed = true;
      queue_.clear();
      bytes_ = 0;
      // Moved out so that it runs once, and after the lock is released: a handler that calls back
      // into the queue would otherwise block on the mutex.
      overflow = std::move(overflow_handler_);
    } else {
      bytes_ += size;
      queue_.push_back(std::move(message));
    }
  }
  ring();
  if (!just_overflowed) return PushResult::Ok;
  if (overflow) overflow();
  return PushResult::Overflow;
}

void MessageQueue::on_overflow(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  overflow_handler_ = std::move(handler);
}

bool MessageQueue::receiver_gone() const {
  std::lock_guard lock(mutex_);
  return receiver_gone_ || overflowed_;
}

bool MessageQueue::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

void MessageQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void MessageQueue::remove_sender() {
  bool last;
  {
    std::lock_guard lock(mutex_);
    // The last sender's leaving has to wake the receiver, which would otherwise wait for a push
    // that cannot come.
    last = --senders_ == 0;
  }
  if (last) ring();
}

std::optional<SignalingMessage> MessageQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty() || receiver_gone_ || overflowed_) return std::nullopt;
  SignalingMessage m = std::move(queue_.front());
  queue_.pop_front();
  size_t size = approximate_size(m);
  // The size is worked out anew, so the subtraction stops at 0 instead of wrapping round.
  bytes_ = bytes_ >= size ? bytes_ - size : 0;
  return m;
}

asio::awaitable<std::optional<SignalingMessage>> MessageQueue::receive() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // Looked at before the queue, so an interrupt ends the receiver even with messages left.
      if (receiver_gone_ || overflowed_ || interrupted_) co_return std::nullopt;
    }
    if (auto m = try_pop()) co_return m;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || overflowed_ || interrupted_) co_return std::nullopt;
      // A push may have come since try_pop released the lock. Checking again and setting waiting_
      // under one lock means that a later push sees the flag and rings.
      if (!queue_.empty()) continue;
      if (senders_ == 0) co_return std::nullopt;
      waiting_ = true;
    }
    // Ends when a push posts the cancel; the timer itself never expires.
    co_await wakeup_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void MessageQueue::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  ring();
}

void MessageQueue::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
    bytes_ = 0;
  }
  ring();
}

QueueSender::QueueSender(std::shared_ptr<MessageQueue> queue) : queue_(std::move(queue)) {
  if (queue_) queue_->add_sender();
}
QueueSender::QueueSender(const QueueSender& other) : queue_(other.queue_) {
  if (queue_) queue_->add_sender();
}
// The argument already holds its own count, so swapping keeps the counts right, and the old
// queue's count is given up when the argument is destroyed.
QueueSender& QueueSender::operator=(QueueSender other) noexcept {
  std::swap(queue_, other.queue_);
  return *this;
}
QueueSender::~QueueSender() { reset(); }

void QueueSender::reset() {
  if (queue_) queue_->remove_sender();
  // Emptied so that the destructor after a reset does not count the sender out twice.
  queue_.reset();
}

PushResult QueueSender::push(SignalingMessage message) const {
  if (!queue_) return PushResult::Closed;
  return queue_->push(std::move(message));
}

}  // namespace tq::core
