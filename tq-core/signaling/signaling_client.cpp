/*
 * Opens a WebSocket to the signaling server and runs it with three tasks on one strand.
 * connect_signaling resolves, connects and shakes hands under one deadline, then starts a
 * keep-alive that queues pings, a writer that is alone in sending queued messages, and a reader
 * that parses frames and passes them to the owner's queue. They share the outbox, the link and a
 * `closed` flag. SignalingClient is the owner's handle: it holds a sender for the outbox and the
 * flag, not the socket.
 */
#include "tq-core/signaling/signaling_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "tq-core/signaling/net_connect.hpp"
#include "tq-core/signaling/web_url.hpp"

namespace tq::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

auto& sig_log() {
  static auto log = tq::base::logger("tq_core::signaling");
  return log;
}

// One WebSocket, plain or over TLS, as the three tasks use it.
class WsLink {
 public:
  virtual ~WsLink() = default;
  virtual asio::awaitable<boost::system::error_code> write_text(std::string text) = 0;
  // One whole message; `text` tells a text frame from a binary one.
  virtual asio::awaitable<boost::system::error_code> read(beast::flat_buffer& buffer,
                                                          bool& text) = 0;
  virtual asio::awaitable<void> close() = 0;
  virtual tcp::socket& socket() = 0;
};

// Serves both kinds of link: Next is the TCP stream itself or a TLS stream over it. The arguments
// after `tls` go to the WebSocket stream, which builds Next from them; the plain kind passes a
// null context.
template <class Next>
class BeastLink final : public WsLink {
 public:
  template <class... Args>
  explicit BeastLink(std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    // Each message goes out as one frame.
    ws_.auto_fragment(false);
    // 64 MiB; a larger message fails the read, and that ends the reader task.
    ws_.read_message_max(64 * 1024 * 1024);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();  // the connect deadline covers it
    // A quiet connection is not closed by the WebSocket layer. The pings of signaling_keepalive
    // and the socket's TCP options take over the watch for a dead peer.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }
  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<boost::system::error_code> write_text(std::string text) override {
    ws_.text(true);
    // `text` is a by-value parameter and so lives in the coroutine's frame until the write has
    // ended, as the buffer needs.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), base::use_tuple);
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> read(beast::flat_buffer& buffer, bool& text) override {
    auto [ec, n] = co_await ws_.async_read(buffer, base::use_tuple);
    text = ws_.got_text();
    co_return ec;
  }
  asio::awaitable<void> close() override {
    co_await ws_.async_close(websocket::close_code::none, base::use_tuple);
  }
  tcp::socket& socket() override { return beast::get_lowest_layer(ws_).socket(); }

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
};

using PlainLink = BeastLink<beast::tcp_stream>;
using TlsLink = BeastLink<beast::ssl_stream<beast::tcp_stream>>;

// The handshake over an open TCP connection, with TLS first for wss; the error text is the
// TLS or WebSocket layer's.
asio::awaitable<tq::Result<std::unique_ptr<WsLink>>> handshake(tcp::socket socket, WebUrl url) {
  if (url.scheme != "ws" && url.scheme != "wss") co_return tq::fail("URL scheme not supported");
  set_keepalive_options(socket);
  // Collected and not looked at: a socket that refuses the option is still used.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  if (url.scheme == "ws") {
    auto link = std::make_unique<PlainLink>(nullptr, std::move(socket));
    auto [ec] = co_await link->ws().async_handshake(url.authority(), url.target(), base::use_tuple);
    if (ec) co_return tq::fail(ec.message());
    co_return std::unique_ptr<WsLink>(std::move(link));
  }
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // TLS 1.2 is the lowest version accepted.
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);  // the system's roots (SSL_CERT_FILE when set)
  if (ec) co_return tq::fail("TLS setup failed: " + ec.message());
  tls->set_verify_mode(asio::ssl::verify_peer);
  auto link = std::make_unique<TlsLink>(tls, beast::tcp_stream(std::move(socket)), *tls);
  auto& stream = link->ws().next_layer();
  std::string host = url.bare_host();
  // The parse serves only as a test: an error means that the host is a name. Server name
  // indication carries names, not address literals, so it is left out for the latter.
  boost::system::error_code not_ip;
  asio::ip::make_address(host, not_ip);
  if (not_ip) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());  // SNI
  // The certificate must name the URL's host, not the address that was connected to.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  // The server name and the verification callback have to be set before this handshake, which uses
  // both. The WebSocket handshake follows inside the encrypted stream.
  auto [tec] = co_await stream.async_handshake(asio::ssl::stream_base::client, base::use_tuple);
  if (tec) co_return tq::fail(tec.message());
  auto [wec] = co_await link->ws().async_handshake(url.authority(), url.target(), base::use_tuple);
  if (wec) co_return tq::fail(wec.message());
  co_return std::unique_ptr<WsLink>(std::move(link));
}

// Steps 2 to 7 of connecting, without the overall deadline.
asio::awaitable<tq::Result<std::unique_ptr<WsLink>>> open_link(std::string url_text,
                                                               webrtc::ClockRef clock) {
  // Error texts use this redacted form instead of the URL as given.
  const std::string shown = redact_url(url_text);
  auto url = parse_web_url(url_text);
  if (url) {
    // A wss URL without a port goes to 443 and a ws URL to 80; a port given in the URL wins.
    const uint16_t port = url->port.value_or(url->scheme == "wss" ? 443 : 80);
    auto endpoints = co_await resolve_host(url->bare_host(), port);
    if (endpoints) {
      auto socket = co_await connect_in_order(order_ipv4_first(std::move(*endpoints)),
                                              url->bare_host(), clock);
      if (socket) {
        auto link = co_await handshake(std::move(*socket), *url);
        // The server was reached, so its refusal is final. Only a failed lookup or a failed
        // connect goes on to the fallback below.
        if (!link) {
          co_return tq::fail("WebSocket handshake failed for " + shown + ": " +
                             link.error().display());
        }
        co_return std::move(*link);
      }
    }
  }
  // Fallback: the plain way, the resolver's addresses in its order without a per-address
  // limit.
  auto fallback_failed = [&](const std::string& why) {
    return tq::fail("WebSocket connection failed to " + shown + ": " + why);
  };
  // An invalid URL skips the whole first part and gets its error text here.
  if (!url) co_return fallback_failed("URL error: not a valid URL");
  // Looked up afresh: the first lookup may have failed, and a list it did give has been moved
  // away.
  auto endpoints = co_await resolve_host(url->bare_host(), url->effective_port());
  if (!endpoints) co_return fallback_failed(endpoints.error().display());
  tcp::socket socket(co_await asio::this_coro::executor);
  // Goes through the endpoints itself until one opens. An address that does not answer can hold
  // this up until the deadline in connect_on_strand.
  auto [ec, ep] = co_await asio::async_connect(socket, *endpoints, base::use_tuple);
  if (ec) co_return fallback_failed(ec.message());
  auto link = co_await handshake(std::move(socket), *url);
  if (!link) co_return fallback_failed(link.error().display());
  co_return std::move(*link);
}

// `start`: when the connection opened; the first tick, at once, sends nothing, and late ticks
// are not skipped.
asio::awaitable<void> signaling_keepalive(QueueSender outbox,
                                          std::shared_ptr<std::atomic<bool>> closed,
                                          webrtc::ClockRef clock, tq::base::TimePoint start) {
  webrtc::ClockTimer interval(co_await asio::this_coro::executor, clock);
  auto next = start;
  while (true) {
    // Counted from the previous tick and not from now, so delays do not add up. With interval T
    // the ticks are due at start + T, start + 2T and so on, and after a stall the overdue ones
    // follow at once.
    next += kSignalingPingInterval;
    interval.expires_at(next);
    co_await interval.async_wait();
    // The flag is looked at only after a wait, so this task and its sender can outlast the
    // connection by up to one interval.
    if (closed->load()) co_return;
    // A full or closed outbox ends the pings, since later pushes would fail as well.
    if (outbox.push(msg::Ping{}) != PushResult::Ok) co_return;
  }
}

// Sends in two phases: first it waits for messages until receive gives none, then it empties what
// is still queued. A failed write skips the second phase, because the stream is of no more use.
asio::awaitable<void> signaling_writer_loop(std::shared_ptr<WsLink> link,
                                            std::shared_ptr<MessageQueue> outbox,
                                            std::shared_ptr<std::atomic<bool>> closed) {
  bool failed = false;
  while (true) {
    auto next = co_await outbox->receive();
    if (!next) break;  // no sender left, or stop()
    auto ec = co_await link->write_text(serialize_signaling_message(*next));
    if (ec) {
      failed = true;
      break;
    }
  }
  while (!failed) {
    // An interrupt ends receive but not try_pop, so messages queued before stop() still go out.
    // After an overflow the queue is empty and this ends at once.
    auto queued = outbox->try_pop();
    if (!queued) break;
    failed = static_cast<bool>(co_await link->write_text(serialize_signaling_message(*queued)));
  }
  // Set before the close is awaited, so the client counts as closed while the closing handshake is
  // still under way.
  closed->store(true);
  co_await link->close();
  outbox->close_receiver();  // later sends fail and mark the client closed
}

asio::awaitable<void> signaling_reader_loop(std::shared_ptr<WsLink> link, QueueSender outbox,
                                            QueueSender inbound,
                                            std::shared_ptr<std::atomic<bool>> closed) {
  beast::flat_buffer buffer;
  while (true) {
    bool text = false;
    auto ec = co_await link->read(buffer, text);
    if (ec) break;  // a close frame, a failed or ended stream: all the same
    if (text) {
      auto data = buffer.cdata();
      // A view into the buffer, good only until the consume below; whatever outlives this round
      // must be a copy.
      std::string_view frame(static_cast<const char*>(data.data()), data.size());
      auto parsed = parse_signaling_message(frame);
      if (!parsed) {
        // The log gets the type, the size and the error category, but not the frame's content.
        auto type = match_signaling_type(frame);
        sig_log()->debug("Ignoring unknown signaling message {} ({} bytes, {} error)",
                         type ? tq::base::peer_text(*type, 60) : std::string("<none>"),
                         frame.size(), category_name(parsed.error().category));
      } else if (std::holds_alternative<msg::Ping>(*parsed)) {
        // Answered through the outbox, so that the writer stays the one task that writes messages
        // to the link. A Pong needs no answer and is dropped, as are binary frames.
        outbox.push(msg::Pong{});
      } else if (!std::holds_alternative<msg::Pong>(*parsed)) {
        inbound.push(std::move(*parsed));  // dropped when the owner let go of its receiver
      }
    }
    // Each read appends to the buffer, so without this the next message would be parsed together
    // with this one. It runs for binary frames too.
    buffer.consume(buffer.size());
  }
  // Returning also gives up this task's inbound sender. Once no other sender is left, the owner's
  // receive ends after the messages still queued.
  closed->store(true);
  sig_log()->warn("Signaling connection closed");
}

// co_spawn needs a result it can default-construct.
struct Connected {
  // Null on failure, and then `error` holds the text.
  std::shared_ptr<SignalingClient> client;
  std::string error;
};

asio::awaitable<Connected> connect_on_strand(std::string url, QueueSender inbound,
                                             webrtc::ClockRef clock) {
  auto executor = co_await asio::this_coro::executor;
  webrtc::ClockTimer deadline(executor, clock);
  deadline.expires_after(kSignalingConnectDeadline);
  // One deadline covers both ways of connecting, lookups and handshakes included. When it wins,
  // open_link is cancelled wherever it waits.
  auto outcome = co_await (open_link(url, clock) || deadline.async_wait());
  if (outcome.index() == 1)
    co_return Connected{nullptr, "Timed out connecting to " + redact_url(url)};
  auto link_result = std::move(std::get<0>(outcome));
  if (!link_result) co_return Connected{nullptr, link_result.error().display()};
  // Shared from here on, because the reader and the writer each hold the link and may end in
  // either order.
  std::shared_ptr<WsLink> link = std::move(*link_result);

  auto queue = std::make_shared<MessageQueue>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  // Each QueueSender made here counts as a sender, so the outbox has one for the client, one for
  // the keep-alive and one for the reader. The writer holds the queue itself and does not count;
  // otherwise it would keep its own receive from ending.
  auto client = std::make_shared<SignalingClient>(QueueSender(queue), closed);
  // The tasks start on this coroutine's executor, the strand, and so run one at a time.
  base::spawn(executor, signaling_keepalive(QueueSender(queue), closed, clock, clock.get().now()),
              "signaling keep-alive");
  base::spawn(executor, signaling_writer_loop(link, queue, closed), "signaling writer");
  base::spawn(executor, signaling_reader_loop(link, QueueSender(queue), std::move(inbound), closed),
              "signaling reader");
  co_return Connected{client, {}};
}

}  // namespace

SignalingClient::SignalingClient(QueueSender outbox, std::shared_ptr<std::atomic<bool>> closed)
    : outbox_(std::move(outbox)), closed_(std::move(closed)) {}

void SignalingClient::send(SignalingMessage message) {
  // The caller gets no result: a message that cannot be queued is lost, and the closed flag is the
  // sign of it.
  if (outbox_.push(std::move(message)) != PushResult::Ok) closed_->store(true);
}

void SignalingClient::stop() {
  // Returns without waiting. The interrupt wakes the writer, which sends what is queued and then
  // closes the link.
  closed_->store(true);
  outbox_.queue()->interrupt();
}

asio::awaitable<tq::Result<std::shared_ptr<SignalingClient>>> connect_signaling(
    std::string url, QueueSender inbound, webrtc::ClockRef clock) {
  // The connection's tasks share one strand: the socket's reader and writer never run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Runs the connecting on the strand and resumes here on the caller's executor. The tasks it
  // started stay on the strand after this returns.
  Connected c = co_await asio::co_spawn(
      strand, connect_on_strand(std::move(url), std::move(inbound), clock), asio::use_awaitable);
  if (!c.client) co_return tq::fail(std::move(c.error));
  co_return std::move(c.client);
}

}  // namespace tq::core
