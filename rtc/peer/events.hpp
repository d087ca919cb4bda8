#pragma once
// What the connection core reports, in the order it happened. The driver takes them with
// RTCPeerConnection::poll_event and turns them into handler calls and queue items.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "rtc/datachannel/data_channels.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/peer/description.hpp"

namespace rtc {

enum class RTCPeerConnectionState : uint8_t {
  kUnspecified = 0,
  kNew,
  kConnecting,
  kConnected,
  kDisconnected,
  kFailed,
  kClosed,
};
std::string_view to_string(RTCPeerConnectionState state);

// A gathered local candidate (nullopt: the end of local candidates).
struct RTCIceCandidate {
  std::optional<ice::Candidate> candidate;
  std::string sdp_mid;  // the first media section's mid
  std::string username_fragment;
  // The form signaling carries; the end marker has an empty candidate text.
  ice::RTCIceCandidateInit to_json() const;
};

struct RTCIceCandidateError {
  std::string address;
  uint16_t port = 0;
  std::string url;
  uint16_t error_code = 0;
  std::string error_text;
};

namespace event {
struct NegotiationNeeded {};
struct IceCandidate {
  RTCIceCandidate candidate;
};
struct IceCandidateError {
  RTCIceCandidateError error;
};
struct SignalingStateChange {
  RTCSignalingState state;
};
struct IceConnectionStateChange {
  ice::RTCIceConnectionState state;
};
struct IceGatheringStateChange {
  ice::RTCIceGatheringState state;
};
struct ConnectionStateChange {
  RTCPeerConnectionState state;
};
// kind: 0 open, 1 close, 2 buffered amount low, 3 buffered amount high.
struct DataChannel {
  datachannel::ChannelId id;
  datachannel::ChannelEventKind kind;
};
// A remote track began (its first packet arrived); receiver is the transceiver index.
struct Track {
  std::string track_id;
  size_t receiver = 0;
  uint8_t payload_type = 0;
};
}  // namespace event

using CoreEvent = std::variant<event::NegotiationNeeded, event::IceCandidate,
                               event::IceCandidateError, event::SignalingStateChange,
                               event::IceConnectionStateChange, event::IceGatheringStateChange,
                               event::ConnectionStateChange, event::DataChannel, event::Track>;

}  // namespace rtc
