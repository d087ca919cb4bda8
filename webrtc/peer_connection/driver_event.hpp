#pragma once
// The commands that reach a connection's driver task through its command channel (capacity
// 256, many senders, the driver the only receiver). The driver takes one per loop turn.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/peer/configuration.hpp"
#include "rtc/rtcp/rtcp_packet.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "tq-base/strong_id.hpp"
#include "webrtc/peer_connection/driver_addr.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

struct RTCRtpSenderIdTag;
struct RTCRtpReceiverIdTag;
// Both are the index of the transceiver the sender or receiver belongs to.
using RTCRtpSenderId = tq::base::StrongId<RTCRtpSenderIdTag, uint64_t>;
using RTCRtpReceiverId = tq::base::StrongId<RTCRtpReceiverIdTag, uint64_t>;

// A TCP stream's local and peer address (FourTuple, in driver_addr.hpp).
std::string to_string(const FourTuple& tuple);

namespace driver_event {

struct SenderRtp {
  RTCRtpSenderId sender_id;
  rtc::rtp::Packet packet;
};
struct SenderRtcp {
  RTCRtpSenderId sender_id;
  std::vector<rtc::rtcp::Packet> packets;
};
struct ReceiverRtcp {
  RTCRtpReceiverId receiver_id;
  std::vector<rtc::rtcp::Packet> packets;
};
// A remote TCP candidate with tcpType passive, to which the driver opens a stream.
struct RemoteIceTcpPassiveCandidate {
  rtc::ice::Candidate candidate;
};
struct IncomingTcpStream {
  FourTuple four_tuple;
  std::shared_ptr<TcpStream> stream;
};
struct WriteNotify {};
struct UpdateIceConfiguration {
  std::vector<rtc::RTCIceServer> ice_servers;
  rtc::RTCIceTransportPolicy ice_transport_policy = rtc::RTCIceTransportPolicy::kUnspecified;
};
struct IceGathering {};
struct Close {};
// A TURN-over-TCP stream that connected; the relay manager finds the allocation it serves by
// the four-tuple and starts its TURN client on the stream.
struct TurnStreamConnected {
  FourTuple four_tuple;
  std::shared_ptr<TcpStream> stream;
  uint64_t id = 0;    // the connect request's id
  std::string error;  // why no stream connected; empty with a stream
};
struct TurnStreamFailed {
  FourTuple four_tuple;
};

}  // namespace driver_event

using DriverEvent =
    std::variant<driver_event::SenderRtp, driver_event::SenderRtcp, driver_event::ReceiverRtcp,
                 driver_event::RemoteIceTcpPassiveCandidate, driver_event::IncomingTcpStream,
                 driver_event::WriteNotify, driver_event::UpdateIceConfiguration,
                 driver_event::IceGathering, driver_event::Close, driver_event::TurnStreamConnected,
                 driver_event::TurnStreamFailed>;

// The variant's name.
std::string_view name_of(const DriverEvent& event);

// The debug form: the variant name and its payload in parentheses (named fields for
// UpdateIceConfiguration). Ids, header fields and lengths only: never payload bytes, and
// credentials as "***". Its text may reach the peer as a session's end reason.
std::string debug_string(const DriverEvent& event);

// An ICE server as logs and debug forms show it, the credential masked.
std::string debug_string(const rtc::RTCIceServer& server);

// "SendError(" + the debug form + ")": what a send to a closed command channel reports.
std::string send_error_text(const DriverEvent& event);
// The stack's general error with that text.
rtc::Error send_error(const DriverEvent& event);

}  // namespace webrtc
