#pragma once
// A data channel of a host session as the session's tasks read and write it: its events in
// order, text out (waiting for room), and close. The control and input tasks take this
// interface, so that tests feed them scripted events; session_channel() wraps the peer
// connection's own DataChannel.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tq-core/session/session_shared.hpp"

namespace webrtc {
class DataChannel;
}

namespace tq::core::session {

struct ChannelEvent {
  enum class Kind : std::uint8_t { kOpen, kMessage, kClosing, kOther };
  Kind kind = Kind::kOther;
  std::vector<std::uint8_t> data;  // kMessage: the bytes, text or binary alike
  bool is_text = false;

  static ChannelEvent open() { return {Kind::kOpen, {}, false}; }
  static ChannelEvent closing() { return {Kind::kClosing, {}, false}; }
  static ChannelEvent text(std::string_view t) {
    return {Kind::kMessage, std::vector<std::uint8_t>(t.begin(), t.end()), true};
  }
};

class SessionChannel : public TextChannel {
 public:
  // The next event; none once the channel's event queue has ended.
  virtual boost::asio::awaitable<std::optional<ChannelEvent>> poll_event() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

// The peer connection's channel behind the session's interface. Closing and Close both read
// as kClosing.
std::shared_ptr<SessionChannel> session_channel(std::shared_ptr<webrtc::DataChannel> channel);

}  // namespace tq::core::session
