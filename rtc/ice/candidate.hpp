#pragma once
// ICE candidates: the record, RFC 8445 priority and foundation, RFC 6544 TCP types and the
// RFC 8839 "candidate" attribute text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"

namespace rtc::ice {

enum class CandidateType : uint8_t { kHost, kServerReflexive, kPeerReflexive, kRelay };
enum class TcpType : uint8_t { kNone, kActive, kPassive, kSimultaneousOpen };

std::string_view to_string(CandidateType type);  // "host", "srflx", "prflx", "relay"
std::string_view to_string(TcpType type);        // "", "active", "passive", "so"

// The W3C record a candidate travels in through signaling.
struct RTCIceCandidateInit {
  std::string candidate;  // "candidate:" + attribute value, or empty for the end marker
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
  bool operator==(const RTCIceCandidateInit&) const = default;
};

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  Protocol protocol = Protocol::kUdp;
  uint32_t priority = 0;
  std::string address;  // an IP address as text, or a host name such as an mDNS ".local" name
  uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::optional<std::string> related_address;
  std::optional<uint16_t> related_port;
  TcpType tcp_type = TcpType::kNone;
  // Extension pairs after the known fields ("generation 0", "ufrag abc", ...), kept in order.
  std::vector<std::pair<std::string, std::string>> extensions;
  // The ICE server a relay or server-reflexive candidate came from (not in the SDP text).
  std::string url;
  // A local IPv6 candidate's interface index (not in the SDP text); 0 for none.
  uint32_t scope_id = 0;

  // The address when `address` is an IP literal.
  std::optional<SocketAddress> socket_address() const;
  bool is_mdns() const;  // address ends in ".local"
  bool operator==(const Candidate&) const = default;
};

// Parses an attribute value, with or without the leading "candidate:" (RFC 8839 section 5.1).
Result<Candidate> parse_candidate(std::string_view text);
// The attribute value, without "candidate:".
std::string to_sdp_value(const Candidate& c);
// {"candidate:" + value, mid "", m-line 0, no ufrag, url when the candidate has one}.
RTCIceCandidateInit to_init(const Candidate& c);

// RFC 8445 section 5.1.2.1 type preferences; TCP candidates follow RFC 6544 section 4.2.
uint32_t type_preference(CandidateType type);
uint32_t compute_priority(CandidateType type, uint16_t local_preference, uint16_t component);
// The local preference we give an address: IPv6 above IPv4, loopback and link-local last,
// TCP direction preferences per RFC 6544.
uint16_t local_preference(const SocketAddress& base, Protocol protocol, TcpType tcp_type);
// Same type, base address, protocol and server give the same foundation (RFC 8445 5.1.1.3).
std::string compute_foundation(CandidateType type, std::string_view base_ip, Protocol protocol,
                               std::string_view server);

// Builders used by the gatherers. A priority of 0 means the standard computation.
Result<Candidate> make_host_candidate(const SocketAddress& address, Protocol protocol,
                                      TcpType tcp_type = TcpType::kNone, uint16_t component = 1);
Result<Candidate> make_server_reflexive_candidate(const SocketAddress& mapped,
                                                  const SocketAddress& base,
                                                  std::string_view url = {});
Result<Candidate> make_relay_candidate(const SocketAddress& relayed, const SocketAddress& base,
                                       uint32_t priority, std::string_view url);
// Fills in priority and foundation where a candidate from outside left them empty.
void complete_local_candidate(Candidate& c);

}  // namespace rtc::ice
