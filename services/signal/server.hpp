#pragma once
// The embedded signaling server: an HTTP listener with "/health", "/stats", "/api/stats" and
// the WebSocket on "/ws", cross-origin headers on every answer, and one hub per server.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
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

struct OpenConnections;

class EmbeddedServer : public std::enable_shared_from_this<EmbeddedServer> {
 public:
  // Binds a listener to `address` (the server itself uses 0.0.0.0; tests a loopback address
  // and port 0). The error text is the one the host log shows. The hub's rate windows and
  // the server's timers run on `clock`; `draw` gives the numbers of viewer ids (tests pass
  // their own; by default they are random).
  static tq::Result<std::shared_ptr<EmbeddedServer>> bind(
      boost::asio::io_context& io, const boost::asio::ip::address& address, uint16_t port,
      ServerLimits limits = {}, tq::base::Clock& clock = tq::base::Clock::steady(),
      std::function<uint32_t()> draw = {});

  // Starts accepting on the io_context; serving goes on until the io_context stops. Accepted
  // connections go round the `workers` (each a loop run by one thread), or, without any, to
  // strands of the io_context.
  void start(std::vector<boost::asio::any_io_executor> workers = {});
  // Stops serving in this process: the listener closes, and so does every open connection
  // on its own executor, whatever stage it is in; each then ends as a closed connection does
  // (a WebSocket leaves the hub, and its peers hear of it). Returns at once; the io_context
  // must go on running until the connections have ended (wait_until_closed). Without it, a
  // stopped io_context keeps its connections open for as long as it exists.
  void stop();
  // After stop(): true once the accept loop and every connection have ended, false after
  // `timeout`.
  bool wait_until_closed(std::chrono::milliseconds timeout);
  uint16_t port() const;
  const std::shared_ptr<SignalHub>& hub() const { return hub_; }
  size_t open_connections() const;

  EmbeddedServer(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
                 ServerLimits limits, tq::base::Clock& clock = tq::base::Clock::steady(),
                 std::function<uint32_t()> draw = {});
  ~EmbeddedServer();

 private:
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  ServerLimits limits_;
  std::shared_ptr<SignalHub> hub_;
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
  std::shared_ptr<OpenConnections> open_;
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
