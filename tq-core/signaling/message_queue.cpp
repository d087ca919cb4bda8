#include "tq-core/signaling/message_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tq::core {

namespace asio = boost::asio;

MessageQueue::MessageQueue(asio::any_io_executor executor, QueueLimits limits)
    : limits_(limits), doorbell_(std::move(executor), 1) {}

void MessageQueue::ring() {
  // One token is enough: the receiver drains everything before it waits again.
  doorbell_.try_send(boost::system::error_code{});
}

PushResult MessageQueue::push(SignalingMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || overflowed_) return PushResult::Closed;
    size_t size = approximate_size(message);
    if (queue_.size() + 1 > limits_.max_messages || bytes_ + size > limits_.max_bytes) {
      overflowed_ = true;
      queue_.clear();
      bytes_ = 0;
    } else {
      bytes_ += size;
      queue_.push_back(std::move(message));
    }
  }
  ring();
  return overflowed() ? PushResult::Overflow : PushResult::Ok;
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
  bytes_ = bytes_ >= size ? bytes_ - size : 0;
  return m;
}

asio::awaitable<std::optional<SignalingMessage>> MessageQueue::receive() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || overflowed_ || interrupted_) co_return std::nullopt;
    }
    if (auto m = try_pop()) co_return m;
    {
      std::lock_guard lock(mutex_);
      if (senders_ == 0 && queue_.empty()) co_return std::nullopt;
    }
    auto [ec] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;  // the doorbell was closed or cancelled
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
QueueSender& QueueSender::operator=(QueueSender other) noexcept {
  std::swap(queue_, other.queue_);
  return *this;
}
QueueSender::~QueueSender() { reset(); }

void QueueSender::reset() {
  if (queue_) queue_->remove_sender();
  queue_.reset();
}

PushResult QueueSender::push(SignalingMessage message) const {
  if (!queue_) return PushResult::Closed;
  return queue_->push(std::move(message));
}

}  // namespace tq::core
