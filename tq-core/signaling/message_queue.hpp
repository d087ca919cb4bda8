#pragma once
// The queue of signaling messages: the runtime's message queue, with each message counted by
// its approximate size against the byte limit.

#include <memory>

#include "tq-core/signaling/signaling_message.hpp"
#include "webrtc/runtime/message_queue.hpp"

namespace tq::core {

using QueueLimits = webrtc::QueueLimits;
using PushResult = webrtc::PushResult;

class MessageQueue : public webrtc::MessageQueue<SignalingMessage> {
 public:
  explicit MessageQueue(QueueLimits limits = {})
      : webrtc::MessageQueue<SignalingMessage>(limits, &approximate_size) {}
};

using QueueSender = webrtc::QueueSender<SignalingMessage>;

}  // namespace tq::core
