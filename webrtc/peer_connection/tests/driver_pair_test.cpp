// Our connections on loopback sockets, through the builder and the real driver.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "rtc/stun/message.hpp"
#include "tq-base/log.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/peer_connection_driver.hpp"
#include "webrtc/peer_connection/tests/driver_pair_util.hpp"
#include "webrtc/peer_connection/tests/driver_test_util.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using testing::Loop;
using namespace testing;

size_t open_descriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class DriverPair : public ::testing::Test {
 protected:
  Loop loop;
  std::shared_ptr<Runtime> rt = std::make_shared<AsioRuntime>();
};

struct Exchange {
  std::string b_label;
  bool open_first = false;
  size_t received = 0;
  bool in_order = true;
  std::vector<uint8_t> at_a;
  bool closed_seen = false;
  int a_remote_channels = 0;
  uint64_t relayer_closes = 0;
};

Task<Exchange> exchange(std::shared_ptr<Runtime> rt) {
  Exchange out;
  std::vector<std::string> labels{"control"};
  auto p = co_await connect(rt, labels);
  out.b_label = (co_await p.dcb->label()).value_or("");
  // B does not read while 600 messages arrive: its queue holds 256, the rest park in the
  // driver or wait in the core, and all come out in order once it reads.
  constexpr size_t kMessages = 600;
  for (size_t i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> m(1000, static_cast<uint8_t>(i));
    auto r = co_await p.dca->send(std::move(m));
    if (!r) throw std::runtime_error(r.error().message);
  }
  auto first = co_await p.dcb->poll_event();
  out.open_first = first && first->kind == DataChannelEvent::Kind::Open;
  for (size_t i = 0; i < kMessages; ++i) {
    std::optional<DataChannelEvent> m = co_await next_of(p.dcb, DataChannelEvent::Kind::Message);
    if (!m) break;
    const std::vector<uint8_t> data = std::move(m->message.data);
    out.in_order = out.in_order && data.size() == 1000 && data[0] == static_cast<uint8_t>(i);
    ++out.received;
  }
  std::vector<uint8_t> reply{4, 5, 6};
  (void)co_await p.dcb->send(reply);
  std::optional<DataChannelEvent> back = co_await next_of(p.dca, DataChannelEvent::Kind::Message);
  if (back) out.at_a = back->message.data;
  out.a_remote_channels = p.ha->remote_channels.load();

  uint64_t closes = TurnRelayer::close_count().load();
  (void)co_await p.a->close();
  out.relayer_closes = TurnRelayer::close_count().load() - closes;
  auto closed = co_await next_of(p.dcb, DataChannelEvent::Kind::Close);
  out.closed_seen = closed.has_value();
  (void)co_await p.b->close();
  co_return out;
}

TEST_F(DriverPair, TwoConnectionsCarryChannelsBothWaysInOrder) {
  auto out = loop.run(exchange(rt), 2);
  EXPECT_EQ(out.b_label, "control");
  EXPECT_TRUE(out.open_first);  // the handle came before its open event
  EXPECT_EQ(out.received, 600u);
  EXPECT_TRUE(out.in_order);
  EXPECT_EQ(out.at_a, (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(out.a_remote_channels, 0);  // our own channels are not announced to us
  EXPECT_EQ(out.relayer_closes, 1u);
  EXPECT_TRUE(out.closed_seen);  // our close reached the peer
}

Task<void> build_and_drop(std::shared_ptr<Runtime> rt, uint64_t* closes) {
  uint64_t before = TurnRelayer::close_count().load();
  std::vector<std::string> labels{"control"};
  auto p = co_await connect(rt, labels);
  auto b = p.b;
  p = Pair{};  // the last handles of A go: its driver closes on its own
  for (int i = 0; i < 1000 && TurnRelayer::close_count().load() == before; ++i)
    co_await rt->yield_now();
  *closes = TurnRelayer::close_count().load() - before;
  (void)co_await b->close();
}

TEST_F(DriverPair, DroppingTheLastHandleEndsTheDriverAndGivesBackItsDescriptors) {
  // The io_context makes its reactor's descriptors with the first socket: count after that.
  loop.run(testing::bind_udp(rt, testing::loopback_fd(false))).reset();
  size_t before = open_descriptors();
  uint64_t closes = 0;
  loop.run(build_and_drop(rt, &closes), 2);
  EXPECT_GE(closes, 1u);
  // Everything the drivers owned has gone once their tasks and cancelled sources have run to
  // their ends; each pass runs what became ready.
  for (int i = 0; i < 1000 && open_descriptors() != before; ++i) loop.settle();
  EXPECT_EQ(open_descriptors(), before);
}

// B's application never takes the channel its handler was given: the handler holds the
// channel, the channel the connection, and the connection its handler.
Task<std::weak_ptr<PeerConnectionInner>> close_with_a_channel_never_taken(
    std::shared_ptr<Runtime> rt) {
  Pair p = co_await build_pair(rt, {});
  auto dc = co_await p.a->create_data_channel("control", std::nullopt);
  if (!dc) fail_with("create_data_channel");
  p.ours.push_back(*dc);
  p = co_await negotiate(rt, std::move(p), 0);
  for (int i = 0; i < 10000 && p.hb->remote_channels.load() == 0; ++i) co_await rt->yield_now();
  if (p.hb->remote_channels.load() != 1) fail_with("B's handler got no channel");
  std::weak_ptr<PeerConnectionInner> b = p.b->inner();
  (void)co_await p.a->close();
  (void)co_await p.b->close();
  co_return b;
}

TEST_F(DriverPair, AClosedConnectionIsFreedThoughItsHandlerStillHoldsAChannel) {
  auto b = loop.run(close_with_a_channel_never_taken(rt), 2);
  for (int i = 0; i < 1000 && !b.expired(); ++i) loop.settle();
  EXPECT_TRUE(b.expired());
}

// A STUN server of the test's own on loopback, counting the Binding requests it gets.
Task<size_t> count_bindings(std::shared_ptr<UdpSocket> server, size_t expected) {
  size_t n = 0;
  std::vector<uint8_t> buf(2048);
  while (n < expected) {
    auto got = co_await server->recv(buf);
    if (!got) break;
    auto m = rtc::stun::Message::decode(std::span(buf).first(got->len));
    if (m && m->method() == rtc::stun::Method::kBinding) ++n;
  }
  co_return n;
}

struct Gathering {
  std::vector<std::string> first, second;
  size_t stun_requests = 0;
};

Task<Gathering> gather_twice(std::shared_ptr<Runtime> rt, std::shared_ptr<UdpSocket> stun,
                             uint16_t dead_port) {
  Gathering out;
  auto h = std::make_shared<Recorder>();
  auto pc = co_await build(rt, h, true);
  auto dc = co_await pc->create_data_channel("control", std::nullopt);
  auto offer = co_await pc->create_offer(std::nullopt);
  (void)co_await pc->set_local_description(*offer);
  out.first = co_await forward(h, nullptr);
  // Two configurations before the next gathering: only the last one is used.
  rtc::RTCIceServer dead{{fmt::format("stun:127.0.0.1:{}", dead_port)}, "", ""};
  rtc::RTCIceServer live{{fmt::format("stun:127.0.0.1:{}", stun->local_addr()->port())}, "", ""};
  DriverEvent one = driver_event::UpdateIceConfiguration{{dead}, rtc::RTCIceTransportPolicy::kAll};
  DriverEvent two = driver_event::UpdateIceConfiguration{{live}, rtc::RTCIceTransportPolicy::kAll};
  (void)co_await pc->inner()->driver_events.send(std::move(one));
  (void)co_await pc->inner()->driver_events.send(std::move(two));
  (void)co_await pc->restart_ice();  // with the rebind flag on: new sockets first
  auto offer2 = co_await pc->create_offer(std::nullopt);
  (void)co_await pc->set_local_description(*offer2);
  out.stun_requests = co_await count_bindings(stun, 1);
  // The host candidate comes at once; the server-reflexive one never does (nobody answers),
  // so the end marker does not come either: stop after the host candidate.
  auto c = co_await h->candidates.recv();
  if (c) out.second.push_back(c->candidate);
  (void)co_await pc->close();
  co_return out;
}

TEST_F(DriverPair, AnIceRestartWithTheFlagRebindsAndTheLastConfigurationIsGathered) {
  auto stun = loop.run(testing::bind_udp(rt, testing::loopback_fd(false)));
  auto out = loop.run(gather_twice(rt, stun, 9), 2);
  ASSERT_EQ(out.first.size(), 1u);
  ASSERT_EQ(out.second.size(), 1u);
  auto before = rtc::ice::parse_candidate(out.first[0]);
  auto after = rtc::ice::parse_candidate(out.second[0]);
  ASSERT_TRUE(before && after);
  EXPECT_NE(before->port, after->port);  // rebound before gathering
  EXPECT_EQ(out.stun_requests, 1u);
}

}  // namespace
}  // namespace webrtc
