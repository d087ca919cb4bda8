// The release task on a manual clock against a scripted server on real loopback sockets: the
// three outcomes over UDP, and a TURN stream taken over from the driver's table whose release
// leaves and is answered through the task.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/peer_connection/tests/driver_test_util.hpp"
#include "webrtc/peer_connection/transport/tests/turn_script.hpp"
#include "webrtc/peer_connection/transport/turn_lifecycle.hpp"
#include "webrtc/peer_connection/transport/turn_tcp.hpp"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScriptedServer;
constexpr const char* kRelayerLog = "webrtc::peer_connection::transport::turn_relayer";

Task<void> pause() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 2ms);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Runs the relay manager's gathering against the script in memory until its relay is granted.
void allocate(TurnRelayer& r, ScriptedServer& script, Instant now) {
  for (int round = 0; round < 6; ++round) {
    while (auto p = r.next_transmit()) {
      if (auto bytes = script.answer(*p)) {
        rtc::TaggedPacket in;
        in.now = now;
        in.transport = {p->transport.local, p->transport.peer, p->transport.protocol, {}};
        in.payload = *bytes;
        (void)r.handle_inbound(in);
      }
    }
    while (r.handle_event()) {
    }
  }
}

struct ReleaseTask : ::testing::Test {
  testing::Loop loop;
  std::shared_ptr<Runtime> runtime = std::make_shared<AsioRuntime>(loop.clock);
  ScriptedServer script;
  Duration waited{};

  TurnRelayer make(rtc::SocketAddress local, const std::string& url) {
    return TurnRelayer({local}, {{{url}, "user", "secret"}}, rtc::RTCIceTransportPolicy::kRelay,
                       std::nullopt, runtime);
  }
  // Waits for every release task to end, moving the clock 100 ms at a time.
  Task<void> until_no_task() {
    const Instant start = runtime->now();
    for (int i = 0; i < 3000 && running_release_tasks() > 0; ++i) {
      co_await pause();
      if (i % 5 == 4) loop.clock.advance(100ms);
    }
    waited = runtime->now() - start;
  }
};

Task<void> over_udp(ReleaseTask* t, ScriptedServer::Mode mode) {
  auto ours = co_await testing::bind_udp(t->runtime, testing::loopback_fd(false));
  auto server = co_await testing::bind_udp(t->runtime, testing::loopback_fd(false));
  const auto local = testing::local_of(*ours);
  const auto server_addr = testing::local_of(*server);
  auto r = t->make(local, "turn:" + server_addr.to_string());
  (void)co_await r.start_allocations();
  allocate(r, t->script, t->runtime->now());
  if (r.allocations().empty() || !r.allocations().begin()->second.relayed_address) co_return;
  t->script.mode = mode;
  TcpTransportState streams;
  auto ex = co_await boost::asio::this_coro::executor;
  close_turn_relayer(std::move(r), streams, {{local, ours}}, t->runtime, ex);
  // The server's side: the Refresh with LIFETIME 0 arrives and is answered as scripted.
  std::vector<uint8_t> buf(2000);
  auto got = co_await server->recv(buf);
  if (got) {
    buf.resize(got->len);
    if (auto answer = t->script.answer(buf))
      (void)co_await server->send_to(*answer, *ours->local_addr());
  }
  co_await t->until_no_task();
}

TEST_F(ReleaseTask, EndsWithEachOutcomeOverUdp) {
  struct Case {
    ScriptedServer::Mode mode;
    const char* outcome;
    bool by_deadline;
  };
  const Case cases[] = {
      {ScriptedServer::Mode::Answer, "released (the server confirmed)", false},
      {ScriptedServer::Mode::Refuse,
       "release refused or unanswered; the allocation expires by its lifetime", false},
      {ScriptedServer::Mode::Silent,
       "release not confirmed in time; the allocation expires by its lifetime", true},
  };
  for (const auto& k : cases) {
    LogCapture log(kRelayerLog);
    script = {};
    loop.run(over_udp(this, k.mode));
    EXPECT_EQ(running_release_tasks(), 0u) << k.outcome;
    EXPECT_EQ(log.count(k.outcome), 1u) << k.outcome;
    EXPECT_EQ(log.count("release sent"), 1u);
    auto refresh = std::find_if(script.seen.begin(), script.seen.end(), [](const auto& m) {
      return m.method() == testing::Method::kRefresh;
    });
    ASSERT_NE(refresh, script.seen.end());
    EXPECT_EQ(*refresh->get_u32(testing::attr::kLifetime), 0u);
    // An answered release ends the task at once; an unanswered one at its 2 s deadline.
    if (k.by_deadline) {
      EXPECT_GE(waited, 2s);
      EXPECT_LT(waited, 3s);
    } else {
      EXPECT_LT(waited, 2s);
    }
  }
}

Task<void> over_a_stream(ReleaseTask* t, bool* eof) {
  auto listener = co_await t->runtime->bind_tcp_listener(testing::loopback_fd(false, SOCK_STREAM));
  auto accepted = (*listener)->accept();
  auto ours = *co_await t->runtime->connect_tcp(*(*listener)->local_addr());
  auto theirs = (co_await std::move(accepted))->stream;
  const FourTuple key{to_rtc(ours->local_addr()), to_rtc(ours->peer_addr())};
  auto r = t->make(key.local_addr, "turn:" + key.peer_addr.to_string() + "?transport=tcp");
  (void)co_await r.start_allocations();
  if (r.tcp_connects().empty()) co_return;
  if (!r.start_turn_client(r.tcp_connects().begin()->first, key)) co_return;
  allocate(r, t->script, t->runtime->now());
  if (!r.allocations().at(key).relayed_address) co_return;
  // The driver's table holds the stream and its writer; the release task takes both over.
  auto ex = co_await boost::asio::this_coro::executor;
  TcpTransportState streams({}, nullptr, nullptr);
  auto shared = std::make_shared<TurnStreamShared>(key);
  spawn_task(ex, turn_stream_writer(t->runtime, ours, shared, nullptr), "writer");
  streams.register_turn_stream(key, ours, shared, t->runtime);
  close_turn_relayer(std::move(r), streams, {}, t->runtime, ex);
  if (streams.stream_count() != 0) co_return;
  // The server reads the Refresh from the stream and answers on it.
  std::vector<uint8_t> buf(2000);
  auto n = co_await theirs->read(buf);
  if (!n || *n < 20) co_return;
  buf.resize(*n);
  if (auto answer = t->script.answer(buf)) (void)co_await theirs->write_all(*answer);
  co_await t->until_no_task();
  // The task's end closes the stream: its writer shuts the sending side down.
  std::vector<uint8_t> rest(64);
  auto end = co_await theirs->read(rest);
  *eof = end && *end == 0;
}

TEST_F(ReleaseTask, TakesTheTurnStreamsOverAndReleasesThroughThem) {
  LogCapture log(kRelayerLog);
  bool eof = false;
  loop.run(over_a_stream(this, &eof));
  EXPECT_EQ(log.count("released (the server confirmed)"), 1u) << log.text();
  EXPECT_EQ(running_release_tasks(), 0u);
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(eof);
}

TEST_F(ReleaseTask, NoAllocationNoTask) {
  TcpTransportState streams;
  close_turn_relayer(make(testing::addr("127.0.0.1:5000"), "turn:127.0.0.1:3478"), streams, {},
                     runtime, loop.io.get_executor());
  EXPECT_EQ(running_release_tasks(), 0u);
}

}  // namespace
}  // namespace webrtc
