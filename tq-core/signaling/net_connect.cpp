/*
 * Turns a host name into TCP endpoints and opens a connection to one of them. resolve_host runs
 * the blocking lookup on a detached thread and waits on a channel, so the event loop stays free;
 * PendingLookup carries the result between the two, and Waiting controls how long the thread may
 * touch the channel. connect_in_order then tries the endpoints one by one under a time limit.
 */
#include "tq-core/signaling/net_connect.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <system_error>
#include <thread>

#include "tq-base/async.hpp"

namespace tq::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::vector<tcp::endpoint> order_ipv4_first(std::vector<tcp::endpoint> endpoints) {
  // Stable, so the resolver's preference survives within a family: v6 A, v4 B, v6 C, v4 D becomes
  // B, D, A, C.
  std::stable_partition(endpoints.begin(), endpoints.end(),
                        [](const tcp::endpoint& e) { return e.address().is_v4(); });
  return endpoints;
}

std::string endpoint_text(const tcp::endpoint& e) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

namespace {

std::mutex g_resolver_mutex;
BlockingResolve g_resolver;  // empty: the system's

using Lookup = tq::Result<std::vector<tcp::endpoint>>;
using LookupDone = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Shared by the waiting coroutine and the lookup thread, which may outlive it. The channel
// belongs to the waiter (it is bound to the waiter's event loop, which may be gone when a
// late lookup ends): the thread sees it only while the waiter is there.
struct PendingLookup {
  // Guards both fields below, and is held while the thread signals through `done`.
  std::mutex mutex;
  std::optional<Lookup> result;
  LookupDone* done = nullptr;
};

// Lets go of the channel however the waiter ends, resumed or destroyed with its loop.
struct Waiting {
  Waiting(std::shared_ptr<PendingLookup> p, LookupDone& done) : pending(std::move(p)) {
    std::lock_guard lock(pending->mutex);
    pending->done = &done;
  }
  ~Waiting() {
    // The thread sends under this same mutex, so the channel cannot be destroyed in the middle of
    // a send.
    std::lock_guard lock(pending->mutex);
    pending->done = nullptr;
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  std::shared_ptr<PendingLookup> pending;
};

}  // namespace

tq::Result<std::vector<tcp::endpoint>> system_resolve(const std::string& host, uint16_t port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return tq::fail(ec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

void use_resolver(BlockingResolve resolve) {
  std::lock_guard lock(g_resolver_mutex);
  g_resolver = std::move(resolve);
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
  // Copied under the lock and called outside it, so a slow lookup does not hold up use_resolver or
  // other lookups.
  BlockingResolve resolve;
  {
    std::lock_guard lock(g_resolver_mutex);
    resolve = g_resolver;
  }
  if (!resolve) resolve = system_resolve;
  // Room for one signal: a lookup that ends before the receive below has started leaves its signal
  // in the channel instead of losing it.
  LookupDone done(co_await asio::this_coro::executor, 1);
  auto pending = std::make_shared<PendingLookup>();
  // Declared after `done` and so destroyed before it, which clears the pointer while the channel
  // still exists.
  Waiting waiting(pending, done);
  try {
    // The thread takes copies because this coroutine's frame may be gone before the lookup
    // returns.
    std::thread([pending, resolve = std::move(resolve), host, port] {
      Lookup r = resolve(host, port);
      std::lock_guard lock(pending->mutex);
      // Stored before the signal, so a waiter that is woken finds the result filled in.
      pending->result = std::move(r);
      if (pending->done) pending->done->try_send(boost::system::error_code{});
    }).detach();
  } catch (const std::system_error& e) {
    co_return tq::fail(std::string("cannot start the name lookup: ") + e.what());
  }
  auto [wec] = co_await done.async_receive(base::use_tuple);
  // Cancelling ends only this wait; the thread runs on, and its result goes away with the last
  // pointer to `pending`.
  if (wec) co_return tq::fail("the name lookup was cancelled");
  std::lock_guard lock(pending->mutex);
  co_return std::move(*pending->result);
}

asio::awaitable<tq::Result<tcp::socket>> connect_in_order(std::vector<tcp::endpoint> endpoints,
                                                          std::string host,
                                                          webrtc::ClockRef clock) {
  auto executor = co_await asio::this_coro::executor;
  std::string failure = "no address for " + host;
  for (const auto& endpoint : endpoints) {
    // Each attempt has its own socket, and leaving the round closes it.
    tcp::socket socket(executor);
    webrtc::ClockTimer limit(executor, clock);
    limit.expires_after(kConnectAttemptLimit);
    // The first to finish cancels the other. A refused connection also counts as finished, because
    // its error comes back as a value, so the next endpoint is tried at once instead of after the
    // limit.
    auto outcome = co_await (socket.async_connect(endpoint, base::use_tuple) || limit.async_wait());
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
  // A silent peer is probed after 30 s and then every 10 s; three unanswered probes give 30 + 3 *
  // 10 = 60 s. The user timeout sets the same 60 s for sent data that is not acknowledged. A
  // refused option is ignored, and the connection goes on without it.
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned user_timeout_ms = 60000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

}  // namespace tq::core
