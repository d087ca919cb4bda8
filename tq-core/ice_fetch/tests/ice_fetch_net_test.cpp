// The fetch against a scripted local HTTP server, with its deadline on a manual clock.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "tq-core/ice_fetch/ice_fetch.hpp"
#include "tq-core/signaling/tests/net_test_util.hpp"

namespace tq::core {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs fetch_ice_list over real loopback sockets against ScriptedServer, which serves one
// connection on its own thread. The After value picks how the connection behaves once the request
// is in, so a test can make the client see an end of stream, a reset, an open connection or
// silence. The recorded request passes between the threads under a mutex. The client side runs on
// a NetLoop, whose clock drives the fetch deadline.
enum class After { Close, KeepOpen, Reset, NeverAnswer };

// Accepts one connection, records the request, answers with `reply`, then does `after`.
class ScriptedServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor already listens before the thread
  // starts, so a client may connect before accept() runs.
  ScriptedServer(std::string reply, After after)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, reply = std::move(reply), after] { serve(reply, after); }) {}
  ~ScriptedServer() {
    {
      // `done_` changes under the mutex, so serve() can't miss the wake-up between its check and
      // its wait.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws?x=1"; }
  // Waits for the server thread to record the request; after 5 seconds without one the result is
  // empty.
  std::string request() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return !request_.empty(); });
    return request_;
  }

 private:
  void serve(const std::string& reply, After after) {
    tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    {
      std::lock_guard lock(mutex_);
      request_.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    }
    cv_.notify_all();
    if (after != After::NeverAnswer) asio::write(s, asio::buffer(reply), ec);
    // Linger on with a zero timeout makes close() send a reset instead of the normal end.
    if (after == After::Reset) {
      ::linger l{1, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      s.close(ec);
      return;
    }
    if (after == After::Close) {
      s.shutdown(tcp::socket::shutdown_send, ec);
    }
    // The socket stays open here until the destructor sets `done_`, which leaves a KeepOpen or
    // NeverAnswer client without an end of stream.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = acceptor_.local_endpoint().port();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string request_;
  bool done_ = false;
  // Declared last because it starts in the constructor and uses the members above, which must be
  // built by then.
  std::thread thread_;
};

// Without the length the client has to read until the connection ends.
std::string answer(const std::string& body, bool with_length = true) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

constexpr const char* kBody = R"({"success":true,"iceServers":[{"urls":["stun:s.example:3478"]},)"
                              R"({"urls":"turn:t.example","username":"u","credential":"c"}]})";

TEST(IceFetch, ReadsToTheEndOfTheBodyWhileTheServerKeepsTheConnection) {
  testing::NetLoop loop;
  ScriptedServer server(answer(kBody), After::KeepOpen);
  auto r = *loop.spawn(fetch_ice_list(server.url(), loop.clock)).get();
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1], (IceServer{{"turn:t.example"}, "u", "c"}));
  auto port = server.url().substr(15, server.url().find("/ws") - 15);
  EXPECT_EQ(server.request(), "GET /api/ice HTTP/1.0\r\nHost: 127.0.0.1:" + port +
                                  "\r\nAccept: application/json\r\nUser-Agent: "
                                  "quorvane-tq-core/0.1.0\r\nConnection: close\r\n\r\n");
}

TEST(IceFetch, AReadErrorAfterTheAnswerStillGivesTheList) {
  testing::NetLoop loop;
  // The missing Content-Length keeps read_answer going past the body until the reset arrives as an
  // error, which it accepts because bytes were received.
  ScriptedServer server(answer(kBody, false), After::Reset);
  auto r = *loop.spawn(fetch_ice_list(server.url(), loop.clock)).get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->size(), 2u);
}

TEST(IceFetch, FailureTexts) {
  testing::NetLoop loop;
  {
    // The head is 51 bytes and the body 81863, 81914 in total: 6 under the receive budget. The
    // refusal comes from the 65536-byte body limit, which has the same text.
    ScriptedServer server(answer(std::string(81921 - 60, ' ') + "{}", false), After::Close);
    auto r = *loop.spawn(fetch_ice_list(server.url(), loop.clock)).get();
    EXPECT_EQ(r.error().display(), "the ICE response is too large");
  }
  {
    ScriptedServer server("", After::Close);
    auto r = *loop.spawn(fetch_ice_list(server.url(), loop.clock)).get();
    EXPECT_EQ(r.error().display(), "the server closed the connection without answering");
  }
  {
    ScriptedServer server("HTTP/1.1 503 Busy\r\n\r\n", After::Close);
    auto r = *loop.spawn(fetch_ice_list(server.url(), loop.clock)).get();
    EXPECT_EQ(r.error().display(), "the server answered HTTP 503");
  }
  uint16_t closed_port;
  {
    // Binding and then closing gives a port number on which nothing listens, so the connect is
    // refused.
    tcp::acceptor a(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  auto refused =
      *loop.spawn(fetch_ice_list("ws://127.0.0.1:" + std::to_string(closed_port), loop.clock))
           .get();
  EXPECT_EQ(refused.error().display(),
            "connect to 127.0.0.1:" + std::to_string(closed_port) + " failed: Connection refused");
  auto none = *loop.spawn(fetch_ice_list("ftp://x/", loop.clock)).get();
  EXPECT_EQ(none.error().display(), "no ICE endpoint for this signaling URL");
}

TEST(IceFetch, AServerThatNeverAnswersHitsTheDeadline) {
  testing::NetLoop loop;
  ScriptedServer server("", After::NeverAnswer);
  auto f = loop.spawn(fetch_ice_list(server.url(), loop.clock));
  loop.sync();  // the deadline is set
  ASSERT_TRUE(testing::ready_exactly_at(loop, f, kIceFetchDeadline));
  auto r = *f.get();
  ASSERT_FALSE(r);
  auto port = server.url().substr(15, server.url().find("/ws") - 15);
  EXPECT_EQ(r.error().display(),
            "http://127.0.0.1:" + port + "/api/ice did not answer within 4000 ms");
}

// The deadline covers the name lookup too, though the resolver itself cannot be cancelled.
TEST(IceFetch, AResolverThatNeverAnswersHitsTheDeadline) {
  testing::NetLoop loop;
  testing::HangingResolver resolver;
  auto f = loop.spawn(fetch_ice_list("wss://signal.example.test/ws", loop.clock));
  // The lookup must have begun before the clock moves, or the test wouldn't cover it.
  resolver.wait_until_called();
  ASSERT_TRUE(testing::ready_exactly_at(loop, f, kIceFetchDeadline));
  auto r = *f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "https://signal.example.test/api/ice did not answer within 4000 ms");
}

}  // namespace
}  // namespace tq::core
