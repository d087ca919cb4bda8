#include "tests/support/loopback_udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tq::test {
namespace {

using Clock = std::chrono::steady_clock;

rtc::SocketAddress from_sockaddr(const sockaddr_in& sa) {
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &sa.sin_addr, 4);
  return rtc::SocketAddress::v4(ip, ntohs(sa.sin_port));
}

}  // namespace

// Port 0 lets the kernel choose a free port, which `getsockname` reads back into `local_`. The
// buffer exceeds the largest IPv4 UDP payload, 65507 bytes, so nothing is truncated.
LoopbackUdp::LoopbackUdp(int buffer_bytes) : buffer_(65536) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (buffer_bytes > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  local_ = from_sockaddr(sa);
}

LoopbackUdp::~LoopbackUdp() {
  if (fd_ >= 0) ::close(fd_);
}

// A full send buffer is waited out and retried; other errors and non-IPv4 targets return false.
bool LoopbackUdp::send_to(const rtc::SocketAddress& to, std::span<const uint8_t> payload) {
  if (!to.is_v4()) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, to.raw().data(), 4);
  sa.sin_port = htons(to.port());
  for (;;) {
    if (::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa) >= 0)
      return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd pfd{fd_, POLLOUT, 0};
    ::poll(&pfd, 1, 10);
  }
}

// The payload points into `buffer_`, so the next call overwrites it. An empty datagram still
// counts as received.
std::optional<LoopbackUdp::Datagram> LoopbackUdp::receive() {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n =
      ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  return Datagram{from_sockaddr(from), {buffer_.data(), static_cast<size_t>(n)}};
}

bool LoopbackUdp::wait_readable(std::chrono::milliseconds limit) const {
  pollfd pfd{fd_, POLLIN, 0};
  // A negative timeout would make `poll` wait forever, hence the clamp.
  return ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, limit.count()))) > 0;
}

bool run_sans_io(LoopbackUdp& socket, const SansIoSide& side, const std::function<bool()>& done,
                 std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    side.flush();
    if (done()) return true;
    side.flush();  // what `done` asked of the side
    if (Clock::now() >= end) return false;
    // Waking at least every 50 ms rechecks `done` without traffic; a timer due in 20 ms shortens
    // the wait to 20.
    auto wake = std::min(end, Clock::now() + std::chrono::milliseconds(50));
    if (auto t = side.poll_timeout(); t && *t < wake) wake = *t;
    // Rounding down would turn 0.4 ms into 0 and spin until the timer is due.
    if (socket.wait_readable(std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()))) {
      // A bounded batch, so that timers still run under a flood.
      for (int i = 0; i < 256; ++i) {
        auto d = socket.receive();
        if (!d) break;
        side.receive(*d, Clock::now());
        side.flush();
      }
    }
    // Asked again because the datagrams just handled may have moved the timer.
    if (auto t = side.poll_timeout(); t && *t <= Clock::now()) side.handle_timeout(Clock::now());
  }
}

}  // namespace tq::test
