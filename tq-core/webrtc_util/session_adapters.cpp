/*
 * Adapts the WebRTC layer's data channels and video track to the interfaces the session code uses,
 * mostly by awaiting the layer's call and converting its error with as_result. try_send and
 * buffered_amount differ: they go straight to the connection behind the channel and never wait for
 * its lock. They share last_buffered_, the latest buffer level either of them saw.
 * drain_track_rtcp runs beside these for as long as the session lives, emptying a track's RTCP
 * queue.
 */
#include "tq-core/webrtc_util/session_adapters.hpp"

#include <limits>

#include "webrtc/peer_connection/driver_event.hpp"
#include "webrtc/peer_connection/peer_connection_inner.hpp"

namespace tq::core {

namespace {
// Carries over only the message text of the layer's error.
Result<void> as_result(const rtc::Result<void>& r) {
  if (!r) return fail(r.error().message);
  return {};
}
}  // namespace

lossless::Task<Result<void>> DataTileChannel::send(std::vector<std::uint8_t> bytes) {
  auto sent = co_await channel_->send(std::move(bytes));
  co_return as_result(sent);
}

// True means the bytes were handed to the connection, false means try again later because the lock
// is taken or the buffer is too full, and an error means the channel is closed or the send failed.
Result<bool> DataTileChannel::try_send(std::span<const std::uint8_t> bytes) {
  const auto& inner = channel_->inner();
  if (inner->closed.load()) return fail("data channel closed");
  {
    auto connection = inner->connection->try_lock();
    if (!connection) return false;
    const rtc::ChannelInfo* info = (*connection)->data_channel(channel_->id());
    if (info == nullptr) return fail("data channel closed");
    const std::uint64_t buffered = info->buffered_amount;
    // Kept for buffered_amount to answer with while someone else holds the lock.
    last_buffered_.store(buffered);
    const std::uint64_t limit = inner->data_channel_send_limit;
    // An empty buffer takes a message of any size, so one larger than the limit can still go out.
    // Otherwise the sum must fit: with a limit of 4194304 and 1048576 bytes to send, up to 3145728
    // may be waiting. Testing the size first keeps the unsigned subtraction from wrapping.
    if (buffered != 0 && (bytes.size() > limit || buffered > limit - bytes.size())) return false;
    auto sent = (*connection)->send(channel_->id(), bytes, inner->runtime->now());
    if (!sent) return fail(sent.error().message);
  }
  // The same signal the layer's own sends give the driver.
  if (!inner->write_pending.exchange(true))
    (void)inner->driver_events.try_send(webrtc::driver_event::WriteNotify{});
  return true;
}

// May be out of date: with the lock taken it returns the last level seen. A channel the connection
// no longer knows counts as 0, not as an error.
Result<std::uint64_t> DataTileChannel::buffered_amount() {
  const auto& inner = channel_->inner();
  auto connection = inner->connection->try_lock();
  if (!connection) return last_buffered_.load();
  const rtc::ChannelInfo* info = (*connection)->data_channel(channel_->id());
  if (info == nullptr) return std::uint64_t{0};
  last_buffered_.store(info->buffered_amount);
  return info->buffered_amount;
}

// Passes on only the kind of event; a message's content is not part of the result. Nothing means
// the channel has no more events.
lossless::Task<std::optional<lossless::TileChannelEvent>> DataTileChannel::poll_event() {
  using Kind = webrtc::DataChannelEvent::Kind;
  auto event = co_await channel_->poll_event();
  if (!event) co_return std::nullopt;
  switch (event->kind) {
    case Kind::Message:
      co_return lossless::TileChannelEvent::kMessage;
    case Kind::Open:
      co_return lossless::TileChannelEvent::kOpen;
    case Kind::Closing:
    case Kind::Close:
      co_return lossless::TileChannelEvent::kClose;
    default:
      co_return lossless::TileChannelEvent::kOther;
  }
}

lossless::Task<Result<void>> DataTileChannel::close() {
  auto closed = co_await channel_->close();
  co_return as_result(closed);
}

boost::asio::awaitable<Result<void>> DataTextChannel::send_text(std::string text) {
  auto sent = co_await channel_->send_text(std::move(text));
  co_return as_result(sent);
}

boost::asio::awaitable<Result<void>> LocalVideoTrack::write_rtp(rtc::rtp::Packet packet) {
  auto written = co_await track_->write_rtp(std::move(packet));
  co_return as_result(written);
}

// Reads the track's RTCP items and discards them. It ends when a stop is requested or, once a
// queue has closed, when the track is no longer bound.
boost::asio::awaitable<void> drain_track_rtcp(std::shared_ptr<session::SessionShared> shared,
                                              std::shared_ptr<webrtc::TrackLocalStaticRtp> track) {
  while (!shared->stop_requested.load()) {
    // Holds the track's RTCP lock while it waits; a rebind closes the old queue first.
    while (true) {
      std::optional<webrtc::LocalTrackRtcpItem> item = co_await track->read_rtcp();
      if (!item) break;
    }
    // The session's end closes the queue after it set stop_requested: no reason to wait on.
    if (shared->stop_requested.load() || !track->is_bound()) co_return;
    // After a rebind the outer loop reads the new queue. The pause keeps it from spinning if reads
    // keep returning nothing at once.
    co_await webrtc::sleep_until(*shared->clock,
                                 shared->clock->now() + std::chrono::milliseconds(100));
  }
}

}  // namespace tq::core
