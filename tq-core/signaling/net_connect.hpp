#pragma once
// Opening a TCP connection the way both the signaling client and the ICE request do: the
// resolver's addresses with IPv4 first, one attempt at a time, each limited to 2.5 seconds.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tq-base/result.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core {

inline constexpr auto kConnectAttemptLimit = std::chrono::milliseconds(2500);

// Every IPv4 address before every IPv6 one, each family in the given order.
std::vector<boost::asio::ip::tcp::endpoint> order_ipv4_first(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints);

// A blocking name lookup: the addresses of host and port, or the resolver's text.
using BlockingResolve = std::function<tq::Result<std::vector<boost::asio::ip::tcp::endpoint>>(
    const std::string& host, uint16_t port)>;

// The system's resolver (getaddrinfo).
tq::Result<std::vector<boost::asio::ip::tcp::endpoint>> system_resolve(const std::string& host,
                                                                       uint16_t port);

// Tests only: every later lookup calls `resolve` (empty: the system's resolver again).
void use_resolver(BlockingResolve resolve);

// Resolves host and port; the error is the resolver's text. An address literal needs no
// lookup. A lookup runs on a thread of its own and the wait for it can be cancelled (the
// system resolver itself cannot be): a deadline around this call holds, and the result of a
// lookup that comes too late is dropped.
boost::asio::awaitable<tq::Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_host(
    std::string host, uint16_t port);

// Tries the endpoints in order; the first that opens is the result. Otherwise the failure
// text of the last attempt: "connect to {} failed: {}" or "connect to {} timed out", or
// "no address for {host}" when there was none. Attempt limits run on `clock`.
boost::asio::awaitable<tq::Result<boost::asio::ip::tcp::socket>> connect_in_order(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints, std::string host,
    webrtc::ClockRef clock = tq::base::Clock::steady());

// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// TCP keep-alive and a user timeout, so that a half-open connection is noticed within about
// a minute rather than the kernel's quarter of an hour.
void set_keepalive_options(boost::asio::ip::tcp::socket& socket);

}  // namespace tq::core
