// TURN streams on a manual clock: the queues' limits and drop reports, the writer over a real
// loopback connection (control first, a graceful close that writes what was queued, a burst
// written without a wait per message, a stalled reader), and the connect task's resolving,
// ordering and time limits.
#include "webrtc/peer_connection/transport/turn_tcp_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/peer_connection/tests/driver_test_util.hpp"
#include "webrtc/peer_connection/transport/tests/turn_script.hpp"
#include "webrtc/peer_connection/transport/turn_tcp.hpp"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using testing::LogCapture;
constexpr const char* kTcpLog = "webrtc::peer_connection::transport::turn_tcp";

const FourTuple kKey{*rtc::SocketAddress::parse("127.0.0.1:5001"),
                     *rtc::SocketAddress::parse("127.0.0.1:3478")};

Bytes channel_data(size_t size, uint8_t fill = 0) {
  Bytes b(size, fill);
  b[0] = 0x40;
  b[1] = 0x00;
  return b;
}
Bytes control(uint8_t tag, size_t size = 20) {
  Bytes b(size, tag);
  b[0] = 0x00;
  b[1] = 0x03;  // an Allocate request
  return b;
}

// Lets the writer's manual-clock waits, which look at the clock every millisecond, see a move.
Task<void> pause() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 2ms);
  co_await t.async_wait(boost::asio::use_awaitable);
}

TEST(TurnStreamQueues, RelayedDataOrControlByTheFirstBytes) {
  struct Case {
    Bytes packet;
    bool data;
  };
  const Case cases[] = {
      {{0x40, 0x00, 0, 0}, true},  // ChannelData 0x4000
      {{0x7F, 0xFF, 0, 0}, true},  // ChannelData 0x7FFF
      {{0x40}, true},              // one byte of ChannelData
      {{0x00, 0x16}, true},        // Send indication
      {{0x00, 0x17}, true},        // Data indication
      {{0x00, 0x03}, false},       // Allocate request
      {{0x01, 0x03}, false},       // Allocate success
      {{0x00, 0x08}, false},       // CreatePermission request
      {{0x80, 0x10}, false},       // neither STUN nor ChannelData
      {{}, false},                 // empty
      {{0x00}, false},             // one byte, not ChannelData
  };
  for (const auto& k : cases) EXPECT_EQ(is_relayed_data(k.packet), k.data) << k.packet.size();
}

TEST(TurnStreamQueues, DataIsCappedAt1MiBAndDropsAreReportedAtPowersOfTwo) {
  LogCapture log(kTcpLog);
  TurnStreamShared s(kKey);
  const Instant t0{};
  for (int i = 0; i < 16; ++i) ASSERT_EQ(*s.enqueue(channel_data(65536), t0), 65536u);
  EXPECT_EQ(s.queued_data_bytes, 1'048'576u);  // exactly the limit still fits
  for (int i = 0; i < 8; ++i) EXPECT_EQ(*s.enqueue(channel_data(4), t0), 4u);  // taken, dropped
  EXPECT_EQ(s.dropped_full, 8u);
  EXPECT_EQ(s.data_queue.size(), 16u);
  // Totals 1, 2, 4 and 8 are reported; 3, 5, 6 and 7 are not.
  EXPECT_EQ(log.count("relayed packets dropped so far"), 4u);
  EXPECT_NE(log.text().find("8 relayed packets dropped so far (8 for a full queue, 0 after "
                            "waiting over 200ms); 0 written"),
            std::string::npos);
  // Control messages pass whatever the data queue holds.
  EXPECT_TRUE(s.enqueue(control(1), t0));
  EXPECT_EQ(s.control_queue.size(), 1u);
}

TEST(TurnStreamQueues, DataOlderThan200msIsDroppedAtTheNextEnqueue) {
  TurnStreamShared s(kKey);
  const Instant t0 = Instant{} + 1h;
  ASSERT_TRUE(s.enqueue(channel_data(100), t0));
  ASSERT_TRUE(s.enqueue(channel_data(50), t0 + 200ms));  // the first waited exactly 200 ms
  EXPECT_EQ(s.data_queue.size(), 2u);
  ASSERT_TRUE(s.enqueue(channel_data(10), t0 + 200ms + 1ns));
  EXPECT_EQ(s.dropped_stale, 1u);
  EXPECT_EQ(s.data_queue.size(), 2u);
  EXPECT_EQ(s.queued_data_bytes, 60u);
  // A clock that went back counts as no wait.
  ASSERT_TRUE(s.enqueue(channel_data(10), t0));
  EXPECT_EQ(s.dropped_stale, 1u);
}

TEST(TurnStreamQueues, ControlKeepsTheNewest256AndAClosedStreamTakesNothing) {
  TurnStreamShared s(kKey);
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(s.enqueue(control(static_cast<uint8_t>(i)), {}));
  ASSERT_EQ(s.control_queue.size(), 256u);
  EXPECT_EQ(s.control_queue.front()[2], 1);  // the oldest went first
  s.close();
  for (const auto& p : {control(9), channel_data(8)}) {
    auto r = s.enqueue(p, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "TURN stream closed");
  }
}

TEST(TurnStreamQueues, WriteFramedQueuesByKindAndAReplacedStreamCloses) {
  testing::Loop loop;
  auto runtime = std::make_shared<AsioRuntime>(loop.clock);
  TcpTransportState table({}, nullptr, nullptr);
  auto first = std::make_shared<TurnStreamShared>(kKey);
  table.register_turn_stream(kKey, nullptr, first, runtime);
  rtc::TaggedPacket p;
  p.transport = {kKey.local_addr, kKey.peer_addr, rtc::Protocol::kTcp, std::nullopt};
  for (const auto& payload : {channel_data(8), control(1)}) {
    p.payload = payload;
    EXPECT_TRUE(loop.run(write_framed(&table, p)));
  }
  EXPECT_EQ(first->data_queue.size(), 1u);
  EXPECT_EQ(first->data_queue.front().queued_at, runtime->now());
  EXPECT_EQ(first->control_queue.size(), 1u);
  // A new stream under the same pair: the old one ends after what it holds.
  auto second = std::make_shared<TurnStreamShared>(kKey);
  table.register_turn_stream(kKey, nullptr, second, runtime);
  EXPECT_TRUE(first->closing);
  EXPECT_FALSE(second->closing);
  EXPECT_EQ(first->control_queue.size(), 1u);
}

// A connected loopback pair: `ours` is the writer's end, `theirs` the server's.
struct Pair {
  std::shared_ptr<TcpStream> ours, theirs;
};
Task<Pair> connect_pair(std::shared_ptr<Runtime> rt) {
  auto listener = co_await rt->bind_tcp_listener(testing::loopback_fd(false, SOCK_STREAM));
  auto accepted = (*listener)->accept();
  auto ours = co_await rt->connect_tcp(*(*listener)->local_addr());
  auto theirs = co_await std::move(accepted);
  co_return Pair{*ours, theirs->stream};
}

Task<Bytes> read_to_end(std::shared_ptr<TcpStream> s) {
  Bytes all, buf(65536);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

struct Writer : ::testing::Test {
  testing::Loop loop;
  std::shared_ptr<Runtime> runtime = std::make_shared<AsioRuntime>(loop.clock);
  std::shared_ptr<TurnStreamShared> shared = std::make_shared<TurnStreamShared>(kKey);
  std::vector<FourTuple> failed;
  std::function<Task<void>(FourTuple)> report() {
    return [this](FourTuple k) -> Task<void> {
      failed.push_back(k);
      co_return;
    };
  }
};

Task<Bytes> write_then_close(Writer* t) {
  auto pair = co_await connect_pair(t->runtime);
  auto now = t->runtime->now();
  (void)t->shared->enqueue(channel_data(8, 1), now);
  (void)t->shared->enqueue(channel_data(8, 2), now);
  (void)t->shared->enqueue(control(3), now);
  auto ex = co_await boost::asio::this_coro::executor;
  spawn_task(ex, turn_stream_writer(t->runtime, pair.ours, t->shared, t->report()), "writer");
  t->shared->close();  // what was queued before still goes out, then the sending side ends
  co_return co_await read_to_end(pair.theirs);
}

TEST_F(Writer, ControlGoesFirstAndAGracefulCloseWritesWhatWasQueued) {
  auto got = loop.run(write_then_close(this));
  Bytes want = control(3);
  for (uint8_t fill : {uint8_t{1}, uint8_t{2}}) {
    auto d = channel_data(8, fill);
    want.insert(want.end(), d.begin(), d.end());
  }
  EXPECT_EQ(got, want);
  auto stats = shared->stats();
  EXPECT_EQ(stats.data_written, 2u);
  EXPECT_EQ(stats.queued_data_bytes, 0u);
  EXPECT_TRUE(failed.empty());
}

// A burst queued at once, with another task on the writer's thread that gives the thread back
// at every turn, as a busy driver does: the turns that task gets before the burst is written.
Task<int> turns_to_write_a_burst(Writer* t) {
  auto pair = co_await connect_pair(t->runtime);
  constexpr uint64_t kBurst = 64;  // far less than the socket buffers hold
  for (uint64_t i = 0; i < kBurst; ++i)
    (void)t->shared->enqueue(channel_data(100, static_cast<uint8_t>(i)), t->runtime->now());
  auto ex = co_await boost::asio::this_coro::executor;
  spawn_task(ex, turn_stream_writer(t->runtime, pair.ours, t->shared, t->report()), "writer");
  int turns = 0;
  for (; t->shared->stats().data_written < kBurst && turns < 1000; ++turns)
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  t->shared->close();
  co_return turns;
}

TEST_F(Writer, WhatTheSocketTakesIsWrittenWithoutWaitingPerMessage) {
  const int turns = loop.run(turns_to_write_a_burst(this));
  // A wait for the socket before every message would take a turn of the thread per message.
  EXPECT_LT(turns, 8) << "the other task got " << turns << " turns while 64 messages were written";
  EXPECT_EQ(shared->stats().dropped_stale, 0u);
}

Task<void> stall(Writer* t, int* advanced) {
  auto pair = co_await connect_pair(t->runtime);
  int small = 4096;
  ::setsockopt(pair.theirs->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto ex = co_await boost::asio::this_coro::executor;
  spawn_task(ex, turn_stream_writer(t->runtime, pair.ours, t->shared, t->report()), "writer");
  // Far more than the socket buffers hold; control messages are never dropped as stale.
  for (int i = 0; i < 100; ++i)
    (void)t->shared->enqueue(control(static_cast<uint8_t>(i), 60000), t->runtime->now());
  for (*advanced = 0; t->failed.empty() && *advanced < 600; ++*advanced) {
    co_await pause();
    t->loop.clock.advance(1s);
  }
  for (int i = 0; i < 50 && t->failed.empty(); ++i) co_await pause();
  co_await pause();
}

TEST_F(Writer, AReaderThatTakesNothingFailsTheStreamAfter10s) {
  LogCapture log(kTcpLog);
  int advanced = 0;
  loop.run(stall(this, &advanced));
  ASSERT_EQ(failed, std::vector<FourTuple>{kKey});
  EXPECT_GE(advanced, 10);
  EXPECT_EQ(log.count("TURN stream 127.0.0.1:5001 -> 127.0.0.1:3478 failed: write stalled"), 1u);
  EXPECT_TRUE(shared->failed);
  EXPECT_TRUE(shared->control_queue.empty());
  EXPECT_FALSE(shared->enqueue(control(1), {}));
}

// Resolves and connects as scripted; everything else is the real runtime on the manual clock.
class ScriptedRuntime final : public Runtime {
 public:
  explicit ScriptedRuntime(tq::base::Clock& clock) : real(clock) {}
  AsioRuntime real;
  std::optional<std::vector<SocketAddr>> resolved;  // none: the resolver never answers
  bool connects_hang = false;
  std::vector<SocketAddr> tried;
  SocketAddr real_;

  Task<IoResult<std::vector<SocketAddr>>> resolve_host(std::string) override {
    if (!resolved) co_await sleep(24h);
    co_return *resolved;
  }
  Task<IoResult<std::shared_ptr<TcpStream>>> connect_tcp(SocketAddr to) override {
    tried.push_back(to);
    if (connects_hang) co_await sleep(24h);
    if (to.port() == 1) co_return co_await real.connect_tcp(real_);
    co_return io_fail(IoError{IoErrorKind::Other, {}, "refused by " + to.address().to_string()});
  }
  std::string debug() const override { return "ScriptedRuntime"; }
  Task<TaskHandle> spawn_ambient(Task<void> t) override { return real.spawn_ambient(std::move(t)); }
  Task<TaskHandle> spawn(size_t n, Task<void> t) override { return real.spawn(n, std::move(t)); }
  Task<IoResult<std::shared_ptr<UdpSocket>>> bind_udp(int fd) override { return real.bind_udp(fd); }
  Task<IoResult<std::shared_ptr<TcpListener>>> bind_tcp_listener(int fd) override {
    return real.bind_tcp_listener(fd);
  }
  Instant now() const override { return real.now(); }
  Task<void> sleep(Duration d) override { return real.sleep(d); }
  std::unique_ptr<Interval> interval(Duration p) override { return real.interval(p); }
  void block_on(Task<void> t) override { real.block_on(std::move(t)); }
  Task<void> yield_now() override { return real.yield_now(); }
  std::string_view name() const override { return "scripted"; }
};

SocketAddr sa(const char* ip, uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

Task<driver_event::TurnStreamConnected> connect(testing::Loop* loop,
                                                std::shared_ptr<ScriptedRuntime> rt,
                                                TurnTransport transport) {
  auto [tx, rx] = primitives::channel<DriverEvent>(4);
  auto listener = co_await rt->bind_tcp_listener(testing::loopback_fd(false, SOCK_STREAM));
  rt->real_ = *(*listener)->local_addr();
  auto ex = co_await boost::asio::this_coro::executor;
  spawn_task(ex, connect_turn_stream({"turn.test:3478", 7, transport}, rt, tx), "connect");
  for (int i = 0; i < 2000; ++i) {
    if (auto e = rx.try_recv()) co_return std::get<driver_event::TurnStreamConnected>(*e);
    co_await pause();
    if (i % 10 == 9) loop->clock.advance(1s);
  }
  co_return driver_event::TurnStreamConnected{{}, nullptr, 0, "no event"};
}

TEST(TurnConnect, AddressesAreTriedOnceEachIPv4FirstWithTheLastErrorReported) {
  testing::Loop loop;
  auto rt = std::make_shared<ScriptedRuntime>(loop.clock);
  rt->resolved = {sa("::1", 3478), sa("127.0.0.2", 3478), sa("::1", 3478), sa("127.0.0.2", 3478)};
  auto out = loop.run(connect(&loop, rt, TurnTransport::Tcp));
  EXPECT_EQ(out.id, 7u);
  EXPECT_FALSE(out.stream);
  EXPECT_EQ(out.error, "refused by ::1");
  EXPECT_EQ(rt->tried, (std::vector<SocketAddr>{sa("127.0.0.2", 3478), sa("::1", 3478)}));
}

TEST(TurnConnect, TimeLimitsAndRefusals) {
  struct Case {
    const char* name;
    std::optional<std::vector<SocketAddr>> resolved;
    bool hang;
    TurnTransport transport;
    std::string error;
    size_t tried;
  };
  const Case cases[] = {
      {"resolver hangs", std::nullopt, false, TurnTransport::Tcp,
       "resolving turn.test:3478 timed out", 0},
      {"no address", std::vector<SocketAddr>{}, false, TurnTransport::Tcp,
       "turn.test:3478 resolved to no address", 0},
      {"three unreachable",
       std::vector<SocketAddr>{sa("127.0.0.2", 9), sa("127.0.0.3", 9), sa("127.0.0.4", 9)}, true,
       TurnTransport::Tcp, "TURN connect to 127.0.0.4:9 timed out", 3},
      {"tls", std::vector<SocketAddr>{sa("127.0.0.1", 1)}, false, TurnTransport::Tls,
       "TURN over TLS to turn.test:3478 is not supported yet", 1},
  };
  for (const auto& k : cases) {
    testing::Loop loop;
    auto rt = std::make_shared<ScriptedRuntime>(loop.clock);
    rt->resolved = k.resolved;
    rt->connects_hang = k.hang;
    const Instant start = rt->now();
    auto out = loop.run(connect(&loop, rt, k.transport));
    EXPECT_FALSE(out.stream) << k.name;
    EXPECT_EQ(out.error, k.error) << k.name;
    EXPECT_EQ(rt->tried.size(), k.tried) << k.name;
    // Each hanging step ends at its own 5 s limit, not earlier.
    if (k.hang) {
      EXPECT_GE(rt->now() - start, 15s) << k.name;
    }
    if (!k.resolved) {
      EXPECT_GE(rt->now() - start, 5s) << k.name;
    }
  }
}

TEST(TurnConnect, AStreamIsReportedWithItsAddresses) {
  testing::Loop loop;
  auto rt = std::make_shared<ScriptedRuntime>(loop.clock);
  rt->resolved = {sa("127.0.0.1", 1)};
  auto out = loop.run(connect(&loop, rt, TurnTransport::Tcp));
  ASSERT_TRUE(out.stream) << out.error;
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.four_tuple.peer_addr, to_rtc(rt->real_));
}

}  // namespace
}  // namespace webrtc
