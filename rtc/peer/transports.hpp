#pragma once
// What the connection tells about its three transports (SCTP over DTLS over ICE) to the
// handles that look at them.

#include <cstdint>

namespace rtc {

enum class RTCSctpTransportState : uint8_t { kConnecting, kConnected, kClosed };

// The numeric identifiers of a connection's SCTP, DTLS and ICE transport, fixed when the
// connection is made and distinct from every other connection's in the process.
struct TransportIds {
  uint64_t sctp = 0;
  uint64_t dtls = 0;
  uint64_t ice = 0;
  static TransportIds make();
  bool operator==(const TransportIds&) const = default;
};

}  // namespace rtc
