#pragma once
// The driver's transports and the one routing step every packet that is not part of a
// segmented run leaves through: the mDNS socket, a TCP stream, a TURN relay or a UDP socket.
// Owned by the driver task; nothing here takes a lock.

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "rtc/common/net.hpp"
#include "webrtc/peer_connection/transport/stun_gatherer.hpp"
#include "webrtc/peer_connection/transport/tcp_transport.hpp"
#include "webrtc/peer_connection/transport/turn_relayer.hpp"
#include "webrtc/runtime/sockets.hpp"

namespace webrtc {

inline constexpr uint16_t kMdnsPort = 5353;

struct DriverTransports {
  std::map<rtc::SocketAddress, std::shared_ptr<UdpSocket>> udp_sockets;
  std::shared_ptr<UdpSocket> mdns_socket;
  TcpTransportState tcp;
  TurnRelayer relayer;
  StunGatherer gatherer;
  // Sockets on which the kernel refused a segmented send: they send datagram by datagram.
  std::set<rtc::SocketAddress> segmentation_off;
  // Reused by every segmented run.
  std::vector<uint8_t> batch_buffer;

  // Segments one send may carry on the socket of `local` (1 when it stopped segmenting).
  size_t segments_of(const rtc::SocketAddress& local) const;
};

Task<IoResult<void>> route_transmit(DriverTransports* t, rtc::TaggedPacket packet);
// Sends everything the relay manager queued; a failure is logged and tells the relay manager.
Task<void> send_transmit(DriverTransports* t);

}  // namespace webrtc
