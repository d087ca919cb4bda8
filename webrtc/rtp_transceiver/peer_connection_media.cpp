// The connection's media operations: list, add and remove senders, receivers and
// transceivers. Each does its stack step under the connection lock, releases it, and only
// then takes `transceiver_handles` to attach the track to the sender's handle.

#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/rtp_transceiver/rtp_transceiver.hpp"

namespace webrtc {
namespace {

// Hands out the connection's senders, receivers and transceivers as handles, while the stack
// addresses transceivers by index. The add operations pass a track's description or a kind to the
// stack, keep the index it answers, and then bind a sender to the handle for that index. The list
// operations start from the stack's transceiver count and read senders and receivers off the
// resulting handles. The two locks are not held together, so the index or count is all that links
// the two steps, and the stack may change between them.
rtc::Error sender_gone() { return {rtc::ErrorKind::kNotFound, "RTPSender not existed"}; }

// Attaches a new sender for `track` to the handle of `index`, under the map lock.
Task<rtc::Result<std::shared_ptr<RtpSender>>> attach_sender(
    std::shared_ptr<PeerConnectionInner> inner, uint64_t index, std::shared_ptr<TrackLocal> track) {
  // The guard lives in the coroutine's frame, so the map stays locked while set_sender is awaited
  // and no other task can change the slot meanwhile.
  auto handles = co_await inner->transceiver_handles->lock();
  auto handle = transceiver_handle(*handles, inner, index);
  auto sender = std::make_shared<RtpSender>(inner, std::move(track), index);
  // A sender whose track could not be bound is no sender the caller can write through.
  const bool bound = co_await handle->set_sender(sender);
  if (!bound) co_return tq::Unexpected(sender_gone());
  co_return sender;
}

Task<rtc::Result<std::shared_ptr<RtpTransceiver>>> attach_transceiver(
    std::shared_ptr<PeerConnectionInner> inner, uint64_t index, std::shared_ptr<TrackLocal> track) {
  auto handles = co_await inner->transceiver_handles->lock();
  auto handle = transceiver_handle(*handles, inner, index);
  // Without a track the handle is returned with no sender bound, which is a normal result and not
  // an error.
  if (track) {
    auto sender = std::make_shared<RtpSender>(inner, std::move(track), index);
    const bool bound = co_await handle->set_sender(sender);
    if (!bound) co_return tq::Unexpected(sender_gone());
  }
  co_return handle;
}

}  // namespace

Task<std::vector<std::shared_ptr<RtpTransceiver>>> PeerConnection::get_transceivers() {
  // The local copy lives in the coroutine's frame and keeps the shared state alive even if the
  // PeerConnection goes away while this is suspended.
  auto inner = inner_;
  size_t count = 0;
  {
    auto pc = co_await inner->connection->lock();
    count = pc->get_transceivers().size();
  }
  auto handles = co_await inner->transceiver_handles->lock();
  // Handles at or past the count match no transceiver in the stack; left in the map, they could be
  // taken for a later transceiver with the same index. With a count of 2, keys 0 and 1 stay.
  std::erase_if(*handles, [&](const auto& entry) { return entry.first >= count; });
  std::vector<std::shared_ptr<RtpTransceiver>> out;
  for (uint64_t i = 0; i < count; ++i) out.push_back(transceiver_handle(*handles, inner, i));
  co_return out;
}

Task<std::vector<std::shared_ptr<RtpSender>>> PeerConnection::get_senders() {
  auto transceivers = co_await get_transceivers();
  std::vector<std::shared_ptr<RtpSender>> out;
  for (const auto& t : transceivers) {
    auto sender = co_await t->sender();
    // The first test is for a failed call, the second for a transceiver that has no sender. Both
    // are skipped, so the list can be shorter than the list of transceivers and its positions are
    // not transceiver indices.
    if (sender && *sender) out.push_back(**sender);
  }
  co_return out;
}

Task<std::vector<std::shared_ptr<RtpReceiver>>> PeerConnection::get_receivers() {
  auto transceivers = co_await get_transceivers();
  std::vector<std::shared_ptr<RtpReceiver>> out;
  for (const auto& t : transceivers) {
    auto receiver = co_await t->receiver();
    // A failed call or a missing receiver leaves the entry out instead of failing the whole list.
    if (receiver && *receiver) out.push_back(**receiver);
  }
  co_return out;
}

Task<rtc::Result<std::shared_ptr<RtpSender>>> PeerConnection::add_track(
    std::shared_ptr<TrackLocal> track) {
  auto inner = inner_;
  uint64_t index = 0;
  {
    auto pc = co_await inner->connection->lock();
    // The track must not be null, as it is dereferenced here. Only its description goes to the
    // stack; the track itself moves into the sender after the stack has accepted it.
    auto description = co_await track->record();
    auto added = pc->add_track(std::move(description), inner->runtime->now());
    if (!added) co_return tq::Unexpected(std::move(added).error());
    index = *added;
  }
  auto sender = co_await attach_sender(inner, index, std::move(track));
  co_return sender;
}

Task<rtc::Result<void>> PeerConnection::remove_track(std::shared_ptr<RtpSender> sender) {
  auto inner = inner_;
  const uint64_t index = sender->id().value();
  {
    auto pc = co_await inner->connection->lock();
    auto removed = pc->remove_track(index, inner->runtime->now());
    // A refusal returns before the handles are touched, so the handle keeps its sender.
    if (!removed) co_return removed;
  }
  // Acts on the transceiver the sender's id names, whichever handle sits in its slot.
  auto handles = co_await inner->transceiver_handles->lock();
  auto entry = handles->find(index);
  if (entry == handles->end())
    co_return tq::Unexpected(rtc::Error{rtc::ErrorKind::kNotFound, "RTPTransceiver not existed"});
  auto handle = entry->second;
  // Only the sender is cleared. The handle stays in the map, so the transceiver keeps its index
  // and is still listed.
  co_await handle->set_sender(std::nullopt);
  co_return rtc::Result<void>{};
}

Task<rtc::Result<std::shared_ptr<RtpTransceiver>>> PeerConnection::add_transceiver_from_track(
    std::shared_ptr<TrackLocal> track, std::optional<rtc::RTCRtpTransceiverInit> init) {
  auto inner = inner_;
  uint64_t index = 0;
  {
    auto pc = co_await inner->connection->lock();
    auto description = co_await track->record();
    auto added =
        pc->add_transceiver_from_track(std::move(description), init, inner->runtime->now());
    // On a refusal no handle has been looked up or changed, and the index is not used.
    if (!added) co_return tq::Unexpected(std::move(added).error());
    index = *added;
  }
  auto transceiver = co_await attach_transceiver(inner, index, std::move(track));
  co_return transceiver;
}

Task<rtc::Result<std::shared_ptr<RtpTransceiver>>> PeerConnection::add_transceiver_from_kind(
    rtc::RtpCodecKind kind, std::optional<rtc::RTCRtpTransceiverInit> init) {
  auto inner = inner_;
  uint64_t index = 0;
  std::shared_ptr<TrackLocal> track;
  {
    auto pc = co_await inner->connection->lock();
    auto added = pc->add_transceiver_from_kind(kind, init, inner->runtime->now());
    if (!added) co_return tq::Unexpected(std::move(added).error());
    index = *added;
    // A sending transceiver got a track description of the stack's making.
    const auto& t = pc->get_transceivers()[index];
    // Read under the same lock as the add, while the index is sure to name the new transceiver. If
    // it does not send, track stays null and attach_transceiver returns a handle without binding a
    // sender.
    if (rtc::media::has_send(t.direction) && t.has_sender())
      track = TrackLocalStaticRtp::make(*t.sender.track);
  }
  auto transceiver = co_await attach_transceiver(inner, index, std::move(track));
  co_return transceiver;
}

}  // namespace webrtc
