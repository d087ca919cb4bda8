/*
 * Implements the transceiver handle, the exchange of its sender, and the lookup that keeps one
 * handle per index. Direction, mid and codec preferences live in the core and are reached under
 * the connection lock, while the sender and receiver objects sit in slots of the handle with locks
 * of their own. Reading a slot first checks the index in the core, lets go of the connection lock
 * and only then locks the slot. set_sender holds the slot and takes the connection lock inside it.
 */
#include "webrtc/rtp_transceiver/rtp_transceiver.hpp"

namespace webrtc {
namespace {

rtc::Error transceiver_gone() { return {rtc::ErrorKind::kNotFound, "RTPTransceiver not existed"}; }

// Runs `read` on the stack's transceiver under the connection lock once the index exists.
template <class T, class F>
Task<rtc::Result<T>> with_transceiver(std::weak_ptr<PeerConnectionInner> weak, uint64_t index,
                                      F read) {
  // The weak reference, the index and `read` are the task's own copies, so the handle that started
  // it may go away while the task waits.
  auto inner = weak.lock();
  if (!inner) co_return tq::Unexpected(transceiver_gone());
  auto pc = co_await inner->connection->lock();
  // Checked under the same lock that `read` runs in, so the reference passed to it is valid. With
  // two transceivers, indexes 0 and 1 pass and 2 is refused.
  if (index >= pc->get_transceivers().size()) co_return tq::Unexpected(transceiver_gone());
  co_return read(*pc, pc->get_transceivers()[index]);
}

}  // namespace

Task<rtc::Result<std::optional<std::string>>> RtpTransceiver::mid() const {
  return with_transceiver<std::optional<std::string>>(
      inner_, index_, [](auto&, const rtc::RTCRtpTransceiver& t) {
        // Success with an empty optional means the transceiver exists but has no mid yet; a
        // missing transceiver is an error instead.
        return rtc::Result<std::optional<std::string>>(t.mid);
      });
}

Task<rtc::Result<rtc::RTCRtpTransceiverDirection>> RtpTransceiver::direction() const {
  return with_transceiver<rtc::RTCRtpTransceiverDirection>(
      inner_, index_, [](auto&, const rtc::RTCRtpTransceiver& t) {
        return rtc::Result<rtc::RTCRtpTransceiverDirection>(t.direction);
      });
}

Task<rtc::Result<rtc::RTCRtpTransceiverDirection>> RtpTransceiver::current_direction() const {
  return with_transceiver<rtc::RTCRtpTransceiverDirection>(
      inner_, index_, [](auto&, const rtc::RTCRtpTransceiver& t) {
        return rtc::Result<rtc::RTCRtpTransceiverDirection>(t.current_direction);
      });
}

Task<rtc::Result<void>> RtpTransceiver::set_direction(
    rtc::RTCRtpTransceiverDirection direction) const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(transceiver_gone());
  auto pc = co_await inner->connection->lock();
  // There is no range test here: the core checks the index itself and its error is returned as it
  // is.
  co_return pc->set_direction(index_, direction, inner->runtime->now());
}

Task<rtc::Result<void>> RtpTransceiver::stop() const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(transceiver_gone());
  auto pc = co_await inner->connection->lock();
  co_return pc->stop_transceiver(index_, inner->runtime->now());
}

Task<rtc::Result<void>> RtpTransceiver::set_codec_preferences(
    std::vector<rtc::RTCRtpCodecParameters> codecs) const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(transceiver_gone());
  auto pc = co_await inner->connection->lock();
  co_return pc->set_codec_preferences(index_, std::move(codecs), inner->runtime->now());
}

Task<rtc::Result<std::optional<std::shared_ptr<RtpSender>>>> RtpTransceiver::sender() const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(transceiver_gone());
  auto slot = sender_slot_;
  {
    // The block ends the connection lock before the slot is locked. Holding both here could
    // deadlock with set_sender, which keeps the slot while it waits for the connection lock.
    auto pc = co_await inner->connection->lock();
    if (index_ >= pc->get_transceivers().size()) co_return tq::Unexpected(transceiver_gone());
  }
  auto content = co_await slot->lock();
  co_return *content;
}

Task<rtc::Result<std::optional<std::shared_ptr<RtpReceiver>>>> RtpTransceiver::receiver() const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(transceiver_gone());
  auto slot = receiver_slot_;
  {
    auto pc = co_await inner->connection->lock();
    if (index_ >= pc->get_transceivers().size()) co_return tq::Unexpected(transceiver_gone());
  }
  auto content = co_await slot->lock();
  co_return *content;
}

Task<bool> RtpTransceiver::set_sender(std::optional<std::shared_ptr<RtpSender>> sender) const {
  auto inner = inner_.lock();
  if (!inner) co_return false;
  // Held to the end, so two concurrent replacements run one after the other and their binds and
  // unbinds do not mix.
  auto slot = co_await sender_slot_->lock();
  auto old = std::move(*slot);
  // Needed because a moved-from optional still counts as filled: without the reset the slot would
  // hold a null sender and look occupied.
  slot->reset();
  if (old) {
    // The id is fetched before the queue map is locked, so the map is not held while waiting for
    // the track.
    auto old_id = co_await (*old)->track()->id();
    {
      // Dropping the entry closes the track's RTCP queue when it was the last sending end.
      auto rtcp = co_await inner->local_track_rtcp->lock();
      rtcp->erase(old_id);
    }
    co_await (*old)->track()->unbind();
    old.reset();
  }
  // Passing no sender just clears the slot, and that counts as success.
  if (!sender) co_return true;
  // Read before the queue is made, so a failure here leaves no entry in the map. It takes the
  // connection lock, so the caller must not hold it.
  auto params = co_await (*sender)->get_parameters();
  if (!params) co_return false;
  auto id = co_await (*sender)->track()->id();
  // The first half goes into the shared map under the track's id, the second to the track when it
  // is bound.
  auto rtcp_channel = primitives::channel<LocalTrackRtcpItem>(primitives::kChannelCapacity);
  {
    auto rtcp = co_await inner->local_track_rtcp->lock();
    (*rtcp)[id] = std::move(rtcp_channel.first);  // a later track with the same id wins
  }
  TrackBinding binding{params->rtp_parameters(), inner->driver_events, (*sender)->id()};
  // The slot is filled only after the bind has finished, and the slot lock hides the steps in
  // between.
  co_await (*sender)->track()->bind(std::move(binding), std::move(rtcp_channel.second));
  *slot = std::move(sender);
  co_return true;
}

std::shared_ptr<RtpTransceiver> transceiver_handle(
    TransceiverHandles& handles, const std::shared_ptr<PeerConnectionInner>& inner,
    uint64_t index) {
  // Indexing creates an empty entry for a new index and the next line fills it; the caller's lock
  // keeps others from seeing it null.
  auto& entry = handles[index];
  if (!entry) entry = std::make_shared<RtpTransceiver>(inner, index);
  return entry;
}

Task<std::shared_ptr<RtpReceiver>> attach_receiver(std::shared_ptr<PeerConnectionInner> inner,
                                                   uint64_t index,
                                                   std::shared_ptr<TrackRemote> track) {
  auto handles = co_await inner->transceiver_handles->lock();
  auto handle = transceiver_handle(*handles, inner, index);
  auto receiver = std::make_shared<RtpReceiver>(inner, std::move(track), index);
  // Taken inside the map lock, which follows the lock order. A receiver replaced here lives on for
  // those who still hold it.
  auto slot = co_await handle->receiver_slot()->lock();
  *slot = receiver;
  co_return receiver;
}

}  // namespace webrtc
