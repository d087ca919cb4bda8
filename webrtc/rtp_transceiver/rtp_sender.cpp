/*
 * Runs the asynchronous operations of the sender and receiver handles. An operation turns its weak
 * reference to the connection's shared state into a strong one, waits for the connection lock,
 * then passes the transceiver index to the core and returns the core's answer. If the shared state
 * is already gone, it fails with the not-found error of its own side before waiting for a lock.
 * The strong reference is declared before the lock guard, so the guard is released first and the
 * mutex outlives it.
 */
#include "webrtc/rtp_transceiver/rtp_sender.hpp"

namespace webrtc {
namespace {

using Pc = rtc::RTCPeerConnection;

rtc::Error sender_gone() { return {rtc::ErrorKind::kNotFound, "RTPSender not existed"}; }
rtc::Error receiver_gone() { return {rtc::ErrorKind::kNotFound, "RTPReceiver not existed"}; }

// The DTLS handle a sender or receiver sees, once its transceiver has a mid.
std::optional<std::shared_ptr<DtlsTransport>> dtls_handle(
    const Pc& pc, const std::shared_ptr<PeerConnectionInner>& inner, TransportOwner owner) {
  // The index is used without a range test: both callers run sender_check or receiver_check first,
  // under the same connection lock, so the transceiver is known to exist here.
  if (!pc.get_transceivers()[owner.index].mid) return std::nullopt;
  const auto ids = pc.transport_ids();
  // A new handle object is made on each call, so two calls give different pointers even for the
  // same transport.
  return std::make_shared<DtlsTransport>(owner, inner, ids.dtls, ids.ice);
}

}  // namespace

Task<rtc::Result<std::optional<rtc::media::RTCRtpCapabilities>>> RtpSender::get_capabilities(
    rtc::RtpCodecKind kind) const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(sender_gone());
  auto pc = co_await inner->connection->lock();
  // True asks for the sending side, false in the receiver's version for the receiving side. index_
  // is read after the wait for the lock, so the handle must live until the task has finished.
  co_return pc->get_capabilities(index_, kind, true);
}

Task<rtc::Result<void>> RtpSender::set_parameters(rtc::RTCRtpSendParameters parameters) const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(sender_gone());
  auto pc = co_await inner->connection->lock();
  // The time comes from the connection's runtime, so a test that drives the runtime's clock also
  // drives what the core sees.
  co_return pc->set_parameters(index_, parameters, inner->runtime->now());
}

Task<rtc::Result<rtc::RTCRtpSendParameters>> RtpSender::get_parameters() const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(sender_gone());
  auto pc = co_await inner->connection->lock();
  co_return pc->get_parameters(index_);
}

Task<rtc::Result<void>> RtpSender::replace_track(std::shared_ptr<TrackLocal> track) const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(sender_gone());
  // Copied before the first wait, so nothing below reads this handle again.
  const uint64_t index = index_;
  auto pc = co_await inner->connection->lock();
  // Checked before the track is asked for its description, so a missing sender fails without
  // waiting for the track. The connection lock stays held until the core has made the change, so
  // the answer cannot go stale in between.
  auto checked = pc->sender_check(index);
  if (!checked) co_return checked;
  // The track's description lock is taken inside the connection lock, never the other way.
  auto description = co_await track->record();
  co_return pc->replace_track(index, std::move(description), inner->runtime->now());
}

Task<rtc::Result<void>> RtpSender::set_streams(std::vector<std::string> streams) const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(sender_gone());
  auto pc = co_await inner->connection->lock();
  co_return pc->set_streams(index_, std::move(streams), inner->runtime->now());
}

Task<rtc::Result<rtc::StatsReport>> RtpSender::get_stats(Instant now) const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(sender_gone());
  auto pc = co_await inner->connection->lock();
  // Checking first makes a missing sender an error instead of leaving it to the stats selector.
  // The report uses the caller's `now`, not the runtime's clock.
  auto checked = pc->sender_check(index_);
  // The check yields a result without a value and this method returns a different result type, so
  // only the error is carried over.
  if (!checked) co_return tq::Unexpected(std::move(checked).error());
  co_return pc->get_stats(now, rtc::StatsSelector::sender(index_));
}

Task<rtc::Result<std::optional<std::shared_ptr<DtlsTransport>>>> RtpSender::transport() const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(sender_gone());
  auto pc = co_await inner->connection->lock();
  auto checked = pc->sender_check(index_);
  if (!checked) co_return tq::Unexpected(std::move(checked).error());
  co_return dtls_handle(*pc, inner, TransportOwner::sender(index_));
}

Task<rtc::Result<std::optional<rtc::media::RTCRtpCapabilities>>> RtpReceiver::get_capabilities(
    rtc::RtpCodecKind kind) const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(receiver_gone());
  auto pc = co_await inner->connection->lock();
  co_return pc->get_capabilities(index_, kind, false);
}

Task<rtc::Result<rtc::RTCRtpReceiveParameters>> RtpReceiver::get_parameters() const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(receiver_gone());
  auto pc = co_await inner->connection->lock();
  co_return pc->get_receive_parameters(index_);
}

Task<rtc::Result<std::vector<rtc::RTCRtpContributingSource>>>
RtpReceiver::get_contributing_sources() const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(receiver_gone());
  auto pc = co_await inner->connection->lock();
  co_return pc->get_contributing_sources(index_);
}

Task<rtc::Result<std::vector<rtc::RTCRtpSynchronizationSource>>>
RtpReceiver::get_synchronization_sources() const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(receiver_gone());
  auto pc = co_await inner->connection->lock();
  co_return pc->get_synchronization_sources(index_);
}

Task<rtc::Result<rtc::StatsReport>> RtpReceiver::get_stats(Instant now) const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(receiver_gone());
  auto pc = co_await inner->connection->lock();
  // The receiver's own check: the transceiver must exist and its direction must receive. No
  // attached track is needed, unlike for a sender.
  auto checked = pc->receiver_check(index_);
  if (!checked) co_return tq::Unexpected(std::move(checked).error());
  co_return pc->get_stats(now, rtc::StatsSelector::receiver(index_));
}

Task<rtc::Result<std::optional<std::shared_ptr<DtlsTransport>>>> RtpReceiver::transport() const {
  auto inner = inner_.lock();
  if (!inner) co_return tq::Unexpected(receiver_gone());
  auto pc = co_await inner->connection->lock();
  // This must come before dtls_handle, which indexes the transceiver list with the same index.
  auto checked = pc->receiver_check(index_);
  if (!checked) co_return tq::Unexpected(std::move(checked).error());
  co_return dtls_handle(*pc, inner, TransportOwner::receiver(index_));
}

}  // namespace webrtc
