// Offers, answers and the descriptions they apply. The stack does the offer/answer work; the
// layer adds the lock, the time, the rebind request for the driver, the gathering request
// after a local description and the wake-up after a remote one.
#include "rtc/peer/ice_credentials.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"

namespace webrtc {

using Description = std::optional<rtc::RTCSessionDescription>;

Task<rtc::Result<rtc::RTCSessionDescription>> PeerConnection::create_offer(
    std::optional<rtc::RTCOfferOptions> options) {
  // Raised before the lock and kept even when the stack then refuses the offer.
  if (options && options->ice_restart && inner_->rebind_on_ice_restart)
    inner_->ice_restart_pending.store(true);
  auto connection = co_await inner_->connection->lock();
  co_return connection->create_offer(options, inner_->runtime->now());
}

Task<rtc::Result<rtc::RTCSessionDescription>> PeerConnection::create_answer(
    std::optional<rtc::RTCAnswerOptions> options) {
  auto connection = co_await inner_->connection->lock();
  co_return connection->create_answer(options, inner_->runtime->now());
}

Task<rtc::Result<void>> PeerConnection::set_local_description(rtc::RTCSessionDescription desc) {
  auto inner = inner_;
  {
    auto connection = co_await inner->connection->lock();
    auto applied = connection->set_local_description(std::move(desc), inner->runtime->now());
    if (!applied) co_return applied;
  }
  // Sent without the lock, so the driver can take it while this waits for room.
  DriverEvent gather = driver_event::IceGathering{};
  auto unsent = co_await inner->driver_events.send(std::move(gather));
  if (unsent) co_return tq::Unexpected(send_error(*unsent));
  co_return rtc::Result<void>{};
}

Task<Description> PeerConnection::local_description() {
  auto connection = co_await inner_->connection->lock();
  co_return connection->local_description();
}

Task<Description> PeerConnection::current_local_description() {
  auto connection = co_await inner_->connection->lock();
  co_return connection->current_local_description();
}

Task<Description> PeerConnection::pending_local_description() {
  auto connection = co_await inner_->connection->lock();
  co_return connection->pending_local_description();
}

Task<std::optional<bool>> PeerConnection::can_trickle_ice_candidates() {
  auto connection = co_await inner_->connection->lock();
  co_return connection->can_trickle_ice_candidates();
}

Task<rtc::Result<void>> PeerConnection::set_remote_description(rtc::RTCSessionDescription desc) {
  auto inner = inner_;
  {
    auto connection = co_await inner->connection->lock();
    // A new remote offer with other credentials is an ICE restart by the peer: the driver
    // rebinds when the answer to it is applied and gathering starts.
    if (inner->rebind_on_ice_restart && desc.sdp_type != rtc::RTCSdpType::kAnswer) {
      if (auto current = connection->current_remote_description()) {
        auto before = rtc::peer::ice_credentials(current->sdp);
        auto after = rtc::peer::ice_credentials(desc.sdp);
        if (before && after && *before != *after) inner->ice_restart_pending.store(true);
      }
    }
    auto applied = connection->set_remote_description(std::move(desc), inner->runtime->now());
    if (!applied) co_return applied;
  }
  co_await notify_driver_write(inner);
  co_return rtc::Result<void>{};
}

Task<Description> PeerConnection::remote_description() {
  auto connection = co_await inner_->connection->lock();
  co_return connection->remote_description();
}

Task<Description> PeerConnection::current_remote_description() {
  auto connection = co_await inner_->connection->lock();
  co_return connection->current_remote_description();
}

Task<Description> PeerConnection::pending_remote_description() {
  auto connection = co_await inner_->connection->lock();
  co_return connection->pending_remote_description();
}

}  // namespace webrtc
