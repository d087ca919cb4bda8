#pragma once
// Loopback UDP and child processes for the DTLS end-to-end tests. Real sockets and the real
// clock: these tests talk to real peers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/common/net.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::e2e {

using namespace std::chrono_literals;

// A UDP socket on loopback; the first peer that writes to it becomes its peer unless one is set.
class UdpLoop {
 public:
  UdpLoop() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  }
  ~UdpLoop() { ::close(fd_); }
  uint16_t port() const { return ntohs(local_.sin_port); }
  void set_peer(uint16_t port) {
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(port);
    have_peer_ = true;
  }

  // Received datagrams for which this returns true are dropped, as a lossy path would.
  std::function<bool(std::span<const uint8_t>)> drop_incoming;

  // Moves datagrams between the socket and a sans-IO side until `done` holds or `limit`
  // passes; true when done.
  template <class Transmit, class Receive, class Timeout, class Done>
  bool run(Transmit transmit, Receive receive, Timeout timeout, Done done,
           std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto d = transmit()) {
        if (have_peer_) {
          ::sendto(fd_, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
        }
      }
      if (done()) return true;
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
      uint8_t buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) >
             0) {
        if (!have_peer_) {
          peer_ = from;
          have_peer_ = true;
        }
        const std::span<const uint8_t> d(buf, static_cast<size_t>(n));
        if (!drop_incoming || !drop_incoming(d)) receive(std::chrono::steady_clock::now(), d);
        len = sizeof from;
      }
      timeout(std::chrono::steady_clock::now());
    }
  }

 private:
  int fd_ = -1;
  sockaddr_in local_{};
  sockaddr_in peer_{};
  bool have_peer_ = false;
};

inline uint16_t free_udp_port() {
  UdpLoop probe;
  return probe.port();
}

// A child whose stdin is a pipe we keep, so that openssl neither ends at stdin's end nor
// lacks something to send.
struct Child {
  std::unique_ptr<tq::test::Subprocess> process;
  void write_line(const std::string& s) { ASSERT_TRUE(process->write_stdin(s + "\n")); }
  void close_stdin() { process->close_stdin(); }
  // Reads stdout until a line containing `what`; the line, or empty at time-out.
  std::string wait_for(const std::string& what, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = process->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) return {};
      if (line->find(what) != std::string::npos) return *line;
    }
    return {};
  }
};

inline void spawn(Child& c, std::vector<std::string> argv) {
  tq::test::SubprocessOptions options;
  options.capture_stdout = true;
  options.pipe_stdin = true;
  c.process = std::make_unique<tq::test::Subprocess>(std::move(argv), std::move(options));
  ASSERT_TRUE(c.process->started());
}

}  // namespace rtc::e2e
