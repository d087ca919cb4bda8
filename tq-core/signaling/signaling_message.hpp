#pragma once
// The signaling message: one JSON object per WebSocket text frame, exchanged by hosts, viewers
// and signaling servers. One codec serves every end, so a frame written by one is read by
// the others unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-core/signaling/ice_server.hpp"

namespace tq::core {

// The variants, in their wire order; each field in writing order.
namespace msg {

struct RegisterHost {
  std::string device_id;
  std::string pin;
  std::optional<std::string> unattended_password;
  std::optional<std::string> device_key;
  std::optional<std::string> hostname;
  std::optional<std::string> platform;
  bool account_access = false;
  bool operator==(const RegisterHost&) const = default;
};
struct HostRegistered {
  std::string device_id;
  bool operator==(const HostRegistered&) const = default;
};
struct ConnectToHost {
  std::string target_id;
  std::string pin;
  std::optional<std::string> auth_kind;
  std::optional<std::string> caller_name;
  std::optional<std::string> session_kind;
  std::optional<std::string> token;
  bool operator==(const ConnectToHost&) const = default;
};
struct IncomingConnectionRequest {
  std::string viewer_id;
  std::optional<std::string> auth_type;
  std::optional<std::string> caller_name;
  std::optional<std::string> session_kind;
  std::optional<std::vector<IceServer>> ice_servers;
  bool operator==(const IncomingConnectionRequest&) const = default;
};
struct ConnectionResponse {
  std::string viewer_id;
  bool accepted = false;
  std::optional<std::string> reason;
  bool operator==(const ConnectionResponse&) const = default;
};
struct Offer {
  std::string target_id;
  std::string sdp;
  std::optional<std::vector<IceServer>> ice_servers;
  bool operator==(const Offer&) const = default;
};
struct Answer {
  std::string target_id;
  std::string sdp;
  bool operator==(const Answer&) const = default;
};
struct IceCandidate {
  std::string target_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  bool operator==(const IceCandidate&) const = default;
};
struct EndSession {
  std::string target_id;
  std::optional<std::string> reason;
  bool operator==(const EndSession&) const = default;
};
struct IceRequest {
  std::optional<std::string> target_id;
  bool operator==(const IceRequest&) const = default;
};
struct IceServers {
  std::vector<IceServer> ice_servers;
  bool operator==(const IceServers&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct Error {
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace msg

using SignalingMessage =
    std::variant<msg::RegisterHost, msg::HostRegistered, msg::ConnectToHost,
                 msg::IncomingConnectionRequest, msg::ConnectionResponse, msg::Offer, msg::Answer,
                 msg::IceCandidate, msg::EndSession, msg::IceRequest, msg::IceServers, msg::Ping,
                 msg::Pong, msg::Error>;

// The wire names of the variants, in the variant's order.
inline constexpr std::string_view kSignalingTypeNames[] = {"RegisterHost",
                                                           "HostRegistered",
                                                           "ConnectToHost",
                                                           "IncomingConnectionRequest",
                                                           "ConnectionResponse",
                                                           "Offer",
                                                           "Answer",
                                                           "IceCandidate",
                                                           "EndSession",
                                                           "IceRequest",
                                                           "IceServers",
                                                           "Ping",
                                                           "Pong",
                                                           "Error"};
static_assert(std::size(kSignalingTypeNames) == std::variant_size_v<SignalingMessage>);

// The variant's wire name.
std::string_view signaling_type_name(const SignalingMessage& message);

// The compact JSON text of one frame. Never fails.
std::string serialize_signaling_message(const SignalingMessage& message);

enum class SignalingErrorCategory { Syntax, Data, EndOfInput };
std::string_view category_name(
    SignalingErrorCategory category);  // "syntax", "data", "end of input"

struct SignalingReadError {
  SignalingErrorCategory category = SignalingErrorCategory::Data;
  std::string message;  // the reader's text: what it expected, and where
  size_t offset = 0;    // byte offset in the frame where reading stopped
};

tq::Result<SignalingMessage, SignalingReadError> parse_signaling_message(std::string_view text);

// The "type" of a refused frame, cleaned for a log line (control characters dropped, at most
// 40 characters); nullopt when the frame is not a JSON object with a string "type".
std::optional<std::string> match_signaling_type(std::string_view text);

// Whether `text` is well-formed JSON holding an object whose "type" member is the string
// `type` (the frame may be unreadable as a message otherwise).
bool frame_type_is(std::string_view text, std::string_view type);

// A rough count of the bytes a message holds, for bounding queues.
size_t approximate_size(const SignalingMessage& message);

}  // namespace tq::core
