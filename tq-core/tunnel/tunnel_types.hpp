#pragma once
// The records of a port tunnel and the small rules both ends share: the forwards as the user
// interface sends them, the counters, the state, the TunnelInfo the user interface sees, the
// authentication kind to ask for, the "tcp:" channel label and the destinations the host
// refuses to connect to.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-proto/json.hpp"

namespace tq::core::tunnel {

struct TunnelForward {
  std::string id;
  std::uint16_t local_port = 0;
  std::string remote_host;
  std::uint16_t remote_port = 0;
  bool operator==(const TunnelForward&) const = default;
};

// A JSON array of forwards, each an object with the four keys or an array of the four values.
proto::json::Read<std::vector<TunnelForward>> read_tunnel_forwards(const proto::json::Value& v);
tq::Result<std::vector<TunnelForward>, proto::json::ReadError> parse_tunnel_forwards(
    std::string_view text);

// Counters of one tunnel (viewer) or one host session; updated with single atomic adds.
struct TunnelStats {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint32_t> active_connections{0};
};

enum class TunnelState : std::uint8_t { connecting, connected, disconnected, failed };
std::string_view tunnel_state_text(TunnelState state);

struct TunnelInfo {
  std::string session_id;
  std::string target_device_id;
  std::string target_name;
  TunnelState state = TunnelState::connecting;
  std::vector<TunnelForward> forwards;
  std::uint32_t active_connections = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::optional<std::string> last_error;
};
// The nine keys in order; "last_error" is null when there is none.
std::string tunnel_info_to_json(const TunnelInfo& info);

// The kind asked for when no account secret decides it: the requested one, else "prompt"
// for an empty code, "pin" for six ASCII letters or digits, "unattended" otherwise.
std::string choose_auth_kind(const std::optional<std::string>& auth_kind,
                             std::string_view password);

// "tcp:" + host + ":" + port; the host exactly as configured.
std::string tunnel_label(std::string_view remote_host, std::uint16_t remote_port);

struct TunnelRequest {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const TunnelRequest&) const = default;
};
// For a label known to begin with "tcp:": split at the last ':'; none when invalid.
std::optional<TunnelRequest> parse_tunnel_label(std::string_view label);

// Refuses unspecified, broadcast, link-local and multicast addresses, also IPv4-mapped ones.
bool is_allowed_tunnel_destination(const boost::asio::ip::address& address);

}  // namespace tq::core::tunnel
