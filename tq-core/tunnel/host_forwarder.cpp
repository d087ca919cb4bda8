#include "tq-core/tunnel/host_forwarder.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::ip::tcp;

auto tunnel_log() { return base::logger("tq_core::tunnel"); }
auto session_log() { return base::logger("tq_core::session"); }

Task<void> close_channel(std::shared_ptr<Channel> channel) { (void)co_await channel->close(); }

Task<boost::system::error_code> connect_one(tcp::socket& socket, tcp::endpoint to) {
  auto [ec] = co_await socket.async_connect(to, base::use_tuple);
  co_return ec;
}

Task<void> until(base::Clock& clock, base::TimePoint deadline) {
  co_await webrtc::sleep_until(clock, deadline);
}

struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

Task<Resolved> resolve(std::string host, std::uint16_t port) {
  Resolved out;
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    out.endpoints.emplace_back(literal, port);
    co_return out;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), base::use_tuple);
  if (rec) {
    out.error = rec.message();
    co_return out;
  }
  for (const auto& r : results) out.endpoints.push_back(r.endpoint());
  co_return out;
}

}  // namespace

Task<void> handle_tunnel_channel(std::shared_ptr<Channel> channel, std::string label,
                                 std::shared_ptr<TunnelStats> counters, base::Clock& clock) {
  auto request = parse_tunnel_label(label);
  if (!request) {
    tunnel_log()->warn("Ignoring tunnel channel with invalid label {}", base::peer_text(label));
    co_await close_channel(channel);
    co_return;
  }
  const std::string host = request->host;
  const std::uint16_t port = request->port;
  const std::string shown = base::peer_text(host);
  tunnel_log()->info("Tunnel request to {}:{}", shown, port);
  auto resolved = co_await resolve(host, port);
  if (!resolved.error.empty()) {
    tunnel_log()->warn("Tunnel to {}:{} not resolved: {}", shown, port, resolved.error);
    co_await close_channel(channel);
    co_return;
  }
  std::vector<tcp::endpoint> allowed;
  for (const auto& e : resolved.endpoints)
    if (is_allowed_tunnel_destination(e.address())) allowed.push_back(e);
  if (allowed.empty()) {
    tunnel_log()->warn("Tunnel to {}:{} refused: destination not allowed", shown, port);
    co_await close_channel(channel);
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  const base::TimePoint deadline = clock.now() + kConnectDeadline;
  std::optional<tcp::socket> connected;
  std::string last_error;
  bool timed_out = false;
  for (const auto& to : allowed) {
    tcp::socket socket(executor);
    auto outcome = co_await (connect_one(socket, to) || until(clock, deadline));
    if (outcome.index() == 1) {
      timed_out = true;
      break;
    }
    const auto ec = std::get<0>(outcome);
    if (!ec) {
      connected.emplace(std::move(socket));
      break;
    }
    last_error = ec.message();
  }
  if (!connected) {
    if (timed_out)
      tunnel_log()->warn("Tunnel connect to {}:{} timed out", shown, port);
    else
      tunnel_log()->warn("Tunnel connect to {}:{} failed: {}", shown, port, last_error);
    co_await close_channel(channel);
    co_return;
  }
  boost::system::error_code ignored;
  connected->set_option(tcp::no_delay(true), ignored);
  tcp::socket stream = std::move(*connected);
  co_await forward_tunnel_connection(std::move(stream), std::move(channel), std::move(counters),
                                     false, clock);
}

Task<void> route_viewer_channel(std::shared_ptr<Channel> channel, TunnelGate gate,
                                base::Clock& clock) {
  auto label = co_await channel->label();
  std::string text = label ? *label : std::string();
  if (!text.starts_with("tcp:")) {
    session_log()->info("Ignoring unexpected data channel '{}' from viewer", base::peer_text(text));
    co_return;
  }
  const bool may_tunnel = gate.authenticated() && gate.is_tunnel && gate.tunneling();
  if (!may_tunnel) {
    session_log()->warn("Tunnel request from {} denied by permissions", gate.viewer_id);
    co_await close_channel(channel);
    co_return;
  }
  co_await handle_tunnel_channel(std::move(channel), std::move(text), gate.counters, clock);
}

}  // namespace tq::core::tunnel
