#pragma once
// One item of a data channel's event queue, as the driver delivers it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

struct RTCDataChannelMessage {
  bool is_string = false;  // sent as text
  std::vector<uint8_t> data;
  bool operator==(const RTCDataChannelMessage&) const = default;
};

struct DataChannelEvent {
  enum class Kind : uint8_t {
    Open,
    Error,
    Closing,
    Close,
    BufferedAmountLow,
    BufferedAmountHigh,
    Message,
  };

  Kind kind = Kind::Open;
  RTCDataChannelMessage message;  // Kind::Message
  std::string error;              // Kind::Error: the stack's text

  static DataChannelEvent of(Kind kind) { return DataChannelEvent{kind, {}, {}}; }
  static DataChannelEvent of(RTCDataChannelMessage message) {
    return DataChannelEvent{Kind::Message, std::move(message), {}};
  }
  bool operator==(const DataChannelEvent&) const = default;
};

std::string_view to_string(DataChannelEvent::Kind kind);
// "Open", "Message(text, 5 bytes)": the kind and lengths, never the payload.
std::string debug_string(const DataChannelEvent& event);

}  // namespace webrtc
