#pragma once
// One UDP socket on 127.0.0.1 for the end-to-end tests that drive a sans-IO side (an ICE agent,
// a DTLS end, a whole connection core) over real sockets on the real clock, and the loop that
// moves datagrams between the two. The connection driver replaces this once it exists.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "rtc/common/net.hpp"

namespace tq::test {

class LoopbackUdp {
 public:
  // `buffer_bytes` sets both socket buffers when not 0.
  explicit LoopbackUdp(int buffer_bytes = 0);
  ~LoopbackUdp();
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  int fd() const { return fd_; }
  const rtc::SocketAddress& local() const { return local_; }

  // Sends one datagram to an IPv4 address, waiting while the socket buffer is full. False
  // when the address is not IPv4 or the kernel refuses the datagram.
  bool send_to(const rtc::SocketAddress& to, std::span<const uint8_t> payload);

  struct Datagram {
    rtc::SocketAddress from;
    std::span<const uint8_t> payload;  // valid until the next receive
  };
  // The next waiting datagram, if any; never waits.
  std::optional<Datagram> receive();

  // Waits until a datagram is waiting or `limit` passes; true when one is.
  bool wait_readable(std::chrono::milliseconds limit) const;

 private:
  int fd_ = -1;
  rtc::SocketAddress local_;
  std::vector<uint8_t> buffer_;
};

// What the loop needs of a sans-IO side. `flush` takes and sends everything the side queued;
// the loop calls it after every input, since a core wants its outputs taken at once.
struct SansIoSide {
  std::function<void()> flush;
  std::function<void(const LoopbackUdp::Datagram&, std::chrono::steady_clock::time_point)> receive;
  std::function<std::optional<std::chrono::steady_clock::time_point>()> poll_timeout;
  std::function<void(std::chrono::steady_clock::time_point)> handle_timeout;
};

// Runs `side` over `socket` until `done` holds (true) or `limit` passes (false). Waits are cut
// at 50 ms, so a `done` that depends on something outside the loop is seen soon.
bool run_sans_io(LoopbackUdp& socket, const SansIoSide& side, const std::function<bool()>& done,
                 std::chrono::milliseconds limit);

}  // namespace tq::test
