#pragma once
// Addresses and packets as the sans-IO stack sees them. No sockets here: the driver owns I/O
// and hands every datagram in as a TaggedPacket with the time it arrived.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tq-base/clock.hpp"

namespace rtc {

using Instant = tq::base::TimePoint;
using Duration = tq::base::Duration;

enum class IpFamily : uint8_t { kV4, kV6 };

// An IPv4 or IPv6 address with a port. IPv4 is held in the first four bytes. An IPv6 address
// may carry a scope id (the interface index, 0 for none): a link-local address names a peer
// only together with the interface it is reached through.
class SocketAddress {
 public:
  SocketAddress() = default;
  static SocketAddress v4(std::array<uint8_t, 4> ip, uint16_t port);
  static SocketAddress v6(std::array<uint8_t, 16> ip, uint16_t port, uint32_t scope_id = 0);
  // "1.2.3.4:5", "[::1]:5", "[fe80::1%3]:5"; nullopt for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);
  // An address without a port, "1.2.3.4", "::1" or "fe80::1%3" (a numeric scope id).
  static std::optional<SocketAddress> parse_ip(std::string_view ip, uint16_t port);

  IpFamily family() const { return family_; }
  bool is_v4() const { return family_ == IpFamily::kV4; }
  uint16_t port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }
  uint32_t scope_id() const { return scope_id_; }
  void set_scope_id(uint32_t scope_id) { scope_id_ = is_v4() ? 0 : scope_id; }
  // 4 or 16 bytes in network order.
  std::vector<uint8_t> ip_bytes() const;
  const std::array<uint8_t, 16>& raw() const { return ip_; }

  bool is_loopback() const;
  bool is_link_local() const;
  bool is_unspecified() const;
  bool is_private() const;  // RFC 1918 or unique local (fc00::/7)

  std::string ip_string() const;  // no brackets, no port, no scope id (as candidates carry it)
  std::string to_string() const;  // "1.2.3.4:5", "[::1]:5" or "[fe80::1%3]:5"

  bool operator==(const SocketAddress&) const = default;
  auto operator<=>(const SocketAddress&) const = default;

 private:
  IpFamily family_ = IpFamily::kV4;
  std::array<uint8_t, 16> ip_{};
  uint16_t port_ = 0;
  uint32_t scope_id_ = 0;
};

enum class Protocol : uint8_t { kUdp, kTcp };

// ECN codepoint of a received or sent datagram (RFC 3168).
enum class Ecn : uint8_t { kNotEct = 0, kEct1 = 1, kEct0 = 2, kCe = 3 };

struct TransportContext {
  SocketAddress local;
  SocketAddress peer;
  Protocol protocol = Protocol::kUdp;
  std::optional<Ecn> ecn;
  bool operator==(const TransportContext&) const = default;
};

// One datagram (or one framed TCP message) in or out of the stack.
struct TaggedPacket {
  Instant now{};
  TransportContext transport;
  std::vector<uint8_t> payload;
  // Received on the driver's mDNS socket (the 5353 multicast group), not on an ICE socket.
  // mDNS is told apart by socket: a peer's candidate may well use port 5353.
  bool from_mdns_socket = false;
};

}  // namespace rtc

template <>
struct std::hash<rtc::SocketAddress> {
  size_t operator()(const rtc::SocketAddress& a) const noexcept;
};
