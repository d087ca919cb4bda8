#pragma once
// The inbound datagram path: a received batch is cut into datagrams, and each goes to exactly
// one consumer: a TURN client, the STUN gatherer or the protocol core.

#include <functional>
#include <span>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/common/net.hpp"
#include "webrtc/peer_connection/driver_routing.hpp"

namespace webrtc {

// The protocol core's side of a datagram, under the connection lock.
using CoreInput = std::function<Task<rtc::Result<void>>(rtc::TaggedPacket)>;

struct ReceivedBatch {
  rtc::SocketAddress local;
  rtc::SocketAddress peer;
  std::span<const uint8_t> bytes;  // the bytes received
  size_t segment_size = 0;         // as the socket reported it
  bool from_mdns_socket = false;
};

// Offsets and lengths of the datagrams of one batch; a segment size of 0 counts as 1.
std::vector<std::pair<size_t, size_t>> split_batch(size_t received, size_t segment_size);

// Handles every datagram in order, each stamped with its own `now`; errors are logged.
Task<void> handle_datagram_batch(DriverTransports* t, std::function<Instant()> now, CoreInput core,
                                 ReceivedBatch batch);
Task<rtc::Result<void>> handle_datagram(DriverTransports* t, CoreInput core,
                                        rtc::TaggedPacket packet);

}  // namespace webrtc
