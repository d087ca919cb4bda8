/*
 * Asks the kernel for the machine's addresses over netlink and uses them to replace a configured
 * bind address with concrete ones. list_interface_addresses sends one dump request and parses
 * replies until the end marker. expand_local_addresses filters that list by family and
 * reachability, then gives each address the configured port. The listing is passed in as a
 * function, so another source can stand in for the kernel.
 */
#include "webrtc/peer_connection/driver_interfaces.hpp"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tq-base/log.hpp"

namespace webrtc {

namespace {

auto& log() {
  static auto l = tq::base::logger("webrtc::peer_connection::driver");
  return l;
}

tq::Unexpected<tq::Error> sys_fail(int err) {
  return tq::fail(std::system_category().message(err));
}

// Closes the socket on every way out of the listing, including the early error returns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool usable(const rtc::SocketAddress& a) {
  // Loopback, link-local and the unspecified address name no interface a peer can reach.
  return !a.is_unspecified() && !a.is_loopback() && !a.is_link_local();
}

}  // namespace

tq::Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  Fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (sock.fd < 0) return sys_fail(errno);

  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  // The dump flag asks for the whole table rather than one entry, so the answer may span many
  // messages and several reads.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return sys_fail(errno);

  std::vector<InterfaceAddress> out;
  std::vector<uint8_t> buf(32768);
  // The reply is complete only at NLMSG_DONE, so reading goes on across buffers. An interrupted
  // read is retried; another error discards what was gathered.
  for (;;) {
    ssize_t got = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    auto len = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negative errno here, so the sign is turned before the lookup.
        return sys_fail(-e->error);
      }
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      auto* ifa = reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(h));
      // The header field holds only the low 8 flag bits. Where an IFA_FLAGS attribute is present,
      // its 32-bit value replaces them.
      uint32_t flags = ifa->ifa_flags;
      const uint8_t* local = nullptr;
      const uint8_t* address = nullptr;
      int rta_len = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, rta_len); rta = RTA_NEXT(rta, rta_len)) {
        if (rta->rta_type == IFA_LOCAL) local = static_cast<const uint8_t*>(RTA_DATA(rta));
        if (rta->rta_type == IFA_ADDRESS) address = static_cast<const uint8_t*>(RTA_DATA(rta));
        if (rta->rta_type == IFA_FLAGS && RTA_PAYLOAD(rta) >= sizeof(uint32_t))
          std::memcpy(&flags, RTA_DATA(rta), sizeof flags);
      }
      // On a point-to-point link IFA_ADDRESS is the far end; IFA_LOCAL is ours when present.
      const uint8_t* ip = local ? local : address;
      if (!ip) continue;
      InterfaceAddress a;
      a.if_index = ifa->ifa_index;
      a.deprecated = (flags & IFA_F_DEPRECATED) != 0;
      if (ifa->ifa_family == AF_INET) {
        std::array<uint8_t, 4> b{};
        // The attribute points into the receive buffer, which the next read overwrites, so the
        // bytes are copied out.
        std::memcpy(b.data(), ip, 4);
        a.ip = rtc::SocketAddress::v4(b, 0);
      } else if (ifa->ifa_family == AF_INET6) {
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), ip, 16);
        a.ip = rtc::SocketAddress::v6(b, 0);
      } else {
        continue;
      }
      out.push_back(a);
    }
  }
}

void expand_local_addresses(const rtc::SocketAddress& configured,
                            std::vector<LocalBindAddress>& list, const InterfaceSource& source) {
  auto listed = source();
  if (!listed) {
    log()->warn("Failed to enumerate local interfaces for {}: {}", configured.to_string(),
                listed.error().display());
    // The fallback must not add an address the list already holds.
    for (const auto& e : list)
      if (e.addr == configured) return;
    list.push_back({configured, false});
    return;
  }
  size_t usable_count = 0;
  for (const auto& a : *listed) {
    if (a.deprecated || a.ip.family() != configured.family() || !usable(a.ip)) continue;
    auto addr = a.ip;
    addr.set_port(configured.port());
    // Clearing the scope lets equal addresses compare equal in the duplicate check below.
    addr.set_scope_id(0);
    // Counted before the duplicate check: if the usable addresses are all in the list already,
    // nothing is added and the fallback below stays out.
    ++usable_count;
    bool present = false;
    for (const auto& e : list) present = present || e.addr == addr;
    if (!present) list.push_back({addr, true});
  }
  if (usable_count == 0) {
    log()->debug("No usable local interface to expand {} into; binding it as configured",
                 configured.to_string());
    list.push_back({configured, false});
  }
}

}  // namespace webrtc
