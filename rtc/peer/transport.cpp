// The transport chain of a connection: ICE below DTLS below SCTP and the data channels, the
// RFC 7983 demultiplexing of what arrives, and the W3C connection state from ICE and DTLS.

#include <algorithm>
#include <cassert>

#include "rtc/common/demux.hpp"
#include "rtc/peer/peer_connection.hpp"
#include "tq-base/log.hpp"

namespace rtc {
namespace {

// Joins algorithm and value with a space, as in "sha-256 AB:CD:...", because that is the form
// Fingerprint::parse is given. Entries that do not parse are dropped without an error, so a list
// of only unreadable ones comes out empty.
std::vector<dtls::Fingerprint> to_dtls(const std::vector<sdp::Fingerprint>& list) {
  std::vector<dtls::Fingerprint> out;
  for (const auto& f : list)
    if (auto p = dtls::Fingerprint::parse(f.algorithm + " " + f.value)) out.push_back(*p);
  return out;
}

// The pointer refers into the optional itself, so it holds only until that description is
// replaced. Callers choose between two members with a conditional that yields an lvalue; choosing
// through a temporary copy would leave the pointer dangling. Null means there is no description or
// it was not parsed.
const sdp::SessionDescription* parsed_of(const std::optional<RTCSessionDescription>& d) {
  return d && d->parsed ? &*d->parsed : nullptr;
}

}  // namespace

// The pending local description wins over the current one. If there is no parsed description, or
// its first section has no mid, the data section's mid is used, and "0" after that.
std::string RTCPeerConnection::candidate_mid() const {
  // A peer drops a candidate that names a bundled section other than the first.
  const auto* local = parsed_of(pending_local_ ? pending_local_ : current_local_);
  if (local && !local->media.empty())
    if (auto mid = local->media.front().mid()) return std::string(*mid);
  return data_mid_.value_or("0");
}

// Configures DTLS and SCTP as soon as both a local and a remote description are present, and does
// nothing until then. Once data_ is configured later calls return at once, so a renegotiation does
// not change the role, the fingerprints or the SCTP setup.
void RTCPeerConnection::start_transports(Instant now) {
  if (data_.configured() || closed_) return;
  const auto* local = parsed_of(pending_local_ ? pending_local_ : current_local_);
  const auto* remote = parsed_of(pending_remote_ ? pending_remote_ : current_remote_);
  if (local == nullptr || remote == nullptr) return;

  // DTLS role from a=setup (RFC 5763 5): the side announcing "active" is the client.
  auto ours = peer::first_setup(*local);
  auto theirs = peer::first_setup(*remote);
  // Our own answer decides first, and the peer's is consulted only when ours is neither active nor
  // passive. With actpass here and active there we stay server; with actpass here and passive
  // there we become client.
  dtls::DtlsRole role = dtls::DtlsRole::kServer;
  if (ours == sdp::Setup::kActive) {
    role = dtls::DtlsRole::kClient;
  } else if (ours == sdp::Setup::kPassive) {
    role = dtls::DtlsRole::kServer;
  } else if (theirs == sdp::Setup::kPassive) {
    role = dtls::DtlsRole::kClient;
  }
  dtls_role_ = role;

  // The peer's certificate must match its a=fingerprint; none at all fails the handshake.
  const auto* remote_data = peer::data_section(*remote);
  // Fingerprints are looked up for the data section if there is one, else for the first media
  // section. A description with no sections leaves only the lookup on the description as a whole.
  const sdp::MediaDescription* section =
      remote_data != nullptr ? remote_data : (remote->media.empty() ? nullptr : &remote->media[0]);
  std::vector<dtls::Fingerprint> fingerprints;
  if (section != nullptr)
    fingerprints = to_dtls(peer::section_fingerprints(*remote, *section));
  else
    fingerprints = to_dtls(sdp::fingerprints(*remote));

  dtls::DtlsConfig config{certificate_, role, std::move(fingerprints)};
  // SCTP is set up only when both descriptions have a data section. Otherwise the optional stays
  // empty and DTLS is configured without it, which a media-only connection still needs for SRTP.
  std::optional<sctp::SctpConfig> sctp;
  if (remote_data != nullptr && peer::data_section(*local) != nullptr) {
    sctp.emplace();
    sctp->remote_port = remote_sctp_port_;
    sctp->receive_buffer = settings_.data_channel_receive_buffer;
    sctp->send_buffer = settings_.sctp_send_buffer;
  }
  auto configured = data_.configure(std::move(config), sctp);
  if (!configured) {
    tq::base::logger("rtc::peer")->error("DTLS and SCTP: {}", configured.error().message);
    return;
  }
  // ICE may select a pair before or after both descriptions are in. This covers the first case,
  // and the SelectedPair event in drain_ice the second.
  if (ice_.selected_transport()) data_.start(now);
}

// The selected pair comes first. Until there is one, replies go back along the path of the latest
// accepted DTLS datagram, so a handshake the peer began early can be answered.
std::optional<TransportContext> RTCPeerConnection::data_transport() const {
  if (auto t = ice_.selected_transport()) return t;
  return inbound_transport_;
}

// Sorts one datagram by protocol, hands it on, then pumps so that its effects are queued before
// returning. DTLS or media from a source ICE does not accept is counted in refused_packets_ and
// still returns success; an unknown protocol returns an error, but only after the pump. Empty
// input returns before it.
Result<void> RTCPeerConnection::handle_receive(Instant now, const TaggedPacket& packet) {
  check_drained();
  note_now(now);
  if (closed_) return {};
  if (packet.payload.empty()) return fail(ErrorKind::kProtocol, "empty datagram");
  Result<void> result;
  switch (demultiplex(packet.payload, ice::IceAgent::is_mdns_packet(packet))) {
    case DatagramKind::kStun:
    case DatagramKind::kMdns:
      result = ice_.handle_receive(now, packet);
      break;
    case DatagramKind::kDtls:
      if (!data_.configured() || !ice_.accepts_from(packet.transport)) {
        ++refused_packets_;
      } else {
        inbound_transport_ = packet.transport;
        data_.handle_receive(now, packet.payload);
      }
      break;
    case DatagramKind::kRtp:
    case DatagramKind::kRtcp:
      if (ice_.accepts_from(packet.transport)) {
        handle_media_packet(packet);
      } else {
        ++refused_packets_;
      }
      break;
    case DatagramKind::kZrtp:
    case DatagramKind::kTurnChannel:
    case DatagramKind::kUnknown:
      result = fail(ErrorKind::kProtocol, "datagram of unknown protocol");
      break;
  }
  pump(now);
  return result;
}

void RTCPeerConnection::check_drained() const {
  // Outputs left from the last input would come out behind the next input's: the driver
  // drains poll_transmit and poll_event after every input.
  assert(ice_out_.empty() && data_out_.empty() && events_.empty() &&
         "poll_transmit and poll_event not drained since the last input");
}

// ICE packets go out ahead of DTLS ones, and each queue keeps its own order.
std::optional<TaggedPacket> RTCPeerConnection::poll_transmit() {
  auto& q = !ice_out_.empty() ? ice_out_ : data_out_;
  if (q.empty()) return std::nullopt;
  auto p = std::move(q.front());
  q.pop_front();
  return p;
}

// Takes the earliest deadline of ICE, data and media; nullopt means that none of them is waiting.
std::optional<Instant> RTCPeerConnection::poll_timeout() const {
  std::optional<Instant> next = ice_.poll_timeout();
  auto take = [&](std::optional<Instant> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  take(data_.poll_timeout());
  take(media_.poll_timeout());
  // A deadline already behind the latest `now` is due now, never in the past.
  if (next && *next < last_now_) next = last_now_;
  return next;
}

Result<void> RTCPeerConnection::handle_timeout(Instant now) {
  check_drained();
  note_now(now);
  if (closed_) return {};
  ice_.handle_timeout(now);
  data_.handle_timeout(now);
  media_.handle_timeout(now, data_transport());
  drain_media();
  pump(now);
  return {};
}

// The order matters: a pair selected in drain_ice starts data_, whose first datagrams drain_data
// then picks up in the same pass. update_state runs last so that it sees the states both have
// reached.
void RTCPeerConnection::pump(Instant now) {
  drain_ice(now);
  drain_data(now);
  update_state();
}

// Turns ICE events into connection events. Event types without a branch here are discarded.
void RTCPeerConnection::drain_ice(Instant now) {
  while (auto ev = ice_.poll_event()) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ice::event::LocalCandidate>) {
            RTCIceCandidate c{e.candidate, candidate_mid(),
                              ice_.local_parameters().username_fragment};
            events_.push_back(event::IceCandidate{std::move(c)});
          } else if constexpr (std::is_same_v<T, ice::event::ConnectionState>) {
            events_.push_back(event::IceConnectionStateChange{e.state});
          } else if constexpr (std::is_same_v<T, ice::event::GatheringState>) {
            events_.push_back(event::IceGatheringStateChange{e.state});
          } else if constexpr (std::is_same_v<T, ice::event::SelectedPair>) {
            data_.start(now);
          }
        },
        *ev);
  }
  while (auto p = ice_.poll_transmit()) ice_out_.push_back(std::move(*p));
}

void RTCPeerConnection::drain_data(Instant now) {
  while (auto ev = data_.poll_event()) {
    if (auto* c = std::get_if<datachannel::ChannelEvent>(&*ev)) {
      events_.push_back(event::DataChannel{c->id, c->kind});
      continue;
    }
    const auto state = std::get<dtls::DtlsStateChange>(*ev).state;
    // SRTP starts only now because its keys come out of the finished DTLS handshake. A failure is
    // merely logged here; update_state turns it into the failed connection state.
    if (state == dtls::DtlsState::kConnected) start_srtp();
    if (state == dtls::DtlsState::kFailed)
      tq::base::logger("rtc::peer")->warn("DTLS failed: {}", data_.dtls()->failure());
  }
  auto transport = data_transport();
  while (auto d = data_.poll_transmit()) {
    // Without a path the datagram is dropped, not kept, but the loop still empties data_.
    if (!transport) continue;
    TaggedPacket p;
    p.now = now;
    p.transport = *transport;
    // The path may be copied from a received packet, whose ECN mark must not be carried over to
    // ours.
    p.transport.ecn.reset();
    p.payload = std::move(*d);
    data_out_.push_back(std::move(p));
  }
}

// The first matching case wins, so a failure on either side outranks an ICE disconnect. ICE
// connected with DTLS still in its handshake falls through to connecting. Before data_ has a DTLS
// endpoint its state counts as new.
void RTCPeerConnection::update_state() {
  using S = RTCPeerConnectionState;
  using I = ice::RTCIceConnectionState;
  const I ice = ice_.connection_state();
  const auto dtls = data_.dtls() ? data_.dtls()->state() : dtls::DtlsState::kNew;
  S next;
  if (closed_) {
    next = S::kClosed;
  } else if (ice == I::kFailed || dtls == dtls::DtlsState::kFailed) {
    next = S::kFailed;
  } else if (ice == I::kDisconnected) {
    next = S::kDisconnected;
  } else if ((ice == I::kNew || ice == I::kClosed) &&
             (dtls == dtls::DtlsState::kNew || dtls == dtls::DtlsState::kClosed)) {
    next = S::kNew;
  } else if ((ice == I::kConnected || ice == I::kCompleted) &&
             (dtls == dtls::DtlsState::kConnected || dtls == dtls::DtlsState::kClosed)) {
    next = S::kConnected;
  } else {
    next = S::kConnecting;
  }
  // An event goes out only on a change, so pumping repeatedly is harmless.
  if (next == state_) return;
  state_ = next;
  events_.push_back(event::ConnectionStateChange{next});
}

}  // namespace rtc
