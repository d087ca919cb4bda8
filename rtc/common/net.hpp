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

// An IPv4 or IPv6 address with a port. IPv4 is held in the first four bytes.
class SocketAddress {
 public:
  SocketAddress() = default;
  static SocketAddress v4(std::array<uint8_t, 4> ip, uint16_t port);
  static SocketAddress v6(std::array<uint8_t, 16> ip, uint16_t port);
  // "1.2.3.4:5", "[::1]:5"; nullopt for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);
  // An address without a port, "1.2.3.4" or "::1".
  static std::optional<SocketAddress> parse_ip(std::string_view ip, uint16_t port);

  IpFamily family() const { return family_; }
  bool is_v4() const { return family_ == IpFamily::kV4; }
  uint16_t port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }
  // 4 or 16 bytes in network order.
  std::vector<uint8_t> ip_bytes() const;
  const std::array<uint8_t, 16>& raw() const { return ip_; }

  bool is_loopback() const;
  bool is_link_local() const;
  bool is_unspecified() const;
  bool is_private() const;  // RFC 1918 or unique local (fc00::/7)

  std::string ip_string() const;  // no brackets, no port
  std::string to_string() const;  // "1.2.3.4:5" or "[::1]:5"

  bool operator==(const SocketAddress&) const = default;
  auto operator<=>(const SocketAddress&) const = default;

 private:
  IpFamily family_ = IpFamily::kV4;
  std::array<uint8_t, 16> ip_{};
  uint16_t port_ = 0;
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
};

}  // namespace rtc

template <>
struct std::hash<rtc::SocketAddress> {
  size_t operator()(const rtc::SocketAddress& a) const noexcept;
};
