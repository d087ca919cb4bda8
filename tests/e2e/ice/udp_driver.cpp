#include "tests/e2e/ice/udp_driver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace rtc::ice::test {

UdpIceDriver::UdpIceDriver(bool controlling, AgentConfig config)
    : agent_(generate_parameters(), controlling, config) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  local_ = SocketAddress::v4({127, 0, 0, 1}, ntohs(sa.sin_port));
  agent_.start_gathering();
  (void)agent_.add_local_candidate(make_host_candidate(local_, Protocol::kUdp).value(), now());
  agent_.add_local_end_of_candidates();
}

UdpIceDriver::~UdpIceDriver() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpIceDriver::flush() {
  while (auto p = agent_.poll_transmit()) {
    if (!p->transport.peer.is_v4() || p->transport.peer.port() == 5353) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, p->transport.peer.raw().data(), 4);
    to.sin_port = htons(p->transport.peer.port());
    ::sendto(fd_, p->payload.data(), p->payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
  }
  while (auto e = agent_.poll_event()) events.push_back(std::move(*e));
}

bool UdpIceDriver::send_data(std::string_view text) {
  auto t = agent_.selected_transport();
  if (!t) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, t->peer.raw().data(), 4);
  to.sin_port = htons(t->peer.port());
  return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(text.size());
}

bool UdpIceDriver::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = now() + limit;
  while (now() < end) {
    flush();
    if (done()) return true;
    auto wake = std::min(end, now() + std::chrono::milliseconds(50));
    if (auto t = agent_.poll_timeout(); t && *t < wake) wake = *t;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now());
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (ready > 0) {
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) >
             0) {
        std::array<uint8_t, 4> ip{};
        std::memcpy(ip.data(), &from.sin_addr, 4);
        TaggedPacket p{now(),
                       TransportContext{
                           local_, SocketAddress::v4(ip, ntohs(from.sin_port)), Protocol::kUdp, {}},
                       {buf, buf + n}};
        if (stun::looks_like_stun(p.payload)) {
          (void)agent_.handle_read(p);
        } else if (agent_.accepts_from(p.transport)) {
          data.emplace_back(p.payload.begin(), p.payload.end());
        } else {
          ++refused_data;
        }
        len = sizeof from;
      }
    }
    if (auto t = agent_.poll_timeout(); t && *t <= now()) agent_.handle_timeout(now());
  }
  flush();
  return done();
}

}  // namespace rtc::ice::test
