#pragma once
// The outbound flush: the STUN gatherer's packets, the relay manager's, then the core's, whose
// UDP datagrams go out in runs of equal size through one segmented send where the socket can.

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "rtc/common/net.hpp"
#include "webrtc/peer_connection/driver_routing.hpp"

namespace webrtc {

inline constexpr size_t kMaxRunDatagrams = 64;
inline constexpr size_t kMinSegmentedRun = 16;

// The most payload one UDP send carries: 65,535 less the IP and UDP headers.
size_t max_udp_payload(const rtc::SocketAddress& peer);

struct PlannedRun {
  enum class Kind : uint8_t { Routed, Single, Segmented };
  Kind kind = Kind::Routed;
  size_t begin = 0;
  size_t count = 1;
  size_t segment_size = 0;
  bool operator==(const PlannedRun&) const = default;
};

// Segments the socket of a packet's local address can carry, or nothing when the packet is
// routed on its own (TCP, mDNS, relay address, no socket).
using SegmentsFor = std::function<std::optional<size_t>(const rtc::TaggedPacket&)>;

// Cuts the core's packets into runs. Single runs go out datagram by datagram without ECN.
std::vector<PlannedRun> plan_runs(std::span<const rtc::TaggedPacket> packets,
                                  const SegmentsFor& segments_for);

// One segmented send of `contents` in datagrams of `segment_size` (0: one datagram).
Task<IoResult<void>> send_segmented(std::shared_ptr<UdpSocket> socket, rtc::SocketAddress peer,
                                    std::optional<rtc::Ecn> ecn, std::span<const uint8_t> contents,
                                    size_t segment_size);

// The gatherer's packets; a failed one is reported back to it.
Task<void> flush_gatherer(DriverTransports* t);
// The core's packets, taken under the connection lock by the caller.
Task<void> flush_core_packets(DriverTransports* t, std::vector<rtc::TaggedPacket> packets);

}  // namespace webrtc
