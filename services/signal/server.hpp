#pragma once
// The embedded signaling server: an HTTP listener with "/health", "/stats", "/api/stats" and
// the WebSocket on "/ws", cross-origin headers on every answer, and one hub per server.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/signal/hub.hpp"
#include "tq-base/result.hpp"

namespace tq::signal {

struct ServerLimits {
  size_t max_connections = 20000;  // TCP connections open at once; more are closed at accept
  uint32_t header_limit = 16384;   // bytes of an HTTP request head
  uint64_t body_limit = 16384;     // bytes of an HTTP request body
  std::chrono::seconds read_deadline{30};  // for one HTTP request, and idle keep-alive
};

class EmbeddedServer {
 public:
  // Binds a listener to `address` (the server itself uses 0.0.0.0; tests a loopback address
  // and port 0). The error text is the one the host log shows. The hub's rate windows and
  // the server's timers run on `clock`.
  static tq::Result<std::shared_ptr<EmbeddedServer>> bind(
      boost::asio::io_context& io, const boost::asio::ip::address& address, uint16_t port,
      ServerLimits limits = {}, tq::base::Clock& clock = tq::base::Clock::steady());

  // Starts accepting on the io_context; serving goes on until the io_context stops. Accepted
  // connections go round the `workers` (each a loop run by one thread), or, without any, to
  // strands of the io_context.
  void start(std::vector<boost::asio::any_io_executor> workers = {});
  uint16_t port() const;
  const std::shared_ptr<SignalHub>& hub() const { return hub_; }
  size_t open_connections() const { return open_->load(); }

  EmbeddedServer(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
                 ServerLimits limits, tq::base::Clock& clock = tq::base::Clock::steady());

 private:
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  ServerLimits limits_;
  std::shared_ptr<SignalHub> hub_;
  std::shared_ptr<std::atomic<size_t>> open_;
};

// The threads serve_embedded_signaling runs: one per core, at least two.
unsigned embedded_thread_count();

// Builds and runs the server on `address`:`port` on a pool of threads, calling `on_listening`
// with the bound port once it listens; returns only when binding or serving fails, with the
// error text.
tq::Result<void> run_embedded_signaling(const boost::asio::ip::address& address, uint16_t port,
                                        const std::function<void(uint16_t)>& on_listening);

// run_embedded_signaling on 0.0.0.0, logging where it serves.
tq::Result<void> serve_embedded_signaling(uint16_t port);

}  // namespace tq::signal
