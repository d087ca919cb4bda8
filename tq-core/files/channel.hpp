#pragma once
// The part of a data channel that the file service and the tunnels use. The peer-connection
// layer's DataChannel provides it through `adapt_data_channel`; tests script their own.
// Every operation may be called from any task; errors come back as display texts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tq-base/result.hpp"
#include "webrtc/data_channel/data_channel_event.hpp"

namespace webrtc {
class DataChannel;
}

namespace tq::core::files {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using ChannelEvent = webrtc::DataChannelEvent;
using ChannelEventKind = webrtc::DataChannelEvent::Kind;

class Channel {
 public:
  virtual ~Channel() = default;
  virtual Task<Result<std::string>> label() = 0;
  // True when the channel is open now.
  virtual Task<Result<bool>> is_open() = 0;
  // The next event; nothing once the channel's events have ended.
  virtual Task<std::optional<ChannelEvent>> poll_event() = 0;
  // Returns once the buffered amount is under the channel's send limit.
  virtual Task<Result<void>> wait_writable() = 0;
  virtual Task<Result<void>> send(std::vector<std::uint8_t> bytes) = 0;
  virtual Task<Result<void>> send_text(std::string text) = 0;
  virtual Task<Result<std::uint64_t>> buffered_amount() = 0;
  virtual Task<Result<void>> close() = 0;
  // Where the work that moves this channel's bytes should run; empty: on the caller's own
  // executor.
  virtual std::optional<boost::asio::any_io_executor> traffic_executor() const {
    return std::nullopt;
  }
};

std::shared_ptr<Channel> adapt_data_channel(std::shared_ptr<webrtc::DataChannel> channel);

}  // namespace tq::core::files
