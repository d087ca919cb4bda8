/*
 * Tests both ends of a tunnel connection by running the relay coroutines against a scripted
 * channel and loopback sockets. Incoming frames are mostly queued on the channel before the
 * coroutine starts, and what it sends is recorded in `sent`. In several tests an `on_send` hook
 * ends the channel's events once the end frame goes out, so that the relay can finish and
 * `io.run()` return. The first tests call the relay directly, while the host tests go in through
 * `route_viewer_channel`, where the gate and the label decide whether a connection is made.
 */
#include "tq-core/tunnel/tunnel_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "tq-base/async.hpp"
#include "tq-core/files/tests/scripted_channel.hpp"
#include "tq-core/tunnel/host_forwarder.hpp"
#include "tq-core/tunnel/tests/log_capture.hpp"

namespace tq::core::tunnel {
namespace {

using boost::asio::ip::tcp;
using files::testing::ScriptedChannel;
using Bytes = std::vector<std::uint8_t>;

// Fills the whole buffer with the tag, then overwrites all but the first byte: frame(2, "world")
// is 6 bytes starting with 2. Without a payload only the tag byte is left, which is the form of
// the end frame.
Bytes frame(std::uint8_t tag, std::string_view payload = {}) {
  Bytes b(1 + payload.size(), tag);
  std::copy(payload.begin(), payload.end(), b.begin() + 1);
  return b;
}

// A connected pair of loopback sockets: `ours` goes to the connection task, `theirs` plays
// the local client (viewer) or the service (host).
struct SocketPair {
  // Must stay declared before the sockets, whose initializers use it.
  boost::asio::io_context& io;
  tcp::socket ours{io}, theirs{io};
  explicit SocketPair(boost::asio::io_context& ctx) : io(ctx) {
    // Port 0 lets the system pick a free port. The blocking connect completes from the listen
    // backlog before `accept` is called, so one thread can do both sides.
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    theirs.connect(acceptor.local_endpoint());
    ours = acceptor.accept();
  }
};

// Blocks until the other end closes or fails, and returns what came before that. An empty result
// therefore means the socket was closed without a byte being relayed.
std::string read_all(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
  return out;
}

TEST(TunnelConnection, FramesBothWaysWithHalfCloses) {
  boost::asio::io_context io;
  SocketPair pair(io);
  auto channel = std::make_shared<ScriptedChannel>("tcp:x:1");
  auto stats = std::make_shared<TunnelStats>();
  // The far end: a 16,128-byte read is one frame; then a tag 2 frame, empty messages, an
  // empty data frame and the end frame.
  channel->deliver_binary(frame(0, "hello "));
  channel->deliver_binary({});
  channel->deliver_binary(frame(0));
  channel->deliver_binary(frame(2, "world"));
  channel->deliver_kind(files::ChannelEventKind::BufferedAmountLow);
  channel->deliver_binary(frame(kEndTag));
  // 32,257 bytes, one more than twice 16,128, so the upload cannot fit into two reads of that
  // size.
  const std::string upload(16128 + 16129, 'u');
  std::string received;
  bool ended_first = false;
  // The client sends after the service's end arrived, and its end closes the channel.
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // This read ends only at eof or an error, so the upload starts after the service's end has
        // been passed on. It shows that the end of one direction leaves the other one usable.
        auto [ec, n] = co_await boost::asio::async_read(
            pair.theirs, boost::asio::dynamic_buffer(received), base::use_tuple);
        ended_first = ec == boost::asio::error::eof;
        co_await boost::asio::async_write(pair.theirs, boost::asio::buffer(upload),
                                          base::use_tuple);
        pair.theirs.shutdown(tcp::socket::shutdown_send);
      },
      boost::asio::detached);
  // The end frame is the last thing the relay sends, so ending the events here cannot cut the
  // upload short.
  channel->on_send = [&](const files::testing::SentMessage& m) {
    if (m.data.size() == 1 && m.data[0] == kEndTag) channel->end_events();
  };
  boost::asio::co_spawn(io, forward_tunnel_connection(std::move(pair.ours), channel, stats, false),
                        boost::asio::detached);
  io.run();
  EXPECT_TRUE(ended_first);
  // "world" came in a frame with tag 2 and is still written to the socket like ordinary data.
  EXPECT_EQ(received, "hello world");
  std::string sent;
  // Stops before the last message, the end frame, which is checked on its own below. Writing it as
  // `i + 1 < size` also keeps an empty list from wrapping around, as `size() - 1` would.
  for (size_t i = 0; i + 1 < channel->sent.size(); ++i) {
    const auto& m = channel->sent[i];
    ASSERT_FALSE(m.is_text);
    ASSERT_LE(m.data.size(), kReadBufferSize);
    EXPECT_EQ(m.data[0], kDataTag);
    sent.append(m.data.begin() + 1, m.data.end());
  }
  EXPECT_EQ(sent, upload);
  EXPECT_EQ(channel->sent.back().data, Bytes{kEndTag});
  EXPECT_GE(channel->closed, 1);
  // "hello " and "world" make 6 + 5 = 11: tag bytes, empty messages and the empty data frame add
  // nothing.
  EXPECT_EQ(stats->bytes_received.load(), 11u);
  EXPECT_EQ(stats->bytes_sent.load(), upload.size());
  EXPECT_EQ(stats->active_connections.load(), 0u);
}

TEST(TunnelConnection, RunsOnTheChannelsTrafficExecutor) {
  boost::asio::io_context io;
  SocketPair pair(io);
  // The connection's driver thread: the socket work and every send go there, off `io`.
  boost::asio::io_context reactor(1);
  // Keeps `reactor.run()` from returning before the relay has posted any work there. It is
  // released only after `io.run()` is done, so that the thread can end and be joined.
  auto work = boost::asio::make_work_guard(reactor);
  std::thread reactor_thread([&] { reactor.run(); });
  const auto reactor_id = reactor_thread.get_id();
  auto channel = std::make_shared<ScriptedChannel>("tcp:x:1");
  channel->traffic = reactor.get_executor();
  auto stats = std::make_shared<TunnelStats>();
  channel->deliver_binary(frame(0, "ping"));
  channel->deliver_binary(frame(kEndTag));
  std::vector<std::thread::id> send_threads;  // written on the reactor only
  channel->on_send = [&](const files::testing::SentMessage& m) {
    send_threads.push_back(std::this_thread::get_id());
    if (m.data.size() == 1 && m.data[0] == kEndTag) channel->end_events();
  };
  std::string received;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await boost::asio::async_read(pair.theirs, boost::asio::dynamic_buffer(received),
                                         base::use_tuple);
        // The temporary string lives until the whole `co_await` expression ends, so the buffer
        // stays valid while the coroutine is suspended.
        co_await boost::asio::async_write(pair.theirs, boost::asio::buffer(std::string("pong")),
                                          base::use_tuple);
        pair.theirs.shutdown(tcp::socket::shutdown_send);
      },
      boost::asio::detached);
  boost::asio::co_spawn(io, forward_tunnel_connection(std::move(pair.ours), channel, stats, false),
                        boost::asio::detached);
  io.run();
  work.reset();
  // The join also orders the reactor's writes to `send_threads` and `sent` before the reads below,
  // which take no lock.
  reactor_thread.join();
  EXPECT_EQ(received, "ping");
  ASSERT_EQ(channel->sent.size(), 2u);
  EXPECT_EQ(channel->sent[0].data, frame(0, "pong"));
  for (const auto& id : send_threads) EXPECT_EQ(id, reactor_id);
  EXPECT_EQ(stats->active_connections.load(), 0u);
}

TEST(TunnelConnection, ClientClosingAtOnceSendsOnlyTheEndFrame) {
  boost::asio::io_context io;
  SocketPair pair(io);
  auto channel = std::make_shared<ScriptedChannel>("tcp:x:1");
  auto stats = std::make_shared<TunnelStats>();
  // The client's end is in place before the relay starts, so its first read gives eof and no data
  // frame is due.
  pair.theirs.shutdown(tcp::socket::shutdown_send);
  // The service's end is delivered only in answer to a send, so the relay has to send its own end
  // frame without having received one.
  channel->on_send = [&](const files::testing::SentMessage&) {
    channel->deliver_binary(frame(kEndTag));  // the service has ended as well
  };
  boost::asio::co_spawn(io, forward_tunnel_connection(std::move(pair.ours), channel, stats, false),
                        boost::asio::detached);
  io.run();
  ASSERT_EQ(channel->sent.size(), 1u);
  EXPECT_EQ(channel->sent[0].data, Bytes{kEndTag});
  EXPECT_GE(channel->closed, 1);
  EXPECT_EQ(read_all(pair.theirs), "");
  EXPECT_EQ(stats->active_connections.load(), 0u);
}

TEST(TunnelConnection, ChannelThatNeverOpensIsGivenUpAfter15Seconds) {
  boost::asio::io_context io;
  SocketPair pair(io);
  // Moves only through `advance`, so the real time spent in `run_for` does not count towards the
  // deadline.
  base::ManualClock clock;
  auto channel = std::make_shared<ScriptedChannel>("tcp:x:1");
  auto stats = std::make_shared<TunnelStats>();
  channel->deliver_binary(frame(0, "early"));  // before the open: dropped
  testing::LogCapture log("tq_core::tunnel");
  bool done = false;
  // With `true` the task first waits for the channel to open. The other tests pass `false`, and
  // their queued frames are relayed without an open event.
  boost::asio::co_spawn(
      io, forward_tunnel_connection(std::move(pair.ours), channel, stats, true, clock),
      [&](std::exception_ptr) { done = true; });
  // Gives the task real time to reach its wait. The connection already counts as active there,
  // though nothing has been relayed.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  EXPECT_EQ(stats->active_connections.load(), 1u);
  clock.advance(kOpenDeadline);
  while (!done) io.run_one();
  EXPECT_EQ(log.count("Tunnel channel did not open in time"), 1u);
  EXPECT_EQ(channel->closed, 1);
  EXPECT_EQ(stats->active_connections.load(), 0u);
  // The early frame must not turn up here: the client sees its socket closed with nothing
  // received.
  EXPECT_EQ(read_all(pair.theirs), "");
}

TEST(TunnelConnection, DrainWaitEndsAtZeroAtTheLimitOrWhenTheChannelIsGone) {
  boost::asio::io_context io;
  base::ManualClock clock;
  auto channel = std::make_shared<ScriptedChannel>();
  // The buffered amount cannot be read, and the wait has to end without the clock being moved.
  channel->buffered_fails = true;
  bool done = false;
  boost::asio::co_spawn(io, wait_channel_drained(channel, std::chrono::seconds(10), clock),
                        [&](std::exception_ptr) { done = true; });
  io.run();
  EXPECT_TRUE(done);
  channel->buffered_fails = false;
  // The amount stays at 100 for the rest of the test, so only reaching the 10 second limit can end
  // this wait.
  channel->buffered = 100;
  done = false;
  boost::asio::co_spawn(io, wait_channel_drained(channel, std::chrono::seconds(10), clock),
                        [&](std::exception_ptr) { done = true; });
  // The earlier `run()` ran out of work and left the context stopped. Without the restart
  // `run_for` would return at once and the new task would never start.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  clock.advance(std::chrono::seconds(10));
  io.restart();
  while (!done) io.run_one();
}

// --- The host end ---

struct HostFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<TunnelStats> stats = std::make_shared<TunnelStats>();
  // The host end logs under two targets. Tests that do not care which one a line went to add up
  // both counts.
  testing::LogCapture tunnel_log{"tq_core::tunnel"};
  testing::LogCapture session_log{"tq_core::session"};

  // Ends the channel's events before routing, so a task that reads them finds the end and
  // `io.run()` can return. The restart allows several calls in one test. It does not suit a test
  // that needs a live relay, which has to spawn the route itself.
  void serve(std::shared_ptr<ScriptedChannel> channel, TunnelGate gate) {
    channel->end_events();
    boost::asio::co_spawn(io, route_viewer_channel(channel, std::move(gate)),
                          boost::asio::detached);
    io.restart();
    io.run();
  }
  // Allows everything by default; setting any one of the three to false is enough for a refusal.
  // `proven` and `right` are passed as callbacks, `tunnel` as a plain value.
  TunnelGate gate(bool proven = true, bool tunnel = true, bool right = true) {
    return TunnelGate{"viewer-1", [proven] { return proven; }, tunnel, [right] { return right; },
                      stats};
  }
};

TEST_F(HostFixture, GateAndLabels) {
  struct Case {
    std::string label;
    bool proven, tunnel, right;
    std::string line;
    // Expected number of closes: 0 for a channel that is ignored and left open, 1 for one that is
    // turned away.
    int closed;
  };
  // The prefix is matched with its case, so "TCP:" is no tunnel request and that channel is left
  // alone. Once a label starts with "tcp:", each refusal closes the channel. The brackets in
  // "[::1]" are kept as part of the host name, which then fails to resolve.
  const Case cases[] = {
      {"files2", true, true, true, "Ignoring unexpected data channel 'files2' from viewer", 0},
      {"TCP:127.0.0.1:1", true, true, true, "Ignoring unexpected data channel", 0},
      {"tcp:127.0.0.1:1", true, false, true, "Tunnel request from viewer-1 denied by permissions",
       1},
      {"tcp:127.0.0.1:1", false, true, true, "Tunnel request from viewer-1 denied by permissions",
       1},
      {"tcp:127.0.0.1:1", true, true, false, "Tunnel request from viewer-1 denied by permissions",
       1},
      {"tcp:example:2x", true, true, true, "Ignoring tunnel channel with invalid label", 1},
      {"tcp:[::1]:22", true, true, true, "Tunnel to [::1]:22 not resolved: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto channel = std::make_shared<ScriptedChannel>(c.label);
    serve(channel, gate(c.proven, c.tunnel, c.right));
    // The sum must be exactly 1, so a line that is missing or logged to both targets fails the
    // case.
    EXPECT_EQ(session_log.count(c.line) + tunnel_log.count(c.line), 1u);
    EXPECT_EQ(channel->closed, c.closed);
    // Three cases expect the same text, so a line left over from one would be counted in the next.
    session_log.clear();
    tunnel_log.clear();
  }
  auto unreadable = std::make_shared<ScriptedChannel>();
  // A label that cannot be read is handled as an empty one, hence the '' in the expected line.
  unreadable->label_fails = true;
  serve(unreadable, gate());
  EXPECT_EQ(session_log.count("Ignoring unexpected data channel '' from viewer"), 1u);
}

TEST_F(HostFixture, RefusedDestinationsAreNeverConnected) {
  // In order: IPv4 link-local, unspecified, multicast, IPv6 link-local, a link-local address in
  // IPv4-mapped IPv6 form, and broadcast. The mapped one passes only if the check looks at the
  // IPv4 address inside.
  for (const char* host : {"169.254.169.254", "0.0.0.0", "224.0.0.1", "fe80::1",
                           "::ffff:169.254.1.1", "255.255.255.255"}) {
    SCOPED_TRACE(host);
    auto channel = std::make_shared<ScriptedChannel>(tunnel_label(host, 80));
    serve(channel, gate());
    EXPECT_EQ(
        tunnel_log.count(std::string("Tunnel to ") + host + ":80 refused: destination not allowed"),
        1u);
    EXPECT_EQ(channel->closed, 1);
    tunnel_log.clear();
  }
}

TEST_F(HostFixture, ConnectsToAServiceAndRelaysIt) {
  tcp::acceptor service(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = service.local_endpoint().port();
  std::string service_got;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto [ec, s] = co_await service.async_accept(base::use_tuple);
        if (ec) co_return;
        // The service speaks first and half-closes before it reads, so the request must still
        // reach it after its own end has been relayed.
        co_await boost::asio::async_write(s, boost::asio::buffer(std::string("banner")),
                                          base::use_tuple);
        s.shutdown(tcp::socket::shutdown_send);
        co_await boost::asio::async_read(s, boost::asio::dynamic_buffer(service_got),
                                         base::use_tuple);
      },
      boost::asio::detached);
  auto channel = std::make_shared<ScriptedChannel>(tunnel_label("127.0.0.1", port));
  // Queued before the service is connected, so the host has to keep these frames until there is a
  // socket to write them to.
  channel->deliver_binary(frame(0, "request"));
  channel->deliver_binary(frame(kEndTag));
  channel->on_send = [&](const files::testing::SentMessage& m) {
    if (m.data == Bytes{kEndTag}) channel->end_events();
  };
  // Spawned directly, as `serve` would end the events at once; here they end when the host's end
  // frame goes out.
  boost::asio::co_spawn(io, route_viewer_channel(channel, gate()), boost::asio::detached);
  io.run();
  EXPECT_EQ(tunnel_log.count("Tunnel request to 127.0.0.1:" + std::to_string(port)), 1u);
  ASSERT_EQ(channel->sent.size(), 2u);
  EXPECT_EQ(channel->sent[0].data, frame(0, "banner"));
  EXPECT_EQ(service_got, "request");
  EXPECT_EQ(stats->active_connections.load(), 0u);
  // Counted from the host's side: "banner" goes out to the channel with 6 bytes, "request" comes
  // in from it with 7.
  EXPECT_EQ(stats->bytes_sent.load(), 6u);
  EXPECT_EQ(stats->bytes_received.load(), 7u);

  // Port 0 passes the label rule and fails at the connect.
  auto zero = std::make_shared<ScriptedChannel>("tcp:127.0.0.1:0");
  serve(zero, gate());
  EXPECT_EQ(tunnel_log.count("Tunnel connect to 127.0.0.1:0 failed: "), 1u);
  EXPECT_EQ(zero->closed, 1);
}

}  // namespace
}  // namespace tq::core::tunnel
