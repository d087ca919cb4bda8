/*
 * Sends outbound packets and cuts the core's datagrams into runs that one system call can carry.
 * flush_core_packets first has plan_runs sort the whole list into routed, single and segmented
 * runs, then sends them in list order. Routed packets go through route_transmit, the others
 * straight to their UDP socket. A failed write is logged at a limited rate and does not stop the
 * packets after it. If the kernel refuses segmentation, the socket is marked in segmentation_off,
 * which later plans read through segments_of.
 */
#include "webrtc/peer_connection/driver_flush.hpp"

#include <boost/system/errc.hpp>

#include "tq-base/log.hpp"

namespace webrtc {

namespace {

auto& log() {
  static auto l = tq::base::logger("webrtc::peer_connection::driver");
  return l;
}
LogLimiter write_failures;
LogLimiter gso_failures;

// The kernel's answers to a segmented send it cannot do on this path (a device without
// checksum offload, a route whose MTU shrank): the datagrams themselves are fine.
bool segmentation_refused(const IoError& e) {
  namespace errc = boost::system::errc;
  return e.code == errc::io_error || e.code == errc::invalid_argument ||
         e.code == errc::message_size;
}

void log_write_failure(const rtc::SocketAddress& peer, const rtc::SocketAddress& local,
                       const IoError& e) {
  if (write_failures.allow())
    log()->error("Failed to write packet to {} from {}: {}", peer, local, e.display());
}

}  // namespace

// IPv4 counts its 20-byte header in the 65,535 limit, so 65,535 - 20 - 8 = 65,507. The IPv6 length
// field leaves the fixed header out, so only the 8 UDP bytes come off: 65,527.
size_t max_udp_payload(const rtc::SocketAddress& peer) { return peer.is_v4() ? 65507 : 65527; }

// Greedy and order-preserving: the runs cover the list from front to back without gaps. With 64
// segments allowed, twenty payloads of 1200 bytes followed by one of 500 give one segmented run of
// 21 with segment size 1200. Over IPv4, a long row of 1200-byte payloads is cut at 54, since 55
// would make 66,000 bytes.
std::vector<PlannedRun> plan_runs(std::span<const rtc::TaggedPacket> packets,
                                  const SegmentsFor& segments_for) {
  std::vector<PlannedRun> runs;
  size_t i = 0;
  while (i < packets.size()) {
    const auto& first = packets[i];
    auto segments = segments_for(first);
    if (!segments) {
      runs.push_back({PlannedRun::Kind::Routed, i, 1, 0});
      ++i;
      continue;
    }
    size_t s = first.payload.size();
    // An empty payload gives no segment size to cut by, and a socket with fewer than two segments
    // gains nothing from a run.
    if (s == 0 || *segments < 2) {
      runs.push_back({PlannedRun::Kind::Single, i, 1, 0});
      ++i;
      continue;
    }
    const size_t m = std::min(*segments, kMaxRunDatagrams);
    const size_t cap = max_udp_payload(first.transport.peer);
    size_t count = 1, total = s;
    while (count < m && i + count < packets.size()) {
      const auto& next = packets[i + count];
      size_t n = next.payload.size();
      // One segmented send has a single destination, source socket and ECN mark, so a change in
      // one of them ends the run. A payload larger than the first cannot fit the segment size, and
      // an empty one would vanish in the joined buffer.
      if (next.transport.protocol != rtc::Protocol::kUdp ||
          next.transport.peer != first.transport.peer ||
          next.transport.local != first.transport.local ||
          next.transport.ecn != first.transport.ecn || n < 1 || n > s || total + n > cap)
        break;
      ++count;
      total += n;
      if (n < s) break;  // a shorter datagram can only be the last of a run
    }
    // Short runs are not worth joining: with 64 segments allowed, 15 datagrams go out singly and
    // 16 segmented. A socket limited to 8 segments needs only 8.
    auto kind = count < std::min(*segments, kMinSegmentedRun) ? PlannedRun::Kind::Single
                                                              : PlannedRun::Kind::Segmented;
    runs.push_back({kind, i, count, s});
    i += count;
  }
  return runs;
}

Task<IoResult<void>> send_segmented(std::shared_ptr<UdpSocket> socket, rtc::SocketAddress peer,
                                    std::optional<rtc::Ecn> ecn, std::span<const uint8_t> contents,
                                    size_t segment_size) {
  Transmit t;
  t.destination = to_asio(peer);
  // ECN is the low two bits of the traffic class byte, so the rest is masked off.
  if (ecn) t.ecn = static_cast<uint8_t>(static_cast<uint8_t>(*ecn) & 0x3);
  t.contents = contents;
  if (segment_size > 0) t.segment_size = segment_size;
  co_return co_await socket->send(t);
}

Task<void> flush_gatherer(DriverTransports* t) {
  while (auto p = t->gatherer.poll_transmit()) {
    // Copied before the packet is moved away, because the failure path still needs both addresses.
    FourTuple key{p->transport.local, p->transport.peer};
    auto r = co_await route_transmit(t, std::move(*p));
    if (!r) {
      log_write_failure(key.peer_addr, key.local_addr, r.error());
      t->gatherer.handle_write_failure(key);
    }
  }
}

Task<void> flush_core_packets(DriverTransports* t, std::vector<rtc::TaggedPacket> packets) {
  // These tests pick out what route_transmit would not hand to a plain UDP socket, so such packets
  // are never joined into a run.
  auto runs = plan_runs(packets, [t](const rtc::TaggedPacket& p) -> std::optional<size_t> {
    const auto& tr = p.transport;
    if (tr.protocol == rtc::Protocol::kTcp || tr.peer.port() == kMdnsPort ||
        t->relayer.is_relay_address(tr.local) || !t->udp_sockets.count(tr.local))
      return std::nullopt;
    return t->segments_of(tr.local);
  });
  // The buffer is held locally while sends are awaited and handed back at the end, so its capacity
  // survives from one flush to the next.
  auto batch = std::move(t->batch_buffer);
  for (const auto& run : runs) {
    auto& first = packets[run.begin];
    const auto local = first.transport.local;
    const auto peer = first.transport.peer;
    if (run.kind == PlannedRun::Kind::Routed) {
      auto r = co_await route_transmit(t, std::move(first));
      if (!r) log_write_failure(peer, local, r.error());
      continue;
    }
    // The copied shared_ptr keeps the socket alive while a send is suspended.
    auto socket = t->udp_sockets.at(local);
    bool singly = run.kind == PlannedRun::Kind::Single;
    if (!singly) {
      batch.clear();
      for (size_t k = 0; k < run.count; ++k) {
        const auto& pl = packets[run.begin + k].payload;
        batch.insert(batch.end(), pl.begin(), pl.end());
      }
      auto r = co_await send_segmented(socket, peer, first.transport.ecn, batch, run.segment_size);
      if (!r) {
        if (gso_failures.allow())
          log()->error("Failed to GSO-send {} datagrams to {} from {}: {}", run.count, peer, local,
                       r.error().display());
        // The kernel refused segmentation itself, not the datagrams: send them one by one,
        // and stop segmenting on this socket.
        if (segmentation_refused(r.error())) {
          // From the next plan on, segments_of returns 1 for this address, which yields single
          // runs. Other errors only get logged, and that run is not sent again.
          t->segmentation_off.insert(local);
          singly = true;
        }
      }
    }
    if (singly) {
      for (size_t k = 0; k < run.count; ++k) {
        auto r = co_await socket->send_to(packets[run.begin + k].payload, to_asio(peer));
        if (!r) log_write_failure(peer, local, r.error());
      }
    }
  }
  t->batch_buffer = std::move(batch);
}

}  // namespace webrtc
