// Two of our connections on loopback sockets, through the builder and the real driver.
#include <gtest/gtest.h>

#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/peer_connection_driver.hpp"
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
    (void)channels_in.try_send(std::move(channel));
    co_return;
  }
  Task<void> on_connection_state_change(rtc::RTCPeerConnectionState state) override {
    last_state = state;
    co_return;
  }

  primitives::Sender<rtc::ice::RTCIceCandidateInit> candidates_in;
  primitives::BoundedQueue<rtc::ice::RTCIceCandidateInit> candidates;
  primitives::Sender<std::shared_ptr<DataChannel>> channels_in;
  primitives::BoundedQueue<std::shared_ptr<DataChannel>> channels;
  std::atomic<rtc::RTCPeerConnectionState> last_state{rtc::RTCPeerConnectionState::kNew};
};

Task<std::shared_ptr<PeerConnection>> build(std::shared_ptr<Runtime> rt,
                                            std::shared_ptr<Recorder> handler) {
  PeerConnectionBuilder b;
  b.with_runtime(rt).with_event_handler(handler).with_udp_addrs({"127.0.0.1:0"});
  auto pc = co_await b.build();
  if (!pc) throw std::runtime_error(pc.error().message);
  co_return *pc;
}

// Hands one side's candidates to the other until the end marker.
Task<void> forward(std::shared_ptr<Recorder> from, std::shared_ptr<PeerConnection> to) {
  for (;;) {
    auto c = co_await from->candidates.recv();
    if (!c || c->candidate.empty()) co_return;
    (void)co_await to->add_ice_candidate(*c);
  }
}

Task<std::optional<DataChannelEvent>> next_of(std::shared_ptr<DataChannel> dc,
                                              DataChannelEvent::Kind kind) {
  for (;;) {
    auto e = co_await dc->poll_event();
    if (!e || e->kind == kind) co_return e;
  }
}

struct Outcome {
  std::string b_label;
  std::vector<uint8_t> at_b, at_a;
  size_t received = 0;
  bool closed_seen = false;
};

Task<Outcome> exchange(std::shared_ptr<Runtime> rt) {
  Outcome out;
  auto ha = std::make_shared<Recorder>();
  auto hb = std::make_shared<Recorder>();
  auto a = co_await build(rt, ha);
  auto b = co_await build(rt, hb);
  auto dca = co_await a->create_data_channel("control", std::nullopt);
  if (!dca) throw std::runtime_error(dca.error().message);
  auto offer = co_await a->create_offer(std::nullopt);
  if (!offer) throw std::runtime_error(offer.error().message);
  (void)co_await a->set_local_description(*offer);
  (void)co_await b->set_remote_description(rtc::RTCSessionDescription::offer(offer->sdp));
  auto answer = co_await b->create_answer(std::nullopt);
  if (!answer) throw std::runtime_error(answer.error().message);
  (void)co_await b->set_local_description(*answer);
  (void)co_await a->set_remote_description(rtc::RTCSessionDescription::answer(answer->sdp));
  (void)co_await rt->spawn_ambient(forward(ha, b));
  (void)co_await rt->spawn_ambient(forward(hb, a));

  auto dcb = co_await hb->channels.recv();
  if (!dcb) throw std::runtime_error("no remote channel");
  out.b_label = (co_await (*dcb)->label()).value_or("");
  // The remote channel's handle came first; its open event is the first item of its queue.
  auto first = co_await (*dcb)->poll_event();
  if (!first || first->kind != DataChannelEvent::Kind::Open)
    throw std::runtime_error("open was not first");
  (void)co_await next_of(*dca, DataChannelEvent::Kind::Open);

  // Enough messages that the reader's queue fills and the driver parks what does not fit.
  constexpr size_t kMessages = 600;
  for (size_t i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> m(1000, static_cast<uint8_t>(i));
    auto r = co_await (*dca)->send(std::move(m));
    if (!r) throw std::runtime_error(r.error().message);
  }
  for (size_t i = 0; i < kMessages; ++i) {
    std::optional<DataChannelEvent> m = co_await next_of(*dcb, DataChannelEvent::Kind::Message);
    if (!m) break;
    const std::vector<uint8_t> data = std::move(m->message.data);
    if (data.size() != 1000 || data[0] != static_cast<uint8_t>(i))
      throw std::runtime_error("message out of order");
    ++out.received;
  }
  std::vector<uint8_t> reply{4, 5, 6};
  (void)co_await (*dcb)->send(reply);
  auto back = co_await next_of(*dca, DataChannelEvent::Kind::Message);
  if (back) out.at_a = back->message.data;

  (void)co_await a->close();
  auto closed = co_await next_of(*dcb, DataChannelEvent::Kind::Close);
  out.closed_seen = closed.has_value();
  (void)co_await b->close();
  co_return out;
}

TEST(DriverPair, TwoConnectionsOnLoopbackCarryAChannelBothWays) {
  Loop loop;
  auto rt = std::make_shared<AsioRuntime>();
  auto out = loop.run(exchange(rt), 2);
  EXPECT_EQ(out.b_label, "control");
  EXPECT_EQ(out.received, 600u);
  EXPECT_EQ(out.at_a, (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_TRUE(out.closed_seen);
}

}  // namespace
}  // namespace webrtc
