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
#include "webrtc/peer_connection/tests/driver_test_util.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using testing::Loop;

// Forwards what the driver reports into queues the test reads.
class Recorder final : public PeerConnectionEventHandler {
 public:
  Recorder() {
    auto [cs, cq] = primitives::channel<rtc::ice::RTCIceCandidateInit>(1024);
    candidates_in = cs;
    candidates = cq;
    auto [ds, dq] = primitives::channel<std::shared_ptr<DataChannel>>(16);
    channels_in = ds;
    channels = dq;
  }
  Task<void> on_ice_candidate(rtc::RTCIceCandidate c) override {
    (void)candidates_in.try_send(c.to_json());
    co_return;
  }
  Task<void> on_data_channel(std::shared_ptr<DataChannel> channel) override {
    ++remote_channels;
    (void)channels_in.try_send(std::move(channel));
    co_return;
  }

  primitives::Sender<rtc::ice::RTCIceCandidateInit> candidates_in;
  primitives::BoundedQueue<rtc::ice::RTCIceCandidateInit> candidates;
  primitives::Sender<std::shared_ptr<DataChannel>> channels_in;
  primitives::BoundedQueue<std::shared_ptr<DataChannel>> channels;
  std::atomic<int> remote_channels{0};
};

void fail_with(const char* what) { throw std::runtime_error(what); }

Task<std::shared_ptr<PeerConnection>> build(std::shared_ptr<Runtime> rt,
                                            std::shared_ptr<Recorder> handler, bool rebind) {
  PeerConnectionBuilder b;
  b.with_runtime(rt).with_event_handler(handler).with_udp_addrs({"127.0.0.1:0"});
  b.with_driver_settings(DriverSettings{rebind, {}});
  auto pc = co_await b.build();
  if (!pc) throw std::runtime_error(pc.error().message);
  co_return *pc;
}

// The local candidates up to the end marker; each one is also handed to `to`.
Task<std::vector<std::string>> forward(std::shared_ptr<Recorder> from,
                                       std::shared_ptr<PeerConnection> to) {
  std::vector<std::string> seen;
  for (;;) {
    auto c = co_await from->candidates.recv();
    if (!c || c->candidate.empty()) co_return seen;
    seen.push_back(c->candidate);
    if (to) (void)co_await to->add_ice_candidate(*c);
  }
}

Task<void> forward_all(std::shared_ptr<Recorder> from, std::shared_ptr<PeerConnection> to) {
  (void)co_await forward(std::move(from), std::move(to));
}

Task<std::optional<DataChannelEvent>> next_of(std::shared_ptr<DataChannel> dc,
                                              DataChannelEvent::Kind kind) {
  for (;;) {
    auto e = co_await dc->poll_event();
    if (!e || e->kind == kind) co_return e;
  }
}

struct Pair {
  std::shared_ptr<Recorder> ha = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> hb = std::make_shared<Recorder>();
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> dca, dcb;
  std::vector<std::shared_ptr<DataChannel>> ours;
};

// A offers one channel per label; B answers; both trickle their candidates to the other.
Task<Pair> connect(std::shared_ptr<Runtime> rt, std::vector<std::string> labels) {
  Pair p;
  p.a = co_await build(rt, p.ha, false);
  p.b = co_await build(rt, p.hb, false);
  std::vector<std::shared_ptr<DataChannel>> ours;
  for (const auto& label : labels) {
    auto dc = co_await p.a->create_data_channel(label, std::nullopt);
    if (!dc) fail_with("create_data_channel");
    ours.push_back(*dc);
  }
  p.dca = ours.front();
  auto offer = co_await p.a->create_offer(std::nullopt);
  if (!offer) fail_with("create_offer");
  (void)co_await p.a->set_local_description(*offer);
  auto remote_offer = rtc::RTCSessionDescription::offer(offer->sdp);
  (void)co_await p.b->set_remote_description(remote_offer);
  auto answer = co_await p.b->create_answer(std::nullopt);
  if (!answer) fail_with("create_answer");
  (void)co_await p.b->set_local_description(*answer);
  auto remote_answer = rtc::RTCSessionDescription::answer(answer->sdp);
  (void)co_await p.a->set_remote_description(remote_answer);
  (void)co_await rt->spawn_ambient(forward_all(p.ha, p.b));
  (void)co_await rt->spawn_ambient(forward_all(p.hb, p.a));
  auto dcb = co_await p.hb->channels.recv();
  if (!dcb) fail_with("no remote channel");
  p.dcb = *dcb;
  for (auto& dc : ours) (void)co_await next_of(dc, DataChannelEvent::Kind::Open);
  p.ours = ours;
  co_return p;
}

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
