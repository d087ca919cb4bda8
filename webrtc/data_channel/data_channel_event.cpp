/*
 * Gives events a readable form: to_string maps a kind to its fixed name, and debug_string adds a
 * message's type and length or an error's text, falling back on to_string for the other kinds.
 */
#include "webrtc/data_channel/data_channel_event.hpp"

#include <fmt/format.h>

namespace webrtc {

std::string_view to_string(DataChannelEvent::Kind kind) {
  switch (kind) {
    case DataChannelEvent::Kind::Open:
      return "Open";
    case DataChannelEvent::Kind::Error:
      return "Error";
    case DataChannelEvent::Kind::Closing:
      return "Closing";
    case DataChannelEvent::Kind::Close:
      return "Close";
    case DataChannelEvent::Kind::BufferedAmountLow:
      return "BufferedAmountLow";
    case DataChannelEvent::Kind::BufferedAmountHigh:
      return "BufferedAmountHigh";
    case DataChannelEvent::Kind::Message:
      return "Message";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer. The switch
  // has no default, so compilers can warn when a new kind is not handled.
  return "Unknown";
}

std::string debug_string(const DataChannelEvent& event) {
  switch (event.kind) {
    case DataChannelEvent::Kind::Message:
      return fmt::format("Message({}, {} bytes)", event.message.is_string ? "text" : "binary",
                         event.message.data.size());
    case DataChannelEvent::Kind::Error:
      return fmt::format("Error({})", event.error);
    default:
      return std::string(to_string(event.kind));
  }
}

}  // namespace webrtc
