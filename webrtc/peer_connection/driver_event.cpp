/*
 * Turns driver commands into text for logs and for the error that reports a failed send.
 * debug_string picks a format by the variant's active alternative and starts from name_of, so a
 * command has the same name everywhere. send_error_text wraps that form, and send_error puts it
 * into the stack's general error. Nothing here changes an event or keeps state.
 */
#include "webrtc/peer_connection/driver_event.hpp"

#include <fmt/format.h>

#include <sstream>

namespace webrtc {

namespace {

// Goes through the stream operator, so the text is the endpoint's own printed form, address and
// port together.
std::string endpoint_text(const SocketAddr& a) {
  std::ostringstream out;
  out << a;
  return out.str();
}

std::string_view policy_name(rtc::RTCIceTransportPolicy p) {
  switch (p) {
    case rtc::RTCIceTransportPolicy::kUnspecified:
      return "Unspecified";
    case rtc::RTCIceTransportPolicy::kAll:
      return "All";
    case rtc::RTCIceTransportPolicy::kRelay:
      return "Relay";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it reads as
  // unspecified.
  return "Unspecified";
}

// Inherits the call operator of each lambda passed in, so one object can serve std::visit with a
// case per event type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its template arguments from the lambdas, whose types cannot be written
// out.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string to_string(const FourTuple& tuple) {
  return endpoint_text(tuple.local) + " -> " + endpoint_text(tuple.peer);
}

std::string_view name_of(const DriverEvent& event) {
  // Indexed by the variant's index, so the order must match the alternatives of DriverEvent
  // exactly: index 0 is SenderRtp, index 8 is Close. An alternative added or moved there needs the
  // same change here, or events get another's name.
  static constexpr std::string_view kNames[] = {"SenderRtp",
                                                "SenderRtcp",
                                                "ReceiverRtcp",
                                                "RemoteIceTcpPassiveCandidate",
                                                "IncomingTcpStream",
                                                "WriteNotify",
                                                "UpdateIceConfiguration",
                                                "IceGathering",
                                                "Close",
                                                "TurnStreamConnected",
                                                "TurnStreamFailed"};
  return kNames[event.index()];
}

std::string debug_string(const rtc::RTCIceServer& server) {
  std::string urls;
  for (size_t i = 0; i < server.urls.size(); ++i)
    urls += fmt::format("{}\"{}\"", i ? ", " : "", server.urls[i]);
  // The mask is a constant, so the text does not even show whether a credential is set. The
  // username is printed as it stands.
  return fmt::format("RTCIceServer {{ urls: [{}], username: \"{}\", credential: \"***\" }}", urls,
                     server.username);
}

std::string debug_string(const DriverEvent& event) {
  const std::string_view name = name_of(event);
  // A lambda naming the exact event type wins over the generic one at the end, which prints the
  // bare name for WriteNotify, IceGathering and Close. A new alternative without its own lambda
  // also lands there and compiles without a warning.
  return std::visit(Overload{
                        [&](const driver_event::SenderRtp& e) {
                          return fmt::format("{}(RTCRtpSenderId({}), {} bytes)", name,
                                             e.sender_id.value(), e.packet.payload.size());
                        },
                        [&](const driver_event::SenderRtcp& e) {
                          return fmt::format("{}(RTCRtpSenderId({}), {} packets)", name,
                                             e.sender_id.value(), e.packets.size());
                        },
                        [&](const driver_event::ReceiverRtcp& e) {
                          return fmt::format("{}(RTCRtpReceiverId({}), {} packets)", name,
                                             e.receiver_id.value(), e.packets.size());
                        },
                        [&](const driver_event::RemoteIceTcpPassiveCandidate& e) {
                          return fmt::format("{}({})", name, rtc::ice::to_sdp_value(e.candidate));
                        },
                        [&](const driver_event::IncomingTcpStream& e) {
                          return fmt::format("{}({})", name, to_string(e.four_tuple));
                        },
                        [&](const driver_event::UpdateIceConfiguration& e) {
                          std::string servers;
                          for (size_t i = 0; i < e.ice_servers.size(); ++i)
                            servers += (i ? ", " : "") + debug_string(e.ice_servers[i]);
                          return fmt::format("{} {{ ice_servers: [{}], ice_transport_policy: {} }}",
                                             name, servers, policy_name(e.ice_transport_policy));
                        },
                        [&](const driver_event::TurnStreamConnected& e) {
                          // Prints the four-tuple alone; the request id and the error text of a
                          // failed connect do not appear.
                          return fmt::format("{}({})", name, to_string(e.four_tuple));
                        },
                        [&](const driver_event::TurnStreamFailed& e) {
                          return fmt::format("{}({})", name, to_string(e.four_tuple));
                        },
                        [&](const auto&) { return std::string(name); },
                    },
                    event);
}

std::string send_error_text(const DriverEvent& event) {
  return "SendError(" + debug_string(event) + ")";
}

rtc::Error send_error(const DriverEvent& event) {
  return rtc::Error{rtc::ErrorKind::kGeneral, send_error_text(event)};
}

}  // namespace webrtc
