#include "services/signal/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"

namespace tq::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace msg = tq::core::msg;

namespace {

auto& ws_log() {
  static auto log = tq::base::logger("services_signal::ws");
  return log;
}

// Writes the outbox, one message per frame, each flushed before the next is taken. However
// it ends (outbox ended, overflow, a failed write, or the reader letting go), it closes the
// socket, so that the reader ends too and the connection leaves the hub.
asio::awaitable<void> connection_sender_task(std::shared_ptr<WebSocket> ws,
                                             std::shared_ptr<tq::core::MessageQueue> outbox) {
  while (true) {
    auto next = co_await outbox->receive();
    if (!next) break;
    std::string text = tq::core::serialize_signaling_message(*next);
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), tq::base::use_tuple);
    if (ec) break;
  }
  outbox->close_receiver();
  beast::error_code ignored;
  beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

// Types that only make sense from a registered client.
bool needs_client_id(const SignalingMessage& m) {
  return !(std::holds_alternative<msg::RegisterHost>(m) ||
           std::holds_alternative<msg::ConnectToHost>(m) ||
           std::holds_alternative<msg::IceRequest>(m) || std::holds_alternative<msg::Ping>(m) ||
           std::holds_alternative<msg::Pong>(m));
}

struct ConnectionState {
  std::shared_ptr<SignalHub> hub;
  SignalOutbox own;
  std::optional<std::string> client_id;
};

void handle_text(ConnectionState& c, std::string_view text) {
  auto parsed = tq::core::parse_signaling_message(text);
  if (!parsed) {
    // A frame that names IceRequest but whose payload does not read still gets an answer.
    if (tq::core::frame_type_is(text, "IceRequest")) {
      c.own.push(msg::IceServers{});
      return;
    }
    // The reader's text may quote the frame (the payload of an Offer): escaped and cut.
    ws_log()->warn("Invalid signaling JSON received: {}",
                   tq::base::peer_text(parsed.error().message));
    return;
  }
  SignalingMessage m = std::move(*parsed);
  if (needs_client_id(m) && !c.client_id) {
    ws_log()->warn("Unregistered client attempted to send message");
    return;
  }
  if (auto* reg = std::get_if<msg::RegisterHost>(&m)) {
    auto r = c.hub->register_host(*reg, c.own, c.client_id);
    if (r) {
      c.client_id = *r;
      c.own.push(msg::HostRegistered{*r});
    } else {
      c.own.push(msg::Error{r.error().code, r.error().message});
    }
  } else if (auto* conn = std::get_if<msg::ConnectToHost>(&m)) {
    auto r = c.hub->connect_to_host(*conn, c.own, c.client_id, c.hub->clock().now());
    if (r) {
      c.client_id = *r;
    } else {
      c.own.push(msg::Error{r.error().code, r.error().message});
    }
  } else if (std::holds_alternative<msg::IceRequest>(m)) {
    c.own.push(msg::IceServers{});
  } else if (std::holds_alternative<msg::Ping>(m)) {
    c.own.push(msg::Pong{});
  } else if (!std::holds_alternative<msg::Pong>(m)) {
    c.hub->relay_message(*c.client_id, c.own, std::move(m));
  }
}

}  // namespace

asio::awaitable<void> connection_task(std::shared_ptr<WebSocket> ws,
                                      std::shared_ptr<SignalHub> hub) {
  auto queue = std::make_shared<tq::core::MessageQueue>(kOutboxLimits);
  // A peer that stopped reading leaves the writer in a write that never ends: an overflow
  // closes the socket, which ends both tasks, and the connection leaves the hub.
  queue->on_overflow([weak = std::weak_ptr<WebSocket>(ws)] {
    auto strong = weak.lock();
    if (!strong) return;
    asio::post(strong->get_executor(), [strong] {
      beast::error_code ignored;
      beast::get_lowest_layer(*strong).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                         ignored);
      beast::get_lowest_layer(*strong).socket().close(ignored);
    });
  });
  ConnectionState state{std::move(hub), SignalOutbox(queue), std::nullopt};
  tq::base::spawn(ws->get_executor(), connection_sender_task(ws, queue),
                  "signal connection writer");

  beast::flat_buffer buffer;
  while (true) {
    auto [ec, n] = co_await ws->async_read(buffer, tq::base::use_tuple);
    if (ec) break;
    if (ws->got_text()) {
      auto data = buffer.cdata();
      handle_text(state, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    buffer.consume(buffer.size());
  }
  if (state.client_id) state.hub->disconnect_client(*state.client_id, state.own);
  queue->close_receiver();  // ends the writer; what it still held is dropped
  ws_log()->info("WebSocket connection ended");
}

}  // namespace tq::signal
