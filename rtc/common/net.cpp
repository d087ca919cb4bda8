/*
 * Turns address text into SocketAddress values and back, classifies addresses by their leading
 * bytes and hashes them for unordered containers. parse() splits host from port and leaves the
 * host to parse_ip(), which builds the value through v4() or v6(). Malformed text gives nullopt,
 * and host names are not resolved.
 */
#include "rtc/common/net.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace rtc {

SocketAddress SocketAddress::v4(std::array<uint8_t, 4> ip, uint16_t port) {
  SocketAddress a;
  a.family_ = IpFamily::kV4;
  // The other twelve bytes stay zero. Comparison and hashing read all sixteen, so equal IPv4
  // addresses depend on that.
  std::memcpy(a.ip_.data(), ip.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<uint8_t, 16> ip, uint16_t port, uint32_t scope_id) {
  SocketAddress a;
  a.family_ = IpFamily::kV6;
  a.ip_ = ip;
  a.port_ = port;
  a.scope_id_ = scope_id;
  return a;
}

std::optional<SocketAddress> SocketAddress::parse_ip(std::string_view ip, uint16_t port) {
  uint32_t scope = 0;
  if (auto percent = ip.find('%'); percent != std::string_view::npos) {
    // Only a numeric scope id: resolving interface names is the driver's business.
    auto digits = ip.substr(percent + 1);
    // Ten digits are enough for 4294967295, the largest scope id, and cannot overflow the 64-bit
    // sum; the range check follows the loop.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    scope = static_cast<uint32_t>(value);
    ip = ip.substr(0, percent);
    if (ip.find(':') == std::string_view::npos) return std::nullopt;  // IPv4 has no scope
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(ip);
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    return v4({buf[0], buf[1], buf[2], buf[3]}, port);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf, port, scope);
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // Without brackets the last colon is ambiguous: "::1:80" would split into "::1" and 80, so
    // IPv6 has to come in brackets.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  auto a = parse_ip(host, static_cast<uint16_t>(port));
  if (a && text.front() == '[' && a->is_v4()) return std::nullopt;
  return a;
}

std::vector<uint8_t> SocketAddress::ip_bytes() const {
  return is_v4() ? std::vector<uint8_t>(ip_.begin(), ip_.begin() + 4)
                 : std::vector<uint8_t>(ip_.begin(), ip_.end());
}

bool SocketAddress::is_loopback() const {
  if (is_v4()) return ip_[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip_ == kLoop;
}

bool SocketAddress::is_link_local() const {
  if (is_v4()) return ip_[0] == 169 && ip_[1] == 254;
  // fe80::/10 fixes ten bits, so the mask keeps the top two of the second byte: febf:: matches,
  // fec0:: does not.
  return ip_[0] == 0xFE && (ip_[1] & 0xC0) == 0x80;
}

bool SocketAddress::is_unspecified() const {
  for (size_t i = 0; i < (is_v4() ? 4u : 16u); ++i) {
    if (ip_[i]) return false;
  }
  return true;
}

bool SocketAddress::is_private() const {
  if (is_v4()) {
    return ip_[0] == 10 || (ip_[0] == 172 && (ip_[1] & 0xF0) == 16) ||
           (ip_[0] == 192 && ip_[1] == 168);
  }
  return (ip_[0] & 0xFE) == 0xFC;
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, ip_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  if (is_v4()) return ip_string() + ":" + std::to_string(port_);
  std::string scope = scope_id_ ? "%" + std::to_string(scope_id_) : "";
  return "[" + ip_string() + scope + "]:" + std::to_string(port_);
}

}  // namespace rtc

size_t std::hash<rtc::SocketAddress>::operator()(const rtc::SocketAddress& a) const noexcept {
  size_t h = static_cast<size_t>(a.port()) * 1099511628211ull ^ static_cast<size_t>(a.family());
  for (uint8_t b : a.raw()) h = (h ^ b) * 1099511628211ull;
  // The scope id takes part in equality, so it is mixed in here to spread link-local addresses
  // that differ in nothing else.
  return h ^ a.scope_id();
}
