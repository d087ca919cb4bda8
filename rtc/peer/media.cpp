// The connection's side of its media core: calls passed on, and after each one the core's
// outputs taken (a request for negotiation, track events, protected datagrams), so that
// they keep their place among the connection's own.

#include <charconv>

#include "rtc/peer/peer_connection.hpp"

namespace rtc {

// The flag folds several changes into one event: adding three tracks in a row while stable raises
// a single NegotiationNeeded. In other signaling states no event is queued.
void RTCPeerConnection::raise_negotiation_needed() {
  if (!negotiation_needed_ && signaling_ == RTCSignalingState::kStable) {
    negotiation_needed_ = true;
    events_.push_back(event::NegotiationNeeded{});
  }
}

// Empties the media core's queues into the connection's own, with the negotiation request ahead of
// the other events. Each queue is read until it has nothing left, so nothing waits for the next
// call.
void RTCPeerConnection::drain_media() {
  if (media_.take_negotiation_request()) raise_negotiation_needed();
  while (auto e = media_.poll_event()) events_.push_back(std::move(*e));
  while (auto p = media_.poll_transmit()) data_out_.push_back(std::move(*p));
}

// The argument is evaluated before the body runs, so the media call is already done when its
// outputs are drained. A failed result is drained too and then returned unchanged.
template <class R>
R RTCPeerConnection::drained(R result) {
  drain_media();
  return result;
}

// This and the changing calls below follow one pattern: note the time, make the call, drain. A new
// call that skips the drain would leave its events and datagrams waiting until some later call.
Result<size_t> RTCPeerConnection::add_transceiver_from_kind(
    RtpCodecKind kind, const std::optional<RTCRtpTransceiverInit>& init, Instant now) {
  note_now(now);
  return drained(media_.add_transceiver_from_kind(kind, init));
}

Result<size_t> RTCPeerConnection::add_transceiver_from_track(
    TrackLocalInfo track, const std::optional<RTCRtpTransceiverInit>& init, Instant now) {
  note_now(now);
  return drained(media_.add_transceiver_from_track(std::move(track), init));
}

Result<size_t> RTCPeerConnection::add_track(TrackLocalInfo track, Instant now) {
  note_now(now);
  return drained(media_.add_track(std::move(track)));
}

Result<void> RTCPeerConnection::remove_track(size_t sender, Instant now) {
  note_now(now);
  return drained(media_.remove_track(sender));
}

Result<void> RTCPeerConnection::replace_track(size_t sender, TrackLocalInfo track, Instant now) {
  note_now(now);
  return drained(media_.replace_track(sender, std::move(track)));
}

Result<void> RTCPeerConnection::set_codec_preferences(size_t transceiver,
                                                      std::vector<RTCRtpCodecParameters> codecs,
                                                      Instant now) {
  note_now(now);
  return drained(media_.set_codec_preferences(transceiver, std::move(codecs)));
}

Result<void> RTCPeerConnection::set_direction(size_t transceiver,
                                              RTCRtpTransceiverDirection direction, Instant now) {
  note_now(now);
  return drained(media_.set_direction(transceiver, direction));
}

Result<void> RTCPeerConnection::stop_transceiver(size_t transceiver, Instant now) {
  note_now(now);
  return drained(media_.stop_transceiver(transceiver));
}

// Only reads, so there is nothing to drain.
Result<RTCRtpSendParameters> RTCPeerConnection::get_parameters(size_t sender) const {
  return media_.get_parameters(sender);
}

Result<void> RTCPeerConnection::set_parameters(size_t sender,
                                               const RTCRtpSendParameters& parameters,
                                               Instant now) {
  note_now(now);
  return drained(media_.set_parameters(sender, parameters));
}

Result<void> RTCPeerConnection::set_streams(size_t sender, std::vector<std::string> streams,
                                            Instant now) {
  note_now(now);
  return drained(media_.set_streams(sender, std::move(streams)));
}

RTCRtpTransceiver* RTCPeerConnection::transceiver_by_mid(const std::string& mid) {
  return media_.transceiver_by_mid(mid);
}

// Returns one more than the highest numeric mid seen among the transceivers, the data section and
// the remote description. Mids "0", "audio" and "3" give "4"; with no numeric mid it is "0".
// Nothing is reserved, so the caller must store the result before asking again.
std::string RTCPeerConnection::next_mid() const {
  uint64_t next = 0;
  auto consider = [&](const std::optional<std::string>& mid) {
    if (!mid) return;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(mid->data(), mid->data() + mid->size(), v);
    // The whole mid has to be a number; "3a" is skipped, as it cannot equal a purely numeric mid.
    if (ec == std::errc() && p == mid->data() + mid->size()) next = std::max(next, v + 1);
  };
  for (const auto& t : media_.transceivers()) consider(t.mid);
  consider(data_mid_);
  const auto& remote = current_remote_ ? current_remote_ : pending_remote_;
  if (remote && remote->parsed)
    for (const auto& m : remote->parsed->media) consider(m.mid());
  return std::to_string(next);
}

// The media core writes the section, and the callback adds what only the connection knows: ICE
// credentials, fingerprint and DTLS role. Offers pass null for remote, answers the offered
// section.
void RTCPeerConnection::add_media_section(sdp::SessionDescription& sd, RTCRtpTransceiver& t,
                                          sdp::Setup setup, const sdp::MediaDescription* remote) {
  media_.add_media_section(
      sd, t, [&](sdp::MediaDescription& m) { add_common_attributes(m, setup); }, remote);
}

void RTCPeerConnection::apply_remote_media(const sdp::SessionDescription& sd, RTCSdpType type) {
  media_.apply_remote_media(sd, type);
}

void RTCPeerConnection::apply_local_media(const sdp::SessionDescription& sd, RTCSdpType type) {
  media_.apply_local_media(sd, type);
}

void RTCPeerConnection::start_srtp() {
  // Does nothing until the DTLS transport exists and the media core asks for keys, so it may be
  // called before either is true.
  if (!dtls_transport() || !media_.wants_keys()) return;
  media_.start(dtls_transport()->srtp_keying_material());
}

// The media core gets the time and the transport directly; the protected datagrams it produces
// reach data_out_ through the drain.
Result<void> RTCPeerConnection::write_rtp(size_t sender, rtp::Packet packet, Instant now) {
  return drained(media_.write_rtp(sender, std::move(packet), now, data_transport()));
}

Result<void> RTCPeerConnection::write_rtcp(std::vector<rtcp::Packet> packets, Instant now) {
  return drained(media_.write_rtcp(std::move(packets), now, data_transport()));
}

void RTCPeerConnection::handle_media_packet(const TaggedPacket& packet) {
  media_.handle_receive(packet, data_transport());
  // A received packet can itself cause output, such as the event for a track's first packet, so
  // the queues are drained here as well.
  drain_media();
}

// Media items are not part of drain_media; they stay in the media core until this call fetches
// them.
std::vector<MediaItem> RTCPeerConnection::take_media() { return media_.take_media(); }

}  // namespace rtc
