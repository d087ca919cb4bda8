/*
 * Turns ICE candidates from signalling text into records and back, and builds local candidates
 * with their priority and foundation worked out. The parser keeps the sender's own priority and
 * foundation, while the three builders all end in complete_local_candidate, which computes
 * whichever of the two is still empty. That step ranks the base address, combines the result with
 * the type preference, and hashes type, base, transport and server into the foundation. No state
 * is kept between calls.
 */
#include "rtc/ice/candidate.hpp"

#include <zlib.h>

#include "rtc/common/text.hpp"
#include "tq-base/text.hpp"

namespace rtc::ice {
namespace {

bool is_ice_char(char c) {
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 0x7F.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

template <class T>
std::optional<T> parse_number(std::string_view text, size_t max_digits) {
  // The cap counts characters, not value, so with a cap of five "00080" gets through to the parser
  // while "000080" is refused here.
  if (text.size() > max_digits) return std::nullopt;
  return text::parse_unsigned<T>(text);
}

tq::Unexpected<Error> bad(std::string what) {
  return fail(ErrorKind::kInvalidParameter, "invalid ICE candidate: " + what);
}

}  // namespace

std::string_view to_string(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kServerReflexive:
      return "srflx";
    case CandidateType::kPeerReflexive:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
  }
  return "host";
}

std::string_view to_string(TcpType type) {
  switch (type) {
    case TcpType::kNone:
      return "";
    case TcpType::kActive:
      return "active";
    case TcpType::kPassive:
      return "passive";
    case TcpType::kSimultaneousOpen:
      return "so";
  }
  return "";
}

std::optional<SocketAddress> Candidate::socket_address() const {
  // Empty when the address is a host name. The scope is copied separately because the address text
  // does not carry the interface index.
  auto a = SocketAddress::parse_ip(address, port);
  if (a) a->set_scope_id(scope_id);
  return a;
}

bool Candidate::is_mdns() const {
  // Requiring more than six characters demands a label before the suffix and also keeps the
  // subtraction from wrapping on short strings.
  return address.size() > 6 &&
         tq::base::ascii_iequals(std::string_view(address).substr(address.size() - 6), ".local");
}

// Reads eight positional fields, then an optional raddr and rport in that order, then name/value
// extensions. "1 1 udp 2130706431 x.local 5000 typ host" fills exactly the eight, so the extension
// loop never runs.
Result<Candidate> parse_candidate(std::string_view text) {
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  auto f = text::split(text);
  if (f.size() < 8) return bad("too few fields");
  Candidate c;
  if (f[0].size() > 32) return bad("foundation too long");
  for (char ch : f[0])
    if (!is_ice_char(ch)) return bad("foundation");
  c.foundation = std::string(f[0]);
  auto component = parse_number<uint16_t>(f[1], 3);
  if (!component || *component == 0) return bad("component");
  c.component = *component;
  if (tq::base::ascii_iequals(f[2], "udp")) {
    c.protocol = Protocol::kUdp;
  } else if (tq::base::ascii_iequals(f[2], "tcp")) {
    c.protocol = Protocol::kTcp;
  } else {
    return bad("unsupported transport " + std::string(f[2]));
  }
  auto priority = parse_number<uint32_t>(f[3], 10);
  if (!priority) return bad("priority");
  c.priority = *priority;
  // The address is not required to be an IP literal, since mDNS names arrive here too;
  // socket_address() tells the two apart later.
  if (f[4].empty()) return bad("address");
  c.address = std::string(f[4]);
  auto port = parse_number<uint16_t>(f[5], 5);
  if (!port) return bad("port");
  c.port = *port;
  if (f[6] != "typ") return bad("missing typ");
  if (f[7] == "host")
    c.type = CandidateType::kHost;
  else if (f[7] == "srflx")
    c.type = CandidateType::kServerReflexive;
  else if (f[7] == "prflx")
    c.type = CandidateType::kPeerReflexive;
  else if (f[7] == "relay")
    c.type = CandidateType::kRelay;
  else
    return bad("candidate type " + std::string(f[7]));
  size_t i = 8;
  // raddr and rport are recognised only at this position. Further along they would be stored as
  // ordinary extensions.
  if (i + 1 < f.size() && f[i] == "raddr") {
    c.related_address = std::string(f[i + 1]);
    i += 2;
  }
  if (i + 1 < f.size() && f[i] == "rport") {
    auto rport = parse_number<uint16_t>(f[i + 1], 5);
    if (!rport) return bad("rport");
    c.related_port = *rport;
    i += 2;
  }
  for (; i < f.size(); i += 2) {
    if (i + 1 >= f.size()) return bad("extension without value");
    // On a UDP candidate tcptype falls through to the extensions. On TCP it is consumed into its
    // own field, so to_sdp_value does not write it twice.
    if (f[i] == "tcptype" && c.protocol == Protocol::kTcp) {
      if (f[i + 1] == "active")
        c.tcp_type = TcpType::kActive;
      else if (f[i + 1] == "passive")
        c.tcp_type = TcpType::kPassive;
      else if (f[i + 1] == "so")
        c.tcp_type = TcpType::kSimultaneousOpen;
      else
        return bad("tcptype");
      continue;
    }
    c.extensions.emplace_back(f[i], f[i + 1]);
  }
  if (c.protocol == Protocol::kTcp && c.tcp_type == TcpType::kNone) {
    // RFC 6544 requires tcptype; treat its absence as passive as common peers do.
    c.tcp_type = TcpType::kPassive;
  }
  return c;
}

// Related address and port are written before the extensions because parse_candidate looks for
// them only directly after the type.
std::string to_sdp_value(const Candidate& c) {
  std::string out = c.foundation;
  out += ' ';
  out += std::to_string(c.component);
  out += c.protocol == Protocol::kUdp ? " udp " : " tcp ";
  out += std::to_string(c.priority);
  out += ' ';
  out += c.address;
  out += ' ';
  out += std::to_string(c.port);
  out += " typ ";
  out += to_string(c.type);
  if (c.related_address) out += " raddr " + *c.related_address;
  if (c.related_port) out += " rport " + std::to_string(*c.related_port);
  if (c.protocol == Protocol::kTcp && c.tcp_type != TcpType::kNone) {
    out += " tcptype ";
    out += to_string(c.tcp_type);
  }
  for (const auto& [k, v] : c.extensions) out += ' ' + k + ' ' + v;
  return out;
}

RTCIceCandidateInit to_init(const Candidate& c) {
  RTCIceCandidateInit init;
  init.candidate = "candidate:" + to_sdp_value(c);
  init.sdp_mid = "";
  init.sdp_mline_index = 0;
  if (!c.url.empty()) init.url = c.url;
  return init;
}

uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return 126;
    case CandidateType::kPeerReflexive:
      return 110;
    case CandidateType::kServerReflexive:
      return 100;
    case CandidateType::kRelay:
      return 0;
  }
  return 0;
}

// Type fills the top byte, so it outweighs everything below it; local preference and component
// only break ties. Host, 65535 and component 1 give 2113929216 + 16776960 + 255 = 2130706431.
// Clamping the component to 256 keeps the subtraction from wrapping.
uint32_t compute_priority(CandidateType type, uint16_t local_preference, uint16_t component) {
  return (type_preference(type) << 24) | (uint32_t{local_preference} << 8) |
         (256u - std::min<uint32_t>(component, 256));
}

uint16_t local_preference(const SocketAddress& base, Protocol protocol, TcpType tcp_type) {
  // Other-preference in the low 13 bits: address family and scope.
  uint16_t other = 8191;
  // Loopback is tested first, because an IPv4 loopback address would otherwise be ranked 8000 like
  // any other IPv4 address. All four values stay below 8192, so they fit under the direction bits.
  if (base.is_loopback())
    other = 4000;
  else if (!base.is_v4() && base.is_link_local())
    other = 6000;
  else if (base.is_v4())
    other = 8000;
  // 0xE000 sets all three top bits, the equivalent of direction 7, which places UDP above every
  // TCP direction. IPv4 gives 0xE000 | 8000 = 65344.
  if (protocol == Protocol::kUdp) return static_cast<uint16_t>(0xE000 | other);
  // RFC 6544 section 4.2: direction preference for host candidates.
  uint16_t direction = tcp_type == TcpType::kActive ? 6 : tcp_type == TcpType::kPassive ? 4 : 2;
  // Active TCP over IPv4 gives 49152 + 8000 = 57152, and passive gives 32768 + 8000 = 40768.
  return static_cast<uint16_t>((direction << 13) | other);
}

// The key joins its parts with separators and is reduced to a CRC-32 in decimal. That is at most
// ten digits, within the 32 ICE characters parse_candidate accepts.
std::string compute_foundation(CandidateType type, std::string_view base_ip, Protocol protocol,
                               std::string_view server) {
  std::string key;
  key += to_string(type);
  key += '|';
  key += base_ip;
  key += protocol == Protocol::kUdp ? "|udp|" : "|tcp|";
  key += server;
  auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(key.data()),
                   static_cast<uInt>(key.size()));
  return std::to_string(crc);
}

Result<Candidate> make_host_candidate(const SocketAddress& address, Protocol protocol,
                                      TcpType tcp_type, uint16_t component) {
  if (address.is_unspecified()) return bad("unspecified host address");
  if (protocol == Protocol::kTcp && tcp_type == TcpType::kNone) return bad("tcptype");
  Candidate c;
  c.component = component;
  c.protocol = protocol;
  c.address = address.ip_string();
  c.port = address.port();
  c.scope_id = address.scope_id();
  c.type = CandidateType::kHost;
  c.tcp_type = protocol == Protocol::kTcp ? tcp_type : TcpType::kNone;
  complete_local_candidate(c);
  return c;
}

namespace {
// Priority and url have to be set before completion: a zero priority is replaced there, and the
// url is part of the foundation's key.
Candidate with_related(CandidateType type, const SocketAddress& address,
                       const SocketAddress& related, uint32_t priority, std::string_view url) {
  Candidate c;
  c.protocol = Protocol::kUdp;
  c.address = address.ip_string();
  c.port = address.port();
  c.type = type;
  c.related_address = related.ip_string();
  c.related_port = related.port();
  c.priority = priority;
  c.url = std::string(url);
  complete_local_candidate(c);
  return c;
}
}  // namespace

Result<Candidate> make_server_reflexive_candidate(const SocketAddress& mapped,
                                                  const SocketAddress& base, std::string_view url) {
  return with_related(CandidateType::kServerReflexive, mapped, base, 0, url);
}

Result<Candidate> make_relay_candidate(const SocketAddress& relayed, const SocketAddress& base,
                                       uint32_t priority, std::string_view url) {
  return with_related(CandidateType::kRelay, relayed, base, priority, url);
}

// Only empty fields are filled, so a caller's own priority or foundation survives. For a
// server-reflexive candidate the ranking and foundation come from the local base, not the mapped
// address; a relay candidate uses its own relayed address.
void complete_local_candidate(Candidate& c) {
  auto addr = c.socket_address();
  // The base of a server-reflexive candidate is its related (local) address.
  std::optional<SocketAddress> base = addr;
  if (c.type == CandidateType::kServerReflexive && c.related_address)
    base = SocketAddress::parse_ip(*c.related_address, c.related_port.value_or(0));
  if (c.priority == 0) {
    // Without an IP base, as with an mDNS name, there is nothing to rank, so the highest local
    // preference is used and the name itself goes into the foundation.
    uint16_t lp = base ? local_preference(*base, c.protocol, c.tcp_type) : 0xFFFF;
    c.priority = compute_priority(c.type, lp, c.component);
  }
  if (c.foundation.empty()) {
    std::string base_ip = base ? base->ip_string() : c.address;
    c.foundation = compute_foundation(c.type, base_ip, c.protocol, c.url);
  }
}

}  // namespace rtc::ice
