#pragma once
// A first-in, first-out queue of signaling messages with many senders and one receiver.
// A push never waits. The receiver runs on the queue's executor (a strand or a loop of one
// thread) and waits on a timer there; a push wakes it by posting the timer's cancel to that
// executor, which therefore runs after the wait has begun: no push is ever missed.
//
// Limits are optional: a queue over its message or byte limit overflows, which drops what it
// holds, refuses every later push and tells the receiver, who closes its connection.

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tq-core/signaling/signaling_message.hpp"

namespace tq::core {

struct QueueLimits {
  size_t max_messages = std::numeric_limits<size_t>::max();
  size_t max_bytes = std::numeric_limits<size_t>::max();
};

enum class PushResult { Ok, Closed, Overflow };

class MessageQueue {
 public:
  MessageQueue(boost::asio::any_io_executor executor, QueueLimits limits = {});

  // Senders. A push to a queue whose receiver has gone, or that overflowed, is refused.
  PushResult push(SignalingMessage message);
  bool receiver_gone() const;
  bool overflowed() const;
  void add_sender();
  void remove_sender();  // the last one ends the queue for the receiver, once drained

  // Receiver (one task). nullopt: the queue is empty and will stay so (no sender left,
  // receiver closed, overflow or interrupt()).
  boost::asio::awaitable<std::optional<SignalingMessage>> receive();
  std::optional<SignalingMessage> try_pop();
  // Makes a waiting receive() (and every later one) return nullopt; messages stay queued.
  void interrupt();
  // The receiver lets go: queued messages are dropped, later pushes refused.
  void close_receiver();
  // Called once, on the pushing thread and without waiting, when the queue overflows: the
  // receiver may be stuck in a write that never ends, so it must be told another way.
  void on_overflow(std::function<void()> handler);

 private:
  void ring();

  mutable std::mutex mutex_;
  std::deque<SignalingMessage> queue_;
  size_t bytes_ = 0;
  size_t senders_ = 0;
  bool receiver_gone_ = false;
  bool overflowed_ = false;
  bool interrupted_ = false;
  bool waiting_ = false;  // the receiver is (about to be) in its wait
  QueueLimits limits_;
  std::function<void()> overflow_handler_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::steady_timer> wakeup_;
};

// A counted sending end: the queue learns when the last one goes.
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<MessageQueue> queue);
  QueueSender(const QueueSender& other);
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept;
  ~QueueSender();

  PushResult push(SignalingMessage message) const;
  const std::shared_ptr<MessageQueue>& queue() const { return queue_; }
  explicit operator bool() const { return queue_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<MessageQueue> queue_;
};

}  // namespace tq::core
