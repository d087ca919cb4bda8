#include "rtc/common/demux.hpp"

namespace rtc {

DatagramKind demultiplex(std::span<const uint8_t> datagram, bool from_mdns_socket) {
  if (from_mdns_socket) return DatagramKind::kMdns;
  if (datagram.empty()) return DatagramKind::kUnknown;
  const uint8_t b = datagram[0];
  if (b <= 3) return DatagramKind::kStun;
  if (b >= 16 && b <= 19) return DatagramKind::kZrtp;
  if (b >= 20 && b <= 63) return DatagramKind::kDtls;
  if (b >= 64 && b <= 79) return DatagramKind::kTurnChannel;
  if (b >= 128 && b <= 191) {
    // Without a second byte there is no packet type; such a datagram is no RTCP packet.
    if (datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223)
      return DatagramKind::kRtcp;
    return DatagramKind::kRtp;
  }
  return DatagramKind::kUnknown;
}

}  // namespace rtc
