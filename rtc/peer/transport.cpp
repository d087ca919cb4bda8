// The transport chain of a connection: ICE below DTLS below SCTP and the data channels, the
// RFC 7983 demultiplexing of what arrives, and the W3C connection state from ICE and DTLS.

#include <algorithm>

#include "rtc/peer/peer_connection.hpp"
#include "tq-base/log.hpp"

namespace rtc {
namespace {

std::vector<dtls::Fingerprint> to_dtls(const std::vector<sdp::Fingerprint>& list) {
  std::vector<dtls::Fingerprint> out;
  for (const auto& f : list)
    if (auto p = dtls::Fingerprint::parse(f.algorithm + " " + f.value)) out.push_back(*p);
  return out;
}

const sdp::SessionDescription* parsed_of(const std::optional<RTCSessionDescription>& d) {
  return d && d->parsed ? &*d->parsed : nullptr;
}

}  // namespace

void RTCPeerConnection::start_transports(Instant now) {
  if (transports_started_ || closed_) return;
  const auto* local = parsed_of(pending_local_ ? pending_local_ : current_local_);
  const auto* remote = parsed_of(pending_remote_ ? pending_remote_ : current_remote_);
  if (local == nullptr || remote == nullptr) return;

  // DTLS role from a=setup (RFC 5763 5): the side announcing "active" is the client.
  auto ours = peer::first_setup(*local);
  auto theirs = peer::first_setup(*remote);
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
  const sdp::MediaDescription* section =
      remote_data != nullptr ? remote_data : (remote->media.empty() ? nullptr : &remote->media[0]);
  std::vector<dtls::Fingerprint> fingerprints;
  if (section != nullptr)
    fingerprints = to_dtls(peer::section_fingerprints(*remote, *section));
  else
    fingerprints = to_dtls(sdp::fingerprints(*remote));

  dtls::DtlsConfig config{certificate_, role, std::move(fingerprints)};
  auto transport = dtls::DtlsTransport::create(std::move(config));
  if (!transport) {
    tq::base::logger("rtc::peer")->error("DTLS transport: {}", transport.error().message);
    return;
  }
  dtls_.emplace(std::move(*transport));
  transports_started_ = true;

  if (remote_data != nullptr && peer::data_section(*local) != nullptr) {
    sctp::SctpConfig sc;
    sc.remote_port = remote_sctp_port_;
    sc.receive_buffer = settings_.data_channel_receive_buffer;
    sc.send_buffer = settings_.sctp_send_buffer;
    auto association = sctp::SctpAssociation::create(sc);
    if (association) {
      sctp_.emplace(std::move(*association));
    } else {
      tq::base::logger("rtc::peer")->error("SCTP association: {}", association.error().message);
    }
  }
  if (ice_.selected_transport()) {
    dtls_->start(now);
    dtls_started_ = true;
  }
}

std::optional<TransportContext> RTCPeerConnection::data_transport() const {
  if (auto t = ice_.selected_transport()) return t;
  return inbound_transport_;
}

Result<void> RTCPeerConnection::handle_read(const TaggedPacket& packet) {
  if (closed_) return {};
  if (packet.payload.empty()) return fail(ErrorKind::kProtocol, "empty datagram");
  const uint8_t first = packet.payload[0];
  Result<void> result;
  if (first <= 3 || ice::IceAgent::is_mdns_packet(packet)) {
    result = ice_.handle_read(packet);
  } else if (first >= 20 && first <= 63) {
    if (!dtls_ || !ice_.accepts_from(packet.transport)) {
      ++refused_packets_;
    } else {
      inbound_transport_ = packet.transport;
      if (!dtls_started_) {
        dtls_->start(packet.now);
        dtls_started_ = true;
      }
      dtls_->handle_receive(packet.now, packet.payload);
    }
  } else if (first >= 128 && first <= 191) {
    if (ice_.accepts_from(packet.transport)) {
      handle_media_packet(packet);
    } else {
      ++refused_packets_;
    }
  } else {
    result = fail(ErrorKind::kProtocol, "datagram of unknown protocol");
  }
  pump(packet.now);
  return result;
}

std::optional<TaggedPacket> RTCPeerConnection::poll_transmit() {
  auto& q = !ice_out_.empty() ? ice_out_ : data_out_;
  if (q.empty()) return std::nullopt;
  auto p = std::move(q.front());
  q.pop_front();
  return p;
}

std::optional<Instant> RTCPeerConnection::poll_timeout() const {
  std::optional<Instant> next = ice_.poll_timeout();
  auto take = [&](std::optional<Instant> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (dtls_) take(dtls_->poll_timeout());
  if (sctp_ && sctp_started_) take(sctp_->poll_timeout());
  take(media_.poll_timeout());
  // Once a timeout was handled, the deadline moves past it so a caller never spins.
  if (next && last_timeout_ && *next <= *last_timeout_)
    next = *last_timeout_ + std::chrono::milliseconds(1);
  return next;
}

Result<void> RTCPeerConnection::handle_timeout(Instant now) {
  last_timeout_ = now;
  if (closed_) return {};
  ice_.handle_timeout(now);
  if (dtls_) dtls_->handle_timeout(now);
  if (sctp_ && sctp_started_) sctp_->handle_timeout(now);
  media_.handle_timeout(now, data_transport());
  drain_media();
  pump(now);
  return {};
}

void RTCPeerConnection::pump(Instant now) {
  drain_ice(now);
  if (dtls_) drain_dtls(now);
  update_state();
}

void RTCPeerConnection::drain_ice(Instant now) {
  while (auto ev = ice_.poll_event()) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ice::event::LocalCandidate>) {
            RTCIceCandidate c{e.candidate, data_mid_.value_or("0"),
                              ice_.local_parameters().username_fragment};
            events_.push_back(event::IceCandidate{std::move(c)});
          } else if constexpr (std::is_same_v<T, ice::event::ConnectionState>) {
            events_.push_back(event::IceConnectionStateChange{e.state});
          } else if constexpr (std::is_same_v<T, ice::event::GatheringState>) {
            events_.push_back(event::IceGatheringStateChange{e.state});
          } else if constexpr (std::is_same_v<T, ice::event::SelectedPair>) {
            if (dtls_ && !dtls_started_) {
              dtls_->start(now);
              dtls_started_ = true;
            }
          }
        },
        *ev);
  }
  while (auto p = ice_.poll_transmit()) ice_out_.push_back(std::move(*p));
}

void RTCPeerConnection::flush_sctp() {
  if (!sctp_ || !sctp_started_) return;
  while (auto p = sctp_->poll_transmit()) {
    if (dtls_->state() == dtls::DtlsState::kConnected) {
      auto sent = dtls_->send(*p);
      if (!sent)
        tq::base::logger("rtc::peer")->debug("SCTP packet not sent: {}", sent.error().message);
    }
  }
}

void RTCPeerConnection::drain_dtls(Instant now) {
  while (auto s = dtls_->poll_state_change()) {
    if (*s == dtls::DtlsState::kConnected && sctp_ && !sctp_started_) {
      sctp_started_ = true;
      auto started = sctp_->start(now);
      if (!started) {
        tq::base::logger("rtc::peer")->error("SCTP start: {}", started.error().message);
      }
      channels_.attach(&*sctp_, *dtls_role_);
    }
    if (*s == dtls::DtlsState::kConnected) start_srtp();
    if (*s == dtls::DtlsState::kFailed) {
      tq::base::logger("rtc::peer")->warn("DTLS failed: {}", dtls_->failure());
      channels_.close_all();
    }
    if (*s == dtls::DtlsState::kClosed) channels_.close_all();
  }
  if (sctp_ && sctp_started_) {
    while (auto d = dtls_->poll_received()) sctp_->handle_packet(now, *d);
    channels_.handle_sctp();
    if (sctp_->state() == sctp::SctpState::kClosed) channels_.close_all();
    flush_sctp();
  } else {
    while (dtls_->poll_received()) {
    }
  }
  while (auto ev = channels_.poll_event()) events_.push_back(event::DataChannel{ev->id, ev->kind});
  auto transport = data_transport();
  while (auto d = dtls_->poll_transmit()) {
    if (!transport) continue;
    TaggedPacket p;
    p.now = now;
    p.transport = *transport;
    p.transport.ecn.reset();
    p.payload = std::move(*d);
    data_out_.push_back(std::move(p));
  }
}

void RTCPeerConnection::update_state() {
  using S = RTCPeerConnectionState;
  using I = ice::RTCIceConnectionState;
  const I ice = ice_.connection_state();
  const auto dtls = dtls_ ? dtls_->state() : dtls::DtlsState::kNew;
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
  if (next == state_) return;
  state_ = next;
  events_.push_back(event::ConnectionStateChange{next});
}

}  // namespace rtc
