/*
 * Forwards tile records to the shared data channel, waiting for room or trying just once.
 */
#include "tq-core/lossless/tile_sink.hpp"

namespace tq::core::lossless {

Task<Result<void>> TileSink::send(std::vector<std::uint8_t> bytes) const {
  // This copy keeps the channel alive while the send is suspended.
  auto channel = channel_;
  co_return co_await channel->send(std::move(bytes));
}

Result<bool> TileSink::try_send(std::span<const std::uint8_t> bytes) const {
  return channel_->try_send(bytes);
}

std::uint64_t TileSink::pending_bytes() const {
  auto amount = channel_->buffered_amount();
  return amount ? *amount : 0;
}

}  // namespace tq::core::lossless
