#pragma once
// What a datagram arriving on a connection's socket carries, from its first byte (RFC 7983
// 7), with RTP and RTCP told apart by the packet type in the second byte (RFC 5761 4).

#include <cstdint>
#include <span>

namespace rtc {

enum class DatagramKind : uint8_t {
  kStun,         // 0..3
  kZrtp,         // 16..19
  kDtls,         // 20..63
  kTurnChannel,  // 64..79
  kRtp,          // 128..191, packet type outside 192..223
  kRtcp,         // 128..191, packet type 192..223
  kMdns,         // whatever came from the mDNS socket
  kUnknown,      // empty, or a first byte no protocol claims
};

// `from_mdns_socket`: the datagram arrived on the socket that listens for mDNS answers,
// whose first byte says nothing about the protocol.
DatagramKind demultiplex(std::span<const uint8_t> datagram, bool from_mdns_socket = false);

}  // namespace rtc
