#include "services/signal/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <thread>
#include <vector>

#include "services/signal/connection.hpp"
#include "services/signal/routes.hpp"
#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Counts one open TCP connection for as long as it lives.
struct OpenSlot {
  explicit OpenSlot(std::shared_ptr<std::atomic<size_t>> c) : count(std::move(c)) {}
  ~OpenSlot() { count->fetch_sub(1); }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;
  std::shared_ptr<std::atomic<size_t>> count;
};

// Holds the connection's slot for as long as the connection lives.
asio::awaitable<void> serve_connection(std::shared_ptr<WebSocket> ws,
                                       std::shared_ptr<SignalHub> hub,
                                       [[maybe_unused]] std::shared_ptr<OpenSlot> slot) {
  co_await connection_task(std::move(ws), std::move(hub));
}

asio::awaitable<void> upgrade(beast::tcp_stream stream, Request req, std::shared_ptr<SignalHub> hub,
                              std::shared_ptr<OpenSlot> slot) {
  stream.expires_never();
  // The request passed our checks, which are not Beast's (it also wants a Host header, a key
  // of at most 24 characters and "upgrade" as a token of Connection): our answer goes out,
  // then Beast's stream is opened with a request it accepts, its own answer muted.
  Response answer = upgrade_answer(req);
  http::response<http::empty_body> head{std::move(answer.base())};
  auto [wec, written] = co_await http::async_write(stream, head, tq::base::use_tuple);
  if (wec) co_return;  // the hand-over failed: dropped silently
  auto ws = std::make_shared<WebSocket>(std::move(stream));
  ws->read_message_max(kMaxIncomingMessage);
  ws->auto_fragment(false);  // one message, one frame
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;  // the protocol keeps itself alive with JSON Ping
  ws->set_option(timeouts);
  http::request<http::empty_body> opening{http::verb::get, "/ws", 11};
  opening.set(http::field::host, "localhost");
  opening.set(http::field::connection, "upgrade");
  opening.set(http::field::upgrade, "websocket");
  opening.set(http::field::sec_websocket_version, "13");
  opening.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
  ws->next_layer().mute_writes(true);
  auto [ec] = co_await ws->async_accept(opening, tq::base::use_tuple);
  ws->next_layer().mute_writes(false);
  if (ec) co_return;
  // The connection task runs on its own, so this frame (and the request) go now.
  auto executor = ws->get_executor();
  tq::base::spawn(executor, serve_connection(std::move(ws), std::move(hub), std::move(slot)),
                  "signal connection");
}

asio::awaitable<void> http_session(tcp::socket socket, std::shared_ptr<SignalHub> hub,
                                   ServerLimits limits, std::shared_ptr<OpenSlot> slot) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.header_limit);
    parser.body_limit(limits.body_limit);
    stream.expires_after(limits.read_deadline);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tq::base::use_tuple);
    if (ec) break;
    Request req = parser.release();
    std::optional<Response> res = answer_request(req, *hub);
    if (!res) {
      // The WebSocket gets a task of its own, so this session's buffers and parser go now
      // rather than live as long as the connection.
      auto executor = stream.get_executor();
      tq::base::spawn(executor,
                      upgrade(std::move(stream), std::move(req), std::move(hub), std::move(slot)),
                      "signal upgrade");
      co_return;
    }
    bool keep_alive = res->keep_alive();
    beast::error_code wec;
    if (req.method() == http::verb::head) {
      size_t length = res->body().size();
      http::response<http::empty_body> head{std::move(res->base())};
      head.content_length(length);
      std::tie(wec, n) = co_await http::async_write(stream, head, tq::base::use_tuple);
    } else {
      std::tie(wec, n) = co_await http::async_write(stream, *res, tq::base::use_tuple);
    }
    if (wec || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(asio::io_context& io, tcp::acceptor& acceptor,
                                  std::shared_ptr<SignalHub> hub, ServerLimits limits,
                                  std::shared_ptr<std::atomic<size_t>> open,
                                  std::vector<asio::any_io_executor> workers) {
  size_t next_worker = 0;
  auto log = tq::base::logger("services_signal");
  while (true) {
    // Each connection runs on one single-threaded worker loop, or else on a strand of its
    // own: its reader and writer never run at once.
    tcp::socket socket = workers.empty() ? tcp::socket(asio::make_strand(io))
                                         : tcp::socket(workers[next_worker++ % workers.size()]);
    auto [ec] = co_await acceptor.async_accept(socket, tq::base::use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: wait a moment rather than spin.
      log->debug("accept failed: {}", ec.message());
      webrtc::ClockTimer pause(io.get_executor(), hub->clock());
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait();
      continue;
    }
    if (open->fetch_add(1) >= limits.max_connections) {
      open->fetch_sub(1);
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto slot = std::make_shared<OpenSlot>(open);
    auto executor = socket.get_executor();
    tq::base::spawn(executor, http_session(std::move(socket), hub, limits, std::move(slot)),
                    "signal HTTP session");
  }
}

}  // namespace

EmbeddedServer::EmbeddedServer(asio::io_context& io, tcp::acceptor acceptor, ServerLimits limits,
                               tq::base::Clock& clock)
    : io_(io),
      acceptor_(std::move(acceptor)),
      limits_(limits),
      hub_(std::make_shared<SignalHub>(std::function<uint32_t()>{}, clock)),
      open_(std::make_shared<std::atomic<size_t>>(0)) {}

tq::Result<std::shared_ptr<EmbeddedServer>> EmbeddedServer::bind(asio::io_context& io,
                                                                 const asio::ip::address& address,
                                                                 uint16_t port, ServerLimits limits,
                                                                 tq::base::Clock& clock) {
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return tq::fail("Failed to bind signaling server to port " + std::to_string(port) + ": " +
                    ec.message());
  }
  return std::make_shared<EmbeddedServer>(io, std::move(acceptor), limits, clock);
}

void EmbeddedServer::start(std::vector<asio::any_io_executor> workers) {
  tq::base::spawn(io_, accept_loop(io_, acceptor_, hub_, limits_, open_, std::move(workers)),
                  "signal accept loop");
}

uint16_t EmbeddedServer::port() const { return acceptor_.local_endpoint().port(); }

unsigned embedded_thread_count() { return std::max(2u, std::thread::hardware_concurrency()); }

tq::Result<void> run_embedded_signaling(const asio::ip::address& address, uint16_t port,
                                        const std::function<void(uint16_t)>& on_listening) {
  // One event loop per thread, each connection on one of them: no loop is shared between
  // threads, so the threads do not contend for it.
  const unsigned threads = embedded_thread_count();
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  auto server = EmbeddedServer::bind(*loops[0], address, port);
  if (!server) return tq::Unexpected(server.error());
  on_listening((*server)->port());
  std::vector<asio::any_io_executor> workers;
  for (auto& l : loops) workers.push_back(l->get_executor());
  (*server)->start(workers);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto& l : loops) keep.push_back(asio::make_work_guard(*l));
  std::vector<std::thread> pool;
  std::string failure;
  std::mutex failure_mutex;
  for (auto& l : loops) {
    pool.emplace_back([&, loop = l.get()] {
      try {
        loop->run();
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        failure = e.what();
        for (auto& other : loops) other->stop();
      }
    });
  }
  for (auto& t : pool) t.join();
  return tq::fail("HTTP server error: " + failure);
}

tq::Result<void> serve_embedded_signaling(uint16_t port) {
  return run_embedded_signaling(asio::ip::address_v4::any(), port, [](uint16_t bound) {
    tq::base::logger("services_signal")
        ->info("Signaling server running on ws://0.0.0.0:{}/ws", bound);
  });
}

}  // namespace tq::signal
