#include "tq-core/signaling/net_connect.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace tq::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::vector<tcp::endpoint> order_ipv4_first(std::vector<tcp::endpoint> endpoints) {
  std::stable_partition(endpoints.begin(), endpoints.end(),
                        [](const tcp::endpoint& e) { return e.address().is_v4(); });
  return endpoints;
}

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

asio::awaitable<tq::Result<std::vector<tcp::endpoint>>> resolve_host(std::string host,
                                                                      uint16_t port) {
  std::vector<tcp::endpoint> out;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    out.emplace_back(address, port);
    co_return out;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return tq::fail(rec.message());
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

asio::awaitable<tq::Result<tcp::socket>> connect_in_order(std::vector<tcp::endpoint> endpoints,
                                                          std::string host, webrtc::ClockRef clock) {
  auto executor = co_await asio::this_coro::executor;
  std::string failure = "no address for " + host;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    webrtc::ClockTimer limit(executor, clock);
    limit.expires_after(kConnectAttemptLimit);
    auto outcome = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                             limit.async_wait());
    if (outcome.index() == 1) {
      failure = "connect to " + endpoint_text(endpoint) + " timed out";
      continue;
    }
    auto [ec] = std::get<0>(outcome);
    if (ec) {
      failure = "connect to " + endpoint_text(endpoint) + " failed: " + ec.message();
      continue;
    }
    co_return std::move(socket);
  }
  co_return tq::fail(failure);
}

void set_keepalive_options(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned user_timeout_ms = 60000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

}  // namespace tq::core
