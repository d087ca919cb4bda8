#pragma once
// The connection's configuration (W3C RTCConfiguration) and the settings the core is built
// from. Enumerations keep 0 as "unspecified" in front, as the layer above encodes them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/dtls_transport.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/interceptor/chain.hpp"
#include "rtc/media/media_engine.hpp"

namespace rtc {

enum class RTCIceTransportPolicy : uint8_t { kUnspecified = 0, kAll, kRelay };
enum class RTCBundlePolicy : uint8_t { kUnspecified = 0, kBalanced, kMaxCompat, kMaxBundle };
enum class RTCRtcpMuxPolicy : uint8_t { kUnspecified = 0, kNegotiate, kRequire };

struct RTCIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const RTCIceServer&) const = default;
};

struct RTCConfiguration {
  std::vector<RTCIceServer> ice_servers;
  std::string peer_identity;
  // Empty: a fresh ECDSA P-256 certificate per connection.
  std::vector<dtls::Certificate> certificates;
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::kUnspecified;
  RTCBundlePolicy bundle_policy = RTCBundlePolicy::kUnspecified;
  RTCRtcpMuxPolicy rtcp_mux_policy = RTCRtcpMuxPolicy::kUnspecified;
  uint8_t ice_candidate_pool_size = 0;
};

// Everything the core is built from besides the configuration; the defaults serve.
struct PeerConnectionSettings {
  RTCConfiguration configuration;
  // The DTLS role an answer announces; unset: active (passive towards an ice-lite offerer).
  std::optional<dtls::DtlsRole> answering_dtls_role;
  ice::AgentConfig ice;
  // Received data-channel messages held in the core before SCTP's window closes.
  size_t data_channel_receive_buffer = 4u << 20;
  size_t sctp_send_buffer = 4u << 20;
  // Our a=max-message-size.
  uint32_t max_message_size = 262144;
  // Codecs and header extensions offered and accepted, by kind.
  media::MediaEngine media_engine;
  // Builds the connection's interceptor chain; unset: media passes through untouched.
  std::function<std::unique_ptr<interceptor::Chain>()> interceptors;
};

// Every URL of every server must parse; the first failure is returned.
Result<void> validate_ice_servers(const std::vector<RTCIceServer>& servers);

}  // namespace rtc
