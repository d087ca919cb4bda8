#pragma once
// The native signaling client: one WebSocket connection to a signaling server carrying
// signaling messages as text frames. `connect_signaling` opens it and starts three tasks on
// the connection's strand: a keepalive (JSON Ping every 15 s), a writer draining the outbox,
// and a reader passing what the server sends to the caller's inbound queue. The client never
// reconnects and interprets nothing but Ping.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "tq-base/result.hpp"
#include "tq-core/signaling/message_queue.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core {

inline constexpr auto kSignalingConnectDeadline = std::chrono::seconds(15);
inline constexpr auto kSignalingPingInterval = std::chrono::seconds(15);

class SignalingClient {
 public:
  SignalingClient(QueueSender outbox, std::shared_ptr<std::atomic<bool>> closed);

  // Queues a message without waiting; on a dead connection it is dropped and the client
  // marked closed.
  void send(SignalingMessage message);
  bool is_closed() const { return closed_->load(); }
  // Marks the client closed and tells the writer to send what is queued, then close.
  void stop();

 private:
  QueueSender outbox_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Opens the connection to `url` (ws or wss) within 15 seconds. What the server sends goes to
// `inbound`; its receiver sees the queue end when the connection is gone. An owner that stops
// reading calls close_receiver() on its queue: later messages are then dropped. Error texts name
// the URL with any credentials in it redacted. Every deadline and the keepalive run on `clock`.
boost::asio::awaitable<tq::Result<std::shared_ptr<SignalingClient>>> connect_signaling(
    std::string url, QueueSender inbound, webrtc::ClockRef clock = tq::base::Clock::steady());

}  // namespace tq::core
