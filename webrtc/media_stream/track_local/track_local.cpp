#include "webrtc/media_stream/track_local/track_local.hpp"

namespace webrtc {
namespace {

rtc::Error not_bound() { return {rtc::ErrorKind::kInvalidState, "track is not binding yet"}; }

// Sends one command, waiting for room; the refused command's error once the driver has gone.
Task<rtc::Result<void>> send_command(primitives::Sender<DriverEvent> events, DriverEvent event) {
  auto refused = co_await events.send(std::move(event));
  if (refused) co_return tq::Unexpected(send_error(*refused));
  co_return rtc::Result<void>{};
}

}  // namespace

Task<void> TrackLocalStaticRtp::bind(TrackBinding binding, LocalTrackRtcpQueue rtcp) {
  {
    auto slot = co_await binding_.lock();
    *slot = std::move(binding);  // the old binding and its command-sender copy go here
    bound_ = true;
  }
  auto queue = co_await rtcp_.lock();
  *queue = std::move(rtcp);
}

Task<void> TrackLocalStaticRtp::unbind() {
  {
    auto slot = co_await binding_.lock();
    slot->reset();
    bound_ = false;
  }
  auto queue = co_await rtcp_.lock();
  queue->reset();
}

bool TrackLocalStaticRtp::is_bound() const { return bound_; }

Task<std::optional<std::pair<primitives::Sender<DriverEvent>, RTCRtpSenderId>>>
TrackLocalStaticRtp::bound_sender() {
  auto slot = co_await binding_.lock();
  if (!*slot) co_return std::nullopt;
  co_return std::make_pair((*slot)->driver_events, (*slot)->sender_id);
}

Task<rtc::Result<void>> TrackLocalStaticRtp::write_rtp(rtc::rtp::Packet packet) {
  // The binding lock is held only to copy the sender: a writer waiting for room in the
  // driver's queue holds up neither bind nor unbind.
  auto bound = co_await bound_sender();
  if (!bound) co_return tq::Unexpected(not_bound());
  DriverEvent event = driver_event::SenderRtp{bound->second, std::move(packet)};
  auto sent = co_await send_command(std::move(bound->first), std::move(event));
  co_return sent;
}

Task<rtc::Result<void>> TrackLocalStaticRtp::write_rtcp(std::vector<rtc::rtcp::Packet> packets) {
  auto bound = co_await bound_sender();
  if (!bound) co_return tq::Unexpected(not_bound());
  DriverEvent event = driver_event::SenderRtcp{bound->second, std::move(packets)};
  auto sent = co_await send_command(std::move(bound->first), std::move(event));
  co_return sent;
}

Task<std::optional<LocalTrackRtcpItem>> TrackLocalStaticRtp::read_rtcp() {
  // Held while waiting, so that concurrent readers take turns.
  auto queue = co_await rtcp_.lock();
  if (!*queue) co_return std::nullopt;
  auto item = co_await (*queue)->recv();
  co_return item;
}

}  // namespace webrtc
