/*
 * Reads transport facts out of a live connection on behalf of the ICE, DTLS and SCTP handles. Each
 * handle accessor passes a small lambda to read_checked or read_sctp, which waits for the
 * connection lock, tests that the transport is still reachable and only then runs the lambda on
 * the stack. ICE and DTLS reads depend on the handle's owner, tested by transport_owner_exists,
 * while SCTP reads depend only on whether SCTP has started. The chain of handles begins at
 * PeerConnection::sctp, which gives out an SctpTransport carrying the ids of all three layers.
 */
#include "webrtc/peer_connection/transport/transport_handles.hpp"

#include "webrtc/peer_connection/peer_connection.hpp"

namespace webrtc {
namespace {

// ICE accessors report this error too, because both handle kinds go through read_checked.
rtc::Error dtls_gone() { return {rtc::ErrorKind::kNotFound, "DTLSTransport not existed"}; }
rtc::Error sctp_gone() { return {rtc::ErrorKind::kNotFound, "SCTPTransport not existed"}; }

// Runs `read` on the stack under the connection lock once the owner check passes.
template <class T, class F>
Task<rtc::Result<T>> read_checked(std::shared_ptr<PeerConnectionInner> inner, TransportOwner owner,
                                  F read) {
  // The guard lives until the coroutine ends, so the owner check and the read see the same state.
  // Taking inner by value keeps the connection state alive while the coroutine waits for the lock.
  auto pc = co_await inner->connection->lock();
  if (!transport_owner_exists(*pc, owner)) co_return tq::Unexpected(dtls_gone());
  // Wrapping the value explicitly makes an empty optional a successful result that holds nothing,
  // distinct from the error above.
  co_return rtc::Result<T>(read(*pc));
}

// Unlike read_checked, the lambda here returns a Result itself, so a read can still fail after the
// started check has passed.
template <class T, class F>
Task<rtc::Result<T>> read_sctp(std::shared_ptr<PeerConnectionInner> inner, F read) {
  auto pc = co_await inner->connection->lock();
  if (!pc->sctp_started()) co_return tq::Unexpected(sctp_gone());
  co_return read(*pc);
}

// The caller supplies ufrag because local and remote candidates carry different ones, while the
// mid comes from the connection and is the same for both sides.
rtc::RTCIceCandidate candidate_record(const rtc::RTCPeerConnection& pc,
                                      const rtc::ice::Candidate& c, std::string ufrag) {
  return rtc::RTCIceCandidate{c, pc.candidate_mid(), std::move(ufrag)};
}

// Before the remote parameters are known this gives an empty string, so candidate records can
// still be built.
std::string remote_ufrag(const rtc::RTCPeerConnection& pc) {
  auto p = pc.ice_transport().remote_parameters();
  return p ? p->username_fragment : std::string();
}

}  // namespace

// The answer holds only while the caller keeps the lock, since transceivers and their directions
// can change once it is released.
bool transport_owner_exists(const rtc::RTCPeerConnection& pc, const TransportOwner& owner) {
  if (owner.kind == TransportOwner::Kind::kSctp) return pc.sctp_started();
  const auto& list = pc.get_transceivers();
  // The index was stored when the handle was made, so it is checked against the current list
  // before it is used.
  if (owner.index >= list.size()) return false;
  const auto& t = list[owner.index];
  if (!t.mid) return false;
  // A sender needs both a sending direction and a sender object, a receiver only a receiving
  // direction. With a receive-only transceiver that has a mid, a sender's handle therefore fails
  // and a receiver's handle works.
  if (owner.kind == TransportOwner::Kind::kSender)
    return rtc::media::has_send(t.direction) && t.has_sender();
  return rtc::media::has_receive(t.direction);
}

Task<rtc::Result<RTCIceRole>> IceTransport::role() const {
  return read_checked<RTCIceRole>(inner_, owner_, [](const rtc::RTCPeerConnection& pc) {
    // Any role other than controlling is reported as controlled, so callers see just these two
    // values.
    return pc.ice_transport().role() == RTCIceRole::kControlling ? RTCIceRole::kControlling
                                                                 : RTCIceRole::kControlled;
  });
}

Task<rtc::Result<RTCIceTransportState>> IceTransport::state() const {
  return read_checked<RTCIceTransportState>(
      inner_, owner_, [](const rtc::RTCPeerConnection& pc) { return pc.ice_connection_state(); });
}

Task<rtc::Result<RTCIceGathererState>> IceTransport::gathering_state() const {
  return read_checked<RTCIceGathererState>(
      inner_, owner_, [](const rtc::RTCPeerConnection& pc) { return pc.ice_gathering_state(); });
}

Task<rtc::Result<std::vector<rtc::RTCIceCandidate>>> IceTransport::get_local_candidates() const {
  return read_checked<std::vector<rtc::RTCIceCandidate>>(
      inner_, owner_, [](const rtc::RTCPeerConnection& pc) {
        std::vector<rtc::RTCIceCandidate> out;
        // The fragment is read once under the lock and copied into each record, so all the local
        // candidates returned together agree on it.
        const auto ufrag = pc.ice_transport().local_parameters().username_fragment;
        for (const auto& c : pc.ice_transport().local_candidates())
          out.push_back(candidate_record(pc, c, ufrag));
        return out;
      });
}

Task<rtc::Result<std::vector<rtc::RTCIceCandidate>>> IceTransport::get_remote_candidates() const {
  return read_checked<std::vector<rtc::RTCIceCandidate>>(
      inner_, owner_, [](const rtc::RTCPeerConnection& pc) {
        std::vector<rtc::RTCIceCandidate> out;
        const auto ufrag = remote_ufrag(pc);
        for (const auto& c : pc.ice_transport().remote_candidates())
          out.push_back(candidate_record(pc, c, ufrag));
        return out;
      });
}

Task<rtc::Result<std::optional<RTCIceCandidatePair>>> IceTransport::get_selected_candidate_pair()
    const {
  return read_checked<std::optional<RTCIceCandidatePair>>(
      inner_, owner_, [](const rtc::RTCPeerConnection& pc) -> std::optional<RTCIceCandidatePair> {
        auto pair = pc.ice_transport().selected_pair();
        // Having no selected pair is a normal answer, not an error; the error is kept for an owner
        // that has gone.
        if (!pair) return std::nullopt;
        return RTCIceCandidatePair{
            candidate_record(pc, pair->local,
                             pc.ice_transport().local_parameters().username_fragment),
            candidate_record(pc, pair->remote, remote_ufrag(pc))};
      });
}

Task<rtc::Result<RTCIceParameters>> IceTransport::get_local_parameters() const {
  return read_checked<RTCIceParameters>(inner_, owner_, [](const rtc::RTCPeerConnection& pc) {
    auto p = pc.ice_transport().local_parameters();
    // The flag is cleared on the copy, so the stack's own parameters stay as they are.
    p.ice_lite = false;
    return p;
  });
}

Task<rtc::Result<std::optional<RTCIceParameters>>> IceTransport::get_remote_parameters() const {
  return read_checked<std::optional<RTCIceParameters>>(
      inner_, owner_, [](const rtc::RTCPeerConnection& pc) -> std::optional<RTCIceParameters> {
        auto p = pc.ice_transport().remote_parameters();
        // Both fields must be empty to count as absent: a fragment with an empty password is still
        // returned.
        if (!p || (p->username_fragment.empty() && p->password.empty())) return std::nullopt;
        p->ice_lite = false;
        return p;
      });
}

Task<rtc::Result<RTCDtlsTransportState>> DtlsTransport::state() const {
  return read_checked<RTCDtlsTransportState>(
      inner_, owner_, [](const rtc::RTCPeerConnection& pc) { return pc.dtls_state(); });
}

Task<rtc::Result<std::vector<std::vector<uint8_t>>>> DtlsTransport::get_remote_certificates()
    const {
  return read_checked<std::vector<std::vector<uint8_t>>>(
      inner_, owner_,
      [](const rtc::RTCPeerConnection& pc) { return pc.dtls_remote_certificates(); });
}

Task<rtc::Result<RTCSctpTransportState>> SctpTransport::state() const {
  return read_sctp<RTCSctpTransportState>(inner_, [](const rtc::RTCPeerConnection& pc) {
    return rtc::Result<RTCSctpTransportState>(pc.sctp_state());
  });
}

Task<rtc::Result<uint32_t>> SctpTransport::max_message_size() const {
  return read_sctp<uint32_t>(inner_, [](const rtc::RTCPeerConnection& pc) -> rtc::Result<uint32_t> {
    auto size = pc.sctp_max_message_size();
    // A size that is missing after the started check gives the same error as SCTP that has not
    // started, so callers handle one case.
    if (!size) return tq::Unexpected(sctp_gone());
    return *size;
  });
}

Task<rtc::Result<std::optional<uint16_t>>> SctpTransport::max_channels() const {
  return read_sctp<std::optional<uint16_t>>(inner_, [](const rtc::RTCPeerConnection& pc) {
    return rtc::Result<std::optional<uint16_t>>(pc.sctp_max_channels());
  });
}

Task<std::optional<std::shared_ptr<SctpTransport>>> sctp_transport_of(
    std::shared_ptr<PeerConnectionInner> inner) {
  auto pc = co_await inner->connection->lock();
  if (!pc->sctp_started()) co_return std::nullopt;
  // The ids are copied under the same lock as the started check. The handle keeps them as they
  // were at this moment.
  const auto ids = pc->transport_ids();
  co_return std::make_shared<SctpTransport>(inner, ids.sctp, ids.dtls, ids.ice);
}

Task<std::optional<std::shared_ptr<SctpTransport>>> PeerConnection::sctp() {
  // The coroutine works on its own reference to the shared state, so it does not touch this object
  // after the wait for the lock.
  auto inner = inner_;
  auto sctp = co_await sctp_transport_of(std::move(inner));
  co_return sctp;
}

}  // namespace webrtc
