/*
 * Gives tests non-blocking loopback descriptors to hand to the runtime, reads back the address a
 * socket ended up with, and builds datagrams in memory without sending anything.
 */
#pragma once
// Loopback sockets and packets for the driver's tests.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "rtc/common/net.hpp"
#include "webrtc/peer_connection/driver_addr.hpp"
#include "webrtc/runtime/runtime.hpp"
#include "webrtc/runtime/sockets.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc::testing {

inline int loopback_fd(bool v6, int type = SOCK_DGRAM) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (v6) {
    // With this option the IPv6 socket carries no IPv4 traffic, so a test's two address families
    // stay on separate sockets.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; local_of tells
    // which it was.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind");
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind");
  }
  // Only stream sockets take connections, so a datagram descriptor is ready once bound.
  if (type == SOCK_STREAM) ::listen(fd, 16);
  return fd;
}

// A failed bind is thrown to whoever awaits the task, so callers get the socket itself rather than
// a result to check.
inline Task<std::shared_ptr<UdpSocket>> bind_udp(std::shared_ptr<Runtime> rt, int fd) {
  auto r = co_await rt->bind_udp(fd);
  if (!r) throw std::runtime_error(r.error().display());
  co_return *r;
}

inline rtc::SocketAddress local_of(UdpSocket& s) { return to_rtc(*s.local_addr()); }

inline rtc::TaggedPacket udp_packet(rtc::SocketAddress local, rtc::SocketAddress peer, size_t size,
                                    uint8_t fill = 0, std::optional<rtc::Ecn> ecn = std::nullopt) {
  rtc::TaggedPacket p;
  p.transport = {local, peer, rtc::Protocol::kUdp, ecn};
  p.payload.assign(size, fill);
  return p;
}

}  // namespace webrtc::testing
