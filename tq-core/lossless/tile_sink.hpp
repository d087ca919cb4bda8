#pragma once
// The way every tile record reaches the viewer: a TileSink over one data channel, "tiles" or
// "tiles-sync". TileChannel is the part of a data channel the overlay uses; the
// peer-connection layer's DataChannel provides it through a small adapter.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tq-base/result.hpp"

namespace tq::core::lossless {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// What a tile channel reports. A closing channel counts as closed.
enum class TileChannelEvent : std::uint8_t { kMessage, kOpen, kClose, kOther };

class TileChannel {
 public:
  virtual ~TileChannel() = default;
  // A binary message, once the channel's buffered amount is below its send limit.
  virtual Task<Result<void>> send(std::vector<std::uint8_t> bytes) = 0;
  // A binary message without waiting: true when taken, false when refused for lack of room
  // (bytes are buffered and this one would pass the limit), an error for anything else.
  virtual Result<bool> try_send(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<std::uint64_t> buffered_amount() = 0;
  // The next event; nothing once the channel's events have ended.
  virtual Task<std::optional<TileChannelEvent>> poll_event() = 0;
  virtual Task<Result<void>> close() = 0;
};

class TileSink {
 public:
  explicit TileSink(std::shared_ptr<TileChannel> channel) : channel_(std::move(channel)) {}

  // A copy of the record, once there is room; an error as its display text.
  Task<Result<void>> send(std::vector<std::uint8_t> bytes) const;
  // Never waits: true taken, false no room.
  Result<bool> try_send(std::span<const std::uint8_t> bytes) const;
  // The channel's buffered amount; 0 when it cannot be read.
  std::uint64_t pending_bytes() const;

 private:
  std::shared_ptr<TileChannel> channel_;
};

}  // namespace tq::core::lossless
