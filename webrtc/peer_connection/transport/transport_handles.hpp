#pragma once
// Views of a connection's three transports: SCTP over DTLS over ICE. A handle holds no
// transport state of its own: each asynchronous accessor takes the connection lock, checks that
// the object the handle was reached from still exists, copies one value out of the stack and
// releases the lock. Handles are immutable, may be used from any task, and keep the shared
// connection state in memory without keeping the connection open.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rtc/peer/peer_connection.hpp"
#include "webrtc/peer_connection/peer_connection_inner.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

// What a DTLS or ICE transport handle was reached from, decided again at every call.
struct TransportOwner {
  enum class Kind : uint8_t { kSctp, kSender, kReceiver };
  Kind kind = Kind::kSctp;
  uint64_t index = 0;  // the sender's or receiver's transceiver index

  static TransportOwner sctp() { return {}; }
  static TransportOwner sender(uint64_t index) { return {Kind::kSender, index}; }
  static TransportOwner receiver(uint64_t index) { return {Kind::kReceiver, index}; }
  bool operator==(const TransportOwner&) const = default;
};

using RTCDtlsTransportState = rtc::dtls::DtlsState;
using RTCIceTransportState = rtc::ice::RTCIceConnectionState;
using RTCIceGathererState = rtc::ice::RTCIceGatheringState;
using rtc::RTCSctpTransportState;
using rtc::ice::RTCIceParameters;
using rtc::ice::RTCIceRole;

struct RTCIceCandidatePair {
  rtc::RTCIceCandidate local;
  rtc::RTCIceCandidate remote;
};

class IceTransport {
 public:
  IceTransport(TransportOwner owner, std::shared_ptr<PeerConnectionInner> inner, uint64_t ice_id)
      : owner_(owner), inner_(std::move(inner)), ice_id_(ice_id) {}

  uint64_t id() const { return ice_id_; }
  // Kept for the interface's shape; nothing reads it.
  uint64_t generation() const { return 0; }
  // Every asynchronous operation fails with "DTLSTransport not existed" when its owner has
  // gone (a sender that stopped sending or lost its mid, SCTP not started).
  Task<rtc::Result<RTCIceRole>> role() const;
  Task<rtc::Result<RTCIceTransportState>> state() const;
  Task<rtc::Result<RTCIceGathererState>> gathering_state() const;
  Task<rtc::Result<std::vector<rtc::RTCIceCandidate>>> get_local_candidates() const;
  Task<rtc::Result<std::vector<rtc::RTCIceCandidate>>> get_remote_candidates() const;
  Task<rtc::Result<std::optional<RTCIceCandidatePair>>> get_selected_candidate_pair() const;
  // After an ICE restart by create_offer, the new credentials.
  Task<rtc::Result<RTCIceParameters>> get_local_parameters() const;
  // Nothing without remote credentials, or when both are empty.
  Task<rtc::Result<std::optional<RTCIceParameters>>> get_remote_parameters() const;

 private:
  TransportOwner owner_;
  std::shared_ptr<PeerConnectionInner> inner_;
  uint64_t ice_id_;
};

class DtlsTransport {
 public:
  DtlsTransport(TransportOwner owner, std::shared_ptr<PeerConnectionInner> inner, uint64_t dtls_id,
                uint64_t ice_id)
      : owner_(owner), inner_(std::move(inner)), dtls_id_(dtls_id), ice_id_(ice_id) {}

  uint64_t id() const { return dtls_id_; }
  TransportOwner owner() const { return owner_; }
  std::shared_ptr<IceTransport> ice_transport() const {
    return std::make_shared<IceTransport>(owner_, inner_, ice_id_);
  }
  Task<rtc::Result<RTCDtlsTransportState>> state() const;
  // The peer's certificates from the handshake (DER), empty before it.
  Task<rtc::Result<std::vector<std::vector<uint8_t>>>> get_remote_certificates() const;

 private:
  TransportOwner owner_;
  std::shared_ptr<PeerConnectionInner> inner_;
  uint64_t dtls_id_;
  uint64_t ice_id_;
};

class SctpTransport {
 public:
  SctpTransport(std::shared_ptr<PeerConnectionInner> inner, uint64_t sctp_id, uint64_t dtls_id,
                uint64_t ice_id)
      : inner_(std::move(inner)), sctp_id_(sctp_id), dtls_id_(dtls_id), ice_id_(ice_id) {}

  uint64_t id() const { return sctp_id_; }
  std::shared_ptr<DtlsTransport> transport() const {
    return std::make_shared<DtlsTransport>(TransportOwner::sctp(), inner_, dtls_id_, ice_id_);
  }
  // Each fails with "SCTPTransport not existed" until the SCTP transport has started.
  Task<rtc::Result<RTCSctpTransportState>> state() const;
  Task<rtc::Result<uint32_t>> max_message_size() const;
  // Nothing until the association is connected.
  Task<rtc::Result<std::optional<uint16_t>>> max_channels() const;

 private:
  std::shared_ptr<PeerConnectionInner> inner_;
  uint64_t sctp_id_;
  uint64_t dtls_id_;
  uint64_t ice_id_;
};

// Whether the object a DTLS or ICE handle was reached from still exists (under the lock).
bool transport_owner_exists(const rtc::RTCPeerConnection& pc, const TransportOwner& owner);

// The SCTP transport of a connection, once it has started (PeerConnection::sctp).
Task<std::optional<std::shared_ptr<SctpTransport>>> sctp_transport_of(
    std::shared_ptr<PeerConnectionInner> inner);

}  // namespace webrtc
