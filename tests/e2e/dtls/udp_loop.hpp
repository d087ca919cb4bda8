#pragma once
// Loopback UDP and child processes for the DTLS end-to-end tests. Real sockets and the real
// clock: these tests talk to real peers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/common/net.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/subprocess.hpp"

namespace rtc::e2e {

using namespace std::chrono_literals;

// The tests' loopback UDP socket; the first peer that writes to it becomes its peer unless one
// is set.
class UdpLoop {
 public:
  uint16_t port() const { return socket_.local().port(); }
  void set_peer(uint16_t port) { peer_ = rtc::SocketAddress::v4({127, 0, 0, 1}, port); }

  // Received datagrams for which this returns true are dropped, as a lossy path would.
  std::function<bool(std::span<const uint8_t>)> drop_incoming;

  // Moves datagrams between the socket and a sans-IO side until `done` holds or `limit`
  // passes; true when done. The side's timers are looked at every 20 ms at most.
  template <class Transmit, class Receive, class Timeout, class Done>
  bool run(Transmit transmit, Receive receive, Timeout timeout, Done done,
           std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto d = transmit())
        if (peer_) socket_.send_to(*peer_, *d);
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      socket_.wait_readable(20ms);
      while (auto d = socket_.receive()) {
        if (!peer_) peer_ = d->from;
        if (!drop_incoming || !drop_incoming(d->payload))
          receive(std::chrono::steady_clock::now(), d->payload);
      }
      timeout(std::chrono::steady_clock::now());
    }
  }

 private:
  tq::test::LoopbackUdp socket_;
  std::optional<rtc::SocketAddress> peer_;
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
