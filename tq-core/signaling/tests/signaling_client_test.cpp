// The connection attempt's deadlines and order, against loopback sockets of the test's own.

#include "tq-core/signaling/signaling_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "tq-core/signaling/net_connect.hpp"
#include "tq-core/signaling/tests/net_test_util.hpp"

namespace tq::core {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::NetLoop;

// A listener whose backlog is full: further connection attempts hang in SYN retries.
struct HangingListener {
  explicit HangingListener(asio::io_context& io, const char* address = "127.0.0.1",
                           uint16_t port = 0)
      : acceptor(io), filler(io) {
    tcp::endpoint ep(asio::ip::make_address(address), port);
    acceptor.open(ep.protocol());
    // Keeps an IPv6 listener off the IPv4 side of its port, so the two families can be tested
    // apart.
    if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(ep);
    acceptor.listen(0);
    // The kernel completes this handshake without an accept. Nobody accepts it later either, so it
    // holds the backlog's place for as long as the listener lives.
    filler.connect(acceptor.local_endpoint());
  }
  // With port 0 the system picks the port at bind, so the address has to be read back from the
  // acceptor.
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  tcp::acceptor acceptor;
  tcp::socket filler;
};

TEST(NetConnect, OrdersIpv4First) {
  auto v6a = tcp::endpoint(asio::ip::make_address("::1"), 1);
  auto v4a = tcp::endpoint(asio::ip::make_address("10.0.0.1"), 2);
  auto v6b = tcp::endpoint(asio::ip::make_address("fe80::1"), 3);
  auto v4b = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4);
  // Only the families are regrouped; within each one the given order stays, so v4a is still before
  // v4b and v6a before v6b.
  EXPECT_EQ(order_ipv4_first({v6a, v4a, v6b, v4b}),
            (std::vector<tcp::endpoint>{v4a, v4b, v6a, v6b}));
}

TEST(NetConnect, EachAddressHasTwoAndAHalfSeconds) {
  NetLoop loop;
  HangingListener hanging(loop.io());
  // An IPv6 listener on its own port that accepts.
  tcp::acceptor good(loop.io(), tcp::endpoint(asio::ip::make_address("::1"), 0));
  // The working IPv6 address is given first, but the ordering puts the hanging IPv4 one ahead of
  // it. The connection can therefore succeed only after the first attempt's limit has run out.
  auto endpoints = order_ipv4_first({good.local_endpoint(), hanging.endpoint()});
  auto f = loop.spawn(connect_in_order(endpoints, "localhost", loop.clock));
  loop.sync();  // the first attempt's limit is set
  // At 2499 ms the result must still be pending, and at 2500 ms the second address is tried and
  // connects.
  ASSERT_TRUE(testing::ready_exactly_at(loop, f, 2500ms));
  // The star removes the optional that NetLoop wraps around each result; what remains is the
  // socket or an error.
  auto socket = *f.get();
  ASSERT_TRUE(socket) << socket.error().display();
  EXPECT_EQ(socket->remote_endpoint(), good.local_endpoint());
}

// Runs the same two failing addresses in both orders, so the reported text must change with
// whichever attempt came last.
TEST(NetConnect, FailureTextIsTheLastAttempts) {
  NetLoop loop;
  HangingListener hanging(loop.io());
  // A port with nothing listening: take one and close it.
  uint16_t closed_port;
  {
    tcp::acceptor a(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  tcp::endpoint refused(asio::ip::make_address("127.0.0.1"), closed_port);
  auto f1 = loop.spawn(connect_in_order({hanging.endpoint(), refused}, "h", loop.clock));
  // The hanging address gives up after 2.5 s of manual time, so the 10 s limit is only a stop for
  // a run that never ends.
  loop.advance_until_ready(f1, 10s);
  auto r1 = *f1.get();
  ASSERT_FALSE(r1);
  // rfind with position 0 is a prefix test: the rest of the text comes from the system and is not
  // pinned.
  EXPECT_EQ(r1.error().display().rfind(
                "connect to 127.0.0.1:" + std::to_string(closed_port) + " failed: ", 0),
            0u)
      << r1.error().display();
  auto f2 = loop.spawn(connect_in_order({refused, hanging.endpoint()}, "h", loop.clock));
  loop.advance_until_ready(f2, 10s);
  EXPECT_EQ(f2.get()->error().display(),
            "connect to " + endpoint_text(hanging.endpoint()) + " timed out");
  // With no addresses nothing is attempted, so the answer comes without moving the clock and names
  // the host instead of an address.
  auto f3 = loop.spawn(connect_in_order({}, "h", loop.clock));
  EXPECT_EQ(f3.get()->error().display(), "no address for h");
}

TEST(NetConnect, KeepaliveNoticesAHalfOpenConnectionWithinAMinute) {
  asio::io_context io;
  tcp::socket s(io);
  // An open socket is enough to set and read back these options; no connection is made.
  s.open(tcp::v4());
  set_keepalive_options(s);
  int keepalive = 0, user_timeout = 0;
  socklen_t len = sizeof(int);
  ::getsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
  ::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &len);
  EXPECT_EQ(keepalive, 1);
  // The option counts milliseconds, so 60000 is the minute in the test's name.
  EXPECT_EQ(user_timeout, 60000);
}

TEST(SignalingConnect, ServerThatNeverAnswersTimesOutAfterFifteenSeconds) {
  NetLoop loop;
  tcp::acceptor silent(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Holds the accepted connection open without reading or writing, so the client gets as far as
  // waiting for the handshake answer and stays there.
  tcp::socket held(loop.io());
  std::promise<void> accepted;
  silent.async_accept(held, [&](boost::system::error_code) { accepted.set_value(); });
  // The URL carries a user and password to show that the timeout text puts *** in their place.
  std::string url =
      "ws://user:secret@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";
  auto f = loop.spawn(connect_signaling(url, QueueSender{}, loop.clock));
  accepted.get_future().wait();  // the deadline was set before the connection was made
  ASSERT_TRUE(testing::ready_exactly_at(loop, f, kSignalingConnectDeadline));
  auto r = *f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Timed out connecting to ws://***@127.0.0.1:" +
                                     std::to_string(silent.local_endpoint().port()) + "/ws");
}

// The deadline covers the name lookup too, though the resolver itself cannot be cancelled.
TEST(SignalingConnect, AResolverThatNeverAnswersTimesOutAfterFifteenSeconds) {
  NetLoop loop;
  // Declared after the loop and so destroyed before it: the hanging lookup is released while the
  // loop still exists.
  testing::HangingResolver resolver;
  auto f =
      loop.spawn(connect_signaling("ws://signal.example.test:3000/ws", QueueSender{}, loop.clock));
  // Moving the clock earlier could pass the time by before the deadline is set, and the 15 seconds
  // would then be counted from a later start.
  resolver.wait_until_called();
  ASSERT_TRUE(testing::ready_exactly_at(loop, f, kSignalingConnectDeadline));
  auto r = *f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Timed out connecting to ws://signal.example.test:3000/ws");
}

TEST(SignalingConnect, RefusedUpgradeFailsAtOnceWithoutOtherAddresses) {
  NetLoop loop;
  tcp::acceptor refusing(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The blocking server has its own thread and accepts one connection only. It reads the request
  // up to the blank line before it answers, so the client sees the 404 and not a broken
  // connection.
  std::thread server([&] {
    tcp::socket s(loop.io());
    refusing.accept(s);
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n");
    asio::write(s,
                asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")));
  });
  std::string url = "ws://127.0.0.1:" + std::to_string(refusing.local_endpoint().port()) + "/ws";
  auto f = loop.spawn(connect_signaling(url, QueueSender{}, loop.clock));
  // The clock is never moved here, so the failure has to come from the answer itself and not from
  // a deadline.
  auto r = *f.get();
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread ends the process.
  server.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("WebSocket handshake failed for " + url + ": ", 0), 0u)
      << r.error().display();
}

TEST(SignalingConnect, NothingListeningFallsBackAndFails) {
  NetLoop loop;
  uint16_t port;
  {
    tcp::acceptor a(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port is read while the acceptor is open; leaving the block closes it, so connecting
    // there is refused.
    port = a.local_endpoint().port();
  }
  std::string url = "ws://127.0.0.1:" + std::to_string(port);
  auto r = loop.spawn(connect_signaling(url, QueueSender{}, loop.clock)).get().value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("WebSocket connection failed to " + url + ": ", 0), 0u)
      << r.error().display();
  // Text that is no URL fails with the same prefix as a refused connection and is quoted as given.
  auto bad = loop.spawn(connect_signaling("not a url", QueueSender{})).get().value();
  EXPECT_EQ(bad.error().display().rfind("WebSocket connection failed to not a url: ", 0), 0u);
}

}  // namespace
}  // namespace tq::core
