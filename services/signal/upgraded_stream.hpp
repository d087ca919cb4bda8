#pragma once
// The TCP stream under an accepted WebSocket. The server writes the 101 answer itself, after
// its own checks of the request; Beast's stream still needs its handshake to reach the open
// state, and while `mute_writes` is on, what that handshake writes goes nowhere. Reads, later
// writes and the closing of the connection pass straight to the TCP stream.

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <utility>

namespace tq::signal {

class UpgradedStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit UpgradedStream(next_layer_type stream) : next_(std::move(stream)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  void mute_writes(bool on) { muted_ = on; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!muted_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          // Completes as written, never inline: the caller's composed operation expects that.
          boost::asio::post(
              next_.get_executor(),
              boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{},
                                               boost::beast::buffer_bytes(b)));
        },
        token, buffers);
  }

 private:
  next_layer_type next_;
  bool muted_ = false;
};

// Closing the WebSocket tears down the TCP stream beneath.
inline void teardown(boost::beast::role_type role, UpgradedStream& stream,
                     boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer().socket(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, UpgradedStream& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace tq::signal
