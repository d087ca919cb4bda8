// What the handles above the core read: checks, parameters, capabilities and source lists of
// senders and receivers, a selected statistics report, and the state of the transports.

#include <algorithm>
#include <atomic>
#include <charconv>

#include "rtc/peer/peer_connection.hpp"

namespace rtc {

TransportIds TransportIds::make() {
  // One counter for the process: a handle's ids never name another connection's transport.
  static std::atomic<uint64_t> next{1};
  // Reserves three consecutive numbers in one atomic step: the first call yields 1, 2, 3 and the
  // next 4, 5, 6. The step must match the number of ids returned, or two connections would share
  // one.
  const uint64_t base = next.fetch_add(3);
  return {base, base + 1, base + 2};
}

// Passes on only the failure of the media core's check; success carries no value.
Result<void> RTCPeerConnection::sender_check(size_t sender) const {
  TQ_TRY(media_.sender_check(sender));
  return {};
}

Result<void> RTCPeerConnection::receiver_check(size_t receiver) const {
  TQ_TRY(media_.receiver_check(receiver));
  return {};
}

Result<RTCRtpReceiveParameters> RTCPeerConnection::get_receive_parameters(size_t receiver) const {
  return media_.get_receive_parameters(receiver);
}

Result<std::optional<media::RTCRtpCapabilities>> RTCPeerConnection::get_capabilities(
    size_t transceiver, RtpCodecKind kind, bool sender) const {
  return media_.get_capabilities(transceiver, kind, sender);
}

Result<std::vector<RTCRtpContributingSource>> RTCPeerConnection::get_contributing_sources(
    size_t receiver) const {
  return media_.contributing_sources(receiver);
}

Result<std::vector<RTCRtpSynchronizationSource>> RTCPeerConnection::get_synchronization_sources(
    size_t receiver) const {
  return media_.synchronization_sources(receiver);
}

Result<TrackDescription> RTCPeerConnection::remote_track(size_t receiver) const {
  const auto& list = media_.transceivers();
  // The index comes from the caller, so it is checked before the list is read.
  if (receiver >= list.size()) return fail(ErrorKind::kNotFound, "RTPReceiver not existed");
  const auto& t = list[receiver];
  TrackDescription d;
  // A receiver without a track id gets one from its index, for example "remote-2" for receiver 2.
  // The label below copies the result, so it has to be set after this.
  d.id = t.receiver.track_id.empty() ? "remote-" + std::to_string(receiver) : t.receiver.track_id;
  d.stream_id = t.receiver.stream_id;
  d.label = d.id;
  d.kind = t.kind;
  // One coding is added in any case; its SSRC and codec keep their defaults while the receiver has
  // no SSRC or nothing is negotiated.
  TrackCoding coding;
  if (t.receiver.ssrc) coding.ssrc = t.receiver.ssrc->value();
  if (!t.negotiated.empty()) coding.codec = t.negotiated.front().capability;
  d.codings.push_back(std::move(coding));
  return d;
}

RTCSctpTransportState RTCPeerConnection::sctp_state() const {
  const auto* a = data_.sctp();
  // No association yet reads as connecting, the same as one that exists but has not begun.
  if (a == nullptr) return RTCSctpTransportState::kConnecting;
  switch (a->state()) {
    case sctp::SctpState::kNew:
    case sctp::SctpState::kConnecting:
      return RTCSctpTransportState::kConnecting;
    case sctp::SctpState::kConnected:
      return RTCSctpTransportState::kConnected;
    case sctp::SctpState::kClosed:
      break;
  }
  return RTCSctpTransportState::kClosed;
}

std::optional<uint32_t> RTCPeerConnection::sctp_max_message_size() const {
  if (!sctp_started()) return std::nullopt;
  // Prefers the current description, so a renegotiation in progress does not change the limit
  // until it completes.
  const auto& remote = current_remote_ ? current_remote_ : pending_remote_;
  std::optional<uint64_t> theirs;
  if (remote && remote->parsed)
    if (const auto* m = peer::data_section(*remote->parsed))
      if (auto v = m->value("max-message-size")) {
        uint64_t n = 0;
        // The whole value must be a number that fits 64 bits. "65536" is taken, while "65536x" or
        // an empty value leaves theirs unset, as if the attribute were absent.
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        if (ec == std::errc() && p == v->data() + v->size()) theirs = n;
      }
  uint32_t local = 262144;
  // A setting can only lower the limit: 100000 gives 100000, 1000000 stays at 262144, and 0 means
  // no setting and keeps 262144.
  if (settings_.max_message_size != 0) local = std::min(local, settings_.max_message_size);
  return sctp::negotiated_max_message_size(theirs, local);
}

std::optional<uint16_t> RTCPeerConnection::sctp_max_channels() const {
  const auto* a = data_.sctp();
  if (a == nullptr || a->state() != sctp::SctpState::kConnected) return std::nullopt;
  // A data channel uses the same stream id in both directions, so the smaller count is the bound:
  // 1024 inbound and 512 outbound give 512.
  return std::min(a->inbound_streams(), a->outbound_streams());
}

dtls::DtlsState RTCPeerConnection::dtls_state() const {
  const auto* d = data_.dtls();
  // Without a transport the handshake has not begun, which is reported as new.
  return d == nullptr ? dtls::DtlsState::kNew : d->state();
}

std::vector<std::vector<uint8_t>> RTCPeerConnection::dtls_remote_certificates() const {
  const auto* d = data_.dtls();
  if (d == nullptr) return {};
  return d->remote_certificates();
}

}  // namespace rtc
