#include "webrtc/peer_connection/driver_inbound.hpp"

#include <gtest/gtest.h>

#include "webrtc/peer_connection/tests/driver_test_util.hpp"

namespace webrtc {
namespace {

using testing::Loop;
using namespace std::chrono_literals;

TEST(SplitBatch, CutsAtTheSegmentSize) {
  using Parts = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(split_batch(3000, 1200), (Parts{{0, 1200}, {1200, 1200}, {2400, 600}}));
  EXPECT_EQ(split_batch(0, 1200), Parts{});
  EXPECT_EQ(split_batch(2, 0), (Parts{{0, 1}, {1, 1}}));
  EXPECT_EQ(split_batch(1200, 1200), (Parts{{0, 1200}}));
}

// The core's side records what reached it and fails where told.
struct Core {
  std::vector<rtc::TaggedPacket> got;
  size_t fail_at = SIZE_MAX;
  static Task<rtc::Result<void>> take(Core* core, rtc::TaggedPacket p) {
    core->got.push_back(std::move(p));
    if (core->got.size() - 1 == core->fail_at) co_return rtc::fail("refused");
    co_return rtc::Result<void>{};
  }
  CoreInput input() {
    return [this](rtc::TaggedPacket p) { return take(this, std::move(p)); };
  }
};

class Inbound : public ::testing::Test {
 protected:
  Loop loop;
  std::shared_ptr<Runtime> runtime = std::make_shared<AsioRuntime>(loop.clock);
  DriverTransports t;
  Core core;
  const rtc::SocketAddress local = *rtc::SocketAddress::parse("127.0.0.1:5000");
  const rtc::SocketAddress peer = *rtc::SocketAddress::parse("127.0.0.1:6000");
};

TEST_F(Inbound, EveryDatagramOfABatchReachesTheCoreWithItsOwnTime) {
  std::vector<uint8_t> bytes(3000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 1200);
  core.fail_at = 1;  // the second datagram is refused; the third still goes in
  int ticks = 0;
  auto now = [&] { return loop.clock.now() + 1ms * ++ticks; };
  loop.run(handle_datagram_batch(&t, now, core.input(), {local, peer, bytes, 1200, false}));
  ASSERT_EQ(core.got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(core.got[i].payload.size(), i < 2 ? 1200u : 600u);
    EXPECT_EQ(core.got[i].payload[0], i);
    EXPECT_EQ(core.got[i].now, loop.clock.now() + 1ms * (i + 1));
    EXPECT_EQ(core.got[i].transport.local, local);
    EXPECT_EQ(core.got[i].transport.peer, peer);
    EXPECT_EQ(core.got[i].transport.protocol, rtc::Protocol::kUdp);
  }
}

TEST_F(Inbound, AnswersOfAStunServerGoToTheGathererAndNothingElseDoes) {
  t.gatherer = StunGatherer({local}, {rtc::RTCIceServer{{"stun:127.0.0.1:6000"}, "", ""}},
                            rtc::RTCIceTransportPolicy::kAll, runtime);
  ASSERT_TRUE(loop.run(t.gatherer.gather()));
  // Three bytes from the server are no STUN message: the gatherer's decode error.
  auto r = loop.run(handle_datagram(&t, core.input(), testing::udp_packet(local, peer, 3)));
  EXPECT_FALSE(r);
  EXPECT_TRUE(core.got.empty());
  auto other = peer;
  other.set_port(6001);
  EXPECT_TRUE(loop.run(handle_datagram(&t, core.input(), testing::udp_packet(local, other, 3))));
  EXPECT_EQ(core.got.size(), 1u);
}

TEST_F(Inbound, RoutingDropsPacketsWithoutATransport) {
  // No mDNS socket: UDP to 5353 is dropped whatever its local address; TCP never goes there.
  auto mdns = *rtc::SocketAddress::parse("224.0.0.251:5353");
  EXPECT_TRUE(loop.run(route_transmit(&t, testing::udp_packet(local, mdns, 10))));
  auto tcp = testing::udp_packet(local, mdns, 10);
  tcp.transport.protocol = rtc::Protocol::kTcp;
  // No stream: a write failure, which tells the relay manager of a TURN stream that is gone.
  auto no_stream = loop.run(route_transmit(&t, tcp));
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().display(), "no TCP stream for this pair");
  // No socket at all for the local address.
  EXPECT_TRUE(loop.run(route_transmit(&t, testing::udp_packet(local, peer, 10))));
  // A relay address no allocation owns is an error of the relay path.
  auto relayed = t.relayer.send_via_relay(testing::udp_packet(local, peer, 10));
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error().display(),
            "unknown relay local address 127.0.0.1:5000 for outbound packet");
}

TEST_F(Inbound, RoutingUsesTheMdnsSocketForPort5353) {
  auto sock = loop.run(testing::bind_udp(runtime, testing::loopback_fd(false)));
  auto receiver = loop.run(testing::bind_udp(runtime, testing::loopback_fd(false)));
  t.mdns_socket = sock;
  auto target = testing::local_of(*receiver);
  // Our receiver stands in for the group: only its port matters to the routing.
  auto group_port = target;
  group_port.set_port(kMdnsPort);
  auto sent = loop.run(route_transmit(&t, testing::udp_packet(local, group_port, 10)));
  // Nothing listens on 127.0.0.1:5353 here, but the send itself went out on the mDNS socket.
  EXPECT_TRUE(sent) << sent.error().display();
  // The IPv6 group has no socket beside an IPv4 mDNS socket: dropped, not a failed write.
  auto v6_group = *rtc::SocketAddress::parse("[ff02::fb]:5353");
  auto v6_local = *rtc::SocketAddress::parse("[::]:0");
  auto dropped = loop.run(route_transmit(&t, testing::udp_packet(v6_local, v6_group, 10)));
  EXPECT_TRUE(dropped) << dropped.error().display();
}

}  // namespace
}  // namespace webrtc
