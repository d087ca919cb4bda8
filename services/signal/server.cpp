#include "services/signal/server.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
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

// A process this one starts (a browser, a helper) must not inherit the listener or a
// connection: its copy would keep them open after the server has closed them.
void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Closes the TCP connection under a WebSocket; on the connection's executor only.
void close_socket(WebSocket& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Closes a WebSocket connection for as long as it lives, and nothing once it has gone.
std::function<void()> websocket_closer(const std::shared_ptr<WebSocket>& ws) {
  return [weak = std::weak_ptr<WebSocket>(ws)] {
    if (auto strong = weak.lock()) close_socket(*strong);
  };
}

}  // namespace

class OpenSlot;

// Every open TCP connection of one server, so that stop() reaches each of them.
struct OpenConnections {
  std::atomic<size_t> count{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  bool accepting = false;  // the accept loop runs: a connection it took may not be counted yet
  std::condition_variable none_open;
  uint64_t next_id = 1;  // 0: not listed
  std::map<uint64_t, std::pair<std::weak_ptr<OpenSlot>, asio::any_io_executor>> live;
};

// One open TCP connection, counted and listed for as long as it lives. Its closer ends it
// whichever stage it is in (HTTP, upgrade, WebSocket); the closer is set and called only on
// the connection's executor, so it never runs beside the stage that set it.
class OpenSlot {
 public:
  OpenSlot(std::shared_ptr<OpenConnections> set, asio::any_io_executor executor)
      : set_(std::move(set)), executor_(std::move(executor)) {}
  ~OpenSlot() {
    std::lock_guard lock(set_->mutex);
    if (id_ != 0) set_->live.erase(id_);
    if (set_->count.fetch_sub(1) == 1) set_->none_open.notify_all();
  }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;

  // Lists the slot; false once the server has stopped.
  static bool enlist(const std::shared_ptr<OpenSlot>& slot) {
    std::lock_guard lock(slot->set_->mutex);
    if (slot->set_->stopped.load()) return false;
    slot->id_ = slot->set_->next_id++;
    slot->set_->live.emplace(slot->id_, std::pair{std::weak_ptr<OpenSlot>(slot), slot->executor_});
    return true;
  }
  // Runs `close` on the connection's executor, if the connection is still there then.
  static void close_later(std::weak_ptr<OpenSlot> weak, const asio::any_io_executor& executor) {
    asio::post(executor, [weak = std::move(weak)] {
      auto slot = weak.lock();
      if (slot && slot->close_) slot->close_();
    });
  }
  // How to close the connection from now on. When the server has stopped, it is closed at
  // once and the answer is false: a stop that came between two stages still reaches it.
  bool arm(std::function<void()> close) {
    close_ = std::move(close);
    if (!set_->stopped.load()) return true;
    if (close_) close_();
    return false;
  }

 private:
  std::shared_ptr<OpenConnections> set_;
  asio::any_io_executor executor_;
  uint64_t id_ = 0;
  std::function<void()> close_;
};

namespace {

// Holds the connection's slot for as long as the connection lives.
asio::awaitable<void> serve_connection(std::shared_ptr<WebSocket> ws,
                                       std::shared_ptr<SignalHub> hub,
                                       [[maybe_unused]] std::shared_ptr<OpenSlot> slot) {
  co_await connection_task(std::move(ws), std::move(hub));
}

asio::awaitable<void> upgrade(beast::tcp_stream stream, Request req, std::shared_ptr<SignalHub> hub,
                              std::shared_ptr<OpenSlot> slot) {
  if (!slot->arm([&stream] { stream.close(); })) co_return;
  stream.expires_never();
  // The request passed our checks, which are not Beast's (it also wants a Host header, a key
  // of at most 24 characters and "upgrade" as a token of Connection): our answer goes out,
  // then Beast's stream is opened with a request it accepts, its own answer muted.
  Response answer = upgrade_answer(req);
  http::response<http::empty_body> head{std::move(answer.base())};
  auto [wec, written] = co_await http::async_write(stream, head, tq::base::use_tuple);
  if (wec) co_return;  // the hand-over failed: dropped silently
  auto ws = std::make_shared<WebSocket>(std::move(stream));
  if (!slot->arm(websocket_closer(ws))) co_return;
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
  if (!slot->arm([&stream] { stream.close(); })) co_return;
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
      slot->arm(nullptr);  // the stream moves on; the upgrade sets its own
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
  slot->arm(nullptr);
}

asio::awaitable<void> accept_loop(asio::io_context& io, tcp::acceptor& acceptor,
                                  std::shared_ptr<SignalHub> hub, ServerLimits limits,
                                  std::shared_ptr<OpenConnections> open,
                                  std::vector<asio::any_io_executor> workers) {
  // Marks the loop's end, however it ends.
  struct Accepting {
    ~Accepting() {
      std::lock_guard lock(open->mutex);
      open->accepting = false;
      open->none_open.notify_all();
    }
    std::shared_ptr<OpenConnections> open;
  } accepting{open};
  size_t next_worker = 0;
  auto log = tq::base::logger("services_signal");
  while (true) {
    // Each connection runs on one single-threaded worker loop, or else on a strand of its
    // own: its reader and writer never run at once.
    tcp::socket socket = workers.empty() ? tcp::socket(asio::make_strand(io))
                                         : tcp::socket(workers[next_worker++ % workers.size()]);
    auto [ec] = co_await acceptor.async_accept(socket, tq::base::use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || open->stopped.load()) co_return;
      // Out of descriptors or similar: wait a moment rather than spin.
      log->debug("accept failed: {}", ec.message());
      webrtc::ClockTimer pause(io.get_executor(), hub->clock());
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait();
      continue;
    }
    keep_from_children(socket.native_handle());
    if (open->count.fetch_add(1) >= limits.max_connections) {
      open->count.fetch_sub(1);
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto executor = socket.get_executor();
    auto slot = std::make_shared<OpenSlot>(open, executor);
    if (!OpenSlot::enlist(slot)) continue;  // stopped meanwhile: the socket closes here
    tq::base::spawn(executor, http_session(std::move(socket), hub, limits, std::move(slot)),
                    "signal HTTP session");
  }
}

}  // namespace

EmbeddedServer::EmbeddedServer(asio::io_context& io, tcp::acceptor acceptor, ServerLimits limits,
                               tq::base::Clock& clock, std::function<uint32_t()> draw)
    : io_(io),
      acceptor_(std::move(acceptor)),
      limits_(limits),
      hub_(std::make_shared<SignalHub>(std::move(draw), clock)),
      accept_strand_(asio::make_strand(io)),
      open_(std::make_shared<OpenConnections>()) {}

EmbeddedServer::~EmbeddedServer() = default;

tq::Result<std::shared_ptr<EmbeddedServer>> EmbeddedServer::bind(asio::io_context& io,
                                                                 const asio::ip::address& address,
                                                                 uint16_t port, ServerLimits limits,
                                                                 tq::base::Clock& clock,
                                                                 std::function<uint32_t()> draw) {
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) keep_from_children(acceptor.native_handle());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return tq::fail("Failed to bind signaling server to port " + std::to_string(port) + ": " +
                    ec.message());
  }
  return std::make_shared<EmbeddedServer>(io, std::move(acceptor), limits, clock, std::move(draw));
}

void EmbeddedServer::start(std::vector<asio::any_io_executor> workers) {
  {
    std::lock_guard lock(open_->mutex);
    open_->accepting = true;
  }
  tq::base::spawn(accept_strand_,
                  accept_loop(io_, acceptor_, hub_, limits_, open_, std::move(workers)),
                  "signal accept loop");
}

void EmbeddedServer::stop() {
  std::vector<std::pair<std::weak_ptr<OpenSlot>, asio::any_io_executor>> open;
  {
    std::lock_guard lock(open_->mutex);
    open_->stopped = true;
    for (const auto& [id, entry] : open_->live) open.push_back(entry);
  }
  asio::post(accept_strand_, [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
  });
  for (auto& [slot, executor] : open) OpenSlot::close_later(std::move(slot), executor);
}

bool EmbeddedServer::wait_until_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(open_->mutex);
  return open_->none_open.wait_for(lock, timeout,
                                   [&] { return !open_->accepting && open_->count.load() == 0; });
}

size_t EmbeddedServer::open_connections() const { return open_->count.load(); }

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
