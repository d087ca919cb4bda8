/*
 * Checks how outgoing packets are grouped into runs and how those runs leave a real socket. The
 * PlanRuns table hands plan_runs a packet list and a segment limit and compares the plan, with no
 * socket involved. The FlushOnTheWire tests push lists through flush_core_packets from one
 * loopback socket to another. The number and stride of the receives then tell whether a run left
 * as one segmented send or datagram by datagram.
 */
#include "webrtc/peer_connection/driver_flush.hpp"

#include <gtest/gtest.h>

#include "webrtc/peer_connection/tests/driver_test_util.hpp"

namespace webrtc {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in webrtc itself; inside
// the anonymous namespace below it would not be found and failures would not print runs this way.
void PrintTo(const PlannedRun& r, std::ostream* os) {
  *os << "{" << int(r.kind) << " at " << r.begin << " x" << r.count << " s" << r.segment_size
      << "}";
}

namespace {

using testing::Loop;
using testing::udp_packet;
using Kind = PlannedRun::Kind;

const auto kLocal = *rtc::SocketAddress::parse("10.0.0.1:5000");
const auto kLocal2 = *rtc::SocketAddress::parse("10.0.0.1:5001");
const auto kPeer = *rtc::SocketAddress::parse("10.0.0.2:6000");
const auto kPeer2 = *rtc::SocketAddress::parse("10.0.0.3:6000");
const auto kPeer6 = *rtc::SocketAddress::parse("[fd00::2]:6000");
const auto kRelay = *rtc::SocketAddress::parse("10.0.0.9:7000");

struct Packets {
  std::vector<rtc::TaggedPacket> list;
  // Returns the object so that calls chain into one mixed list: add(18, 1200).add(1, 600) fills
  // indexes 0 to 17 and then 18, the positions that `begin` in the expected runs refers to.
  Packets& add(size_t n, size_t size, rtc::SocketAddress peer = kPeer,
               rtc::SocketAddress local = kLocal, std::optional<rtc::Ecn> ecn = std::nullopt) {
    for (size_t i = 0; i < n; ++i) list.push_back(udp_packet(local, peer, size, 0, ecn));
    return *this;
  }
};

struct RunCase {
  const char* name;
  Packets packets;
  // The most datagrams one segmented send may take; 1 means no segmenting.
  size_t segments;
  std::vector<PlannedRun> expected;
};

class PlanRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(PlanRuns, CutsTheCorePacketsIntoRuns) {
  const auto& c = GetParam();
  auto runs = plan_runs(c.packets.list, [&](const rtc::TaggedPacket& p) -> std::optional<size_t> {
    // No limit at all for a local address makes the packet a Routed run of one, which also splits
    // its neighbours.
    if (p.transport.local == kRelay) return std::nullopt;
    return c.segments;
  });
  EXPECT_EQ(runs, c.expected);
}

// With a limit of 64, 15 alike datagrams stay Single and 16 become Segmented; a limit of 4 lowers
// that bar to 4. A shorter datagram still joins as the last of its run, so 18 + 1 gives 19. The
// IPv4 cap of 65,507 bytes cuts 60 × 1,200 after 54 (64,800; 55 would be 66,000), and the 6 left
// over are too few to segment. Segment size 0 goes with packets planned alone: relayed, empty, or
// under a limit of 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanRuns,
    ::testing::Values(
        RunCase{"TwentyEqualIsOneSegmentedSend",
                Packets{}.add(20, 1200),
                64,
                {{Kind::Segmented, 0, 20, 1200}}},
        RunCase{"TenAreSentOneByOne", Packets{}.add(10, 1200), 64, {{Kind::Single, 0, 10, 1200}}},
        RunCase{"AShorterOneEndsTheRun",
                Packets{}.add(18, 1200).add(1, 600).add(16, 1200),
                64,
                {{Kind::Segmented, 0, 19, 1200}, {Kind::Segmented, 19, 16, 1200}}},
        RunCase{"SixtyStopAtTheByteCap",
                Packets{}.add(60, 1200),
                64,
                {{Kind::Segmented, 0, 54, 1200}, {Kind::Single, 54, 6, 1200}}},
        // 16 × 4,095 bytes fit one IPv6 send but not one IPv4 send (65,507 bytes of payload).
        RunCase{"ByteCapOfIPv4",
                Packets{}.add(16, 4095),
                64,
                {{Kind::Single, 0, 15, 4095}, {Kind::Single, 15, 1, 4095}}},
        RunCase{
            "ByteCapOfIPv6", Packets{}.add(16, 4095, kPeer6), 64, {{Kind::Segmented, 0, 16, 4095}}},
        RunCase{"ALongerDatagramStartsANewRun",
                Packets{}.add(16, 1000).add(16, 1200),
                64,
                {{Kind::Segmented, 0, 16, 1000}, {Kind::Segmented, 16, 16, 1200}}},
        RunCase{"AnotherPeerStartsANewRun",
                Packets{}.add(16, 1200).add(16, 1200, kPeer2),
                64,
                {{Kind::Segmented, 0, 16, 1200}, {Kind::Segmented, 16, 16, 1200}}},
        RunCase{"AnotherLocalStartsANewRun",
                Packets{}.add(16, 1200).add(16, 1200, kPeer, kLocal2),
                64,
                {{Kind::Segmented, 0, 16, 1200}, {Kind::Segmented, 16, 16, 1200}}},
        RunCase{"AnotherEcnStartsANewRun",
                Packets{}.add(16, 1200).add(16, 1200, kPeer, kLocal, rtc::Ecn::kEct0),
                64,
                {{Kind::Segmented, 0, 16, 1200}, {Kind::Segmented, 16, 16, 1200}}},
        RunCase{"ARelayPacketIsRoutedOnItsOwn",
                Packets{}.add(8, 1200).add(1, 1200, kPeer, kRelay).add(8, 1200),
                64,
                {{Kind::Single, 0, 8, 1200}, {Kind::Routed, 8, 1, 0}, {Kind::Single, 9, 8, 1200}}},
        RunCase{"OneSegmentSendsEachAlone",
                Packets{}.add(3, 1200),
                1,
                {{Kind::Single, 0, 1, 0}, {Kind::Single, 1, 1, 0}, {Kind::Single, 2, 1, 0}}},
        RunCase{"AFewSegmentsMakeARun",
                Packets{}.add(5, 1200),
                4,
                {{Kind::Segmented, 0, 4, 1200}, {Kind::Single, 4, 1, 1200}}},
        RunCase{"AnEmptyPayloadGoesAlone",
                Packets{}.add(1, 0).add(1, 0),
                64,
                {{Kind::Single, 0, 1, 0}, {Kind::Single, 1, 1, 0}}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- on the wire

struct Record {
  // One receive may hold several coalesced datagrams: len 24,000 with stride 1,200 is 20 of them.
  size_t len, stride;
  std::optional<uint8_t> ecn;
};

// Completes only once `total` bytes are in, so the total must be the exact sum of what is sent; a
// larger one waits for datagrams that never come.
Task<std::vector<Record>> receive_bytes(std::shared_ptr<UdpSocket> sock, size_t total) {
  std::vector<Record> out;
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  while (got < total) {
    std::span<uint8_t> bufs[1] = {buf};
    RecvMeta meta[1];
    auto r = co_await sock->recv_many(bufs, meta);
    if (!r) throw std::runtime_error(r.error().display());
    out.push_back({meta[0].len, meta[0].stride, meta[0].ecn});
    got += meta[0].len;
  }
  co_return out;
}

class FlushOnTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    sender = loop.run(testing::bind_udp(runtime, testing::loopback_fd(false)));
    receiver = loop.run(testing::bind_udp(runtime, testing::loopback_fd(false)));
    local = testing::local_of(*sender);
    peer = testing::local_of(*receiver);
    // The flush looks a socket up by the packet's local address; without this entry the packets
    // would be dropped.
    t.udp_sockets[local] = sender;
  }
  std::vector<Record> flush_and_receive(Packets p, size_t total) {
    // The whole flush ends before the first receive, so the receiver's kernel buffer has to hold
    // everything meanwhile. Keep totals modest: UDP drops what does not fit, and the receive would
    // then wait forever.
    loop.run(flush_core_packets(&t, std::move(p.list)));
    return loop.run(receive_bytes(receiver, total));
  }

  // Comes before `runtime`, whose initializer reads loop.clock.
  Loop loop;
  std::shared_ptr<Runtime> runtime = std::make_shared<AsioRuntime>(loop.clock);
  std::shared_ptr<UdpSocket> sender, receiver;
  rtc::SocketAddress local, peer;
  DriverTransports t;
};

TEST_F(FlushOnTheWire, ALongRunLeavesAsOneSegmentedSendWithItsEcn) {
  auto records = flush_and_receive(Packets{}.add(20, 1200, peer, local, rtc::Ecn::kEct0), 24000);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].stride, 1200u);
  EXPECT_EQ(records[0].ecn, std::optional<uint8_t>(2));

  records = flush_and_receive(Packets{}.add(10, 1200, peer, local, rtc::Ecn::kEct0), 12000);
  ASSERT_EQ(records.size(), 10u);  // a short run goes datagram by datagram, without ECN
  EXPECT_EQ(records[0].ecn, std::optional<uint8_t>(0));
}

TEST_F(FlushOnTheWire, NoSendExceedsOneDatagramsPayload) {
  // 16 × 4,095 is 65,520 bytes: more than one IPv4 send may carry. Every byte still arrives.
  auto records = flush_and_receive(Packets{}.add(16, 4095, peer, local), 16 * 4095);
  EXPECT_EQ(records.size(), 16u);
  // No segmented send was tried and refused: the plan itself kept to the cap, as 15 datagrams and
  // then 1, both Single.
  EXPECT_TRUE(t.segmentation_off.empty());
}

TEST_F(FlushOnTheWire, PacketsWithoutATransportAreDroppedAndTheRestGoOut) {
  auto mdns = peer;
  mdns.set_port(kMdnsPort);
  auto unbound = *rtc::SocketAddress::parse("127.0.0.1:9");
  Packets p;
  // The two packets without a transport sit between the good ones, so the second eight arrive only
  // if a drop does not end the flush.
  p.add(8, 1000, peer, local).add(1, 1000, mdns, local).add(1, 1000, peer, unbound);
  p.add(8, 1000, peer, local);
  auto records = flush_and_receive(std::move(p), 16000);
  EXPECT_EQ(records.size(), 16u);
  // The gatherer's and relay manager's queues are flushed the same way; empty here.
  loop.run(flush_gatherer(&t));
  loop.run(send_transmit(&t));
}

// The kernel refuses a segmented send on a socket that sends without UDP checksums
// (SO_NO_CHECK) with EINVAL, while it takes the same datagrams one at a time: the run must
// still go out, datagram by datagram, and the socket stops segmenting.
TEST_F(FlushOnTheWire, ARefusedSegmentedSendGoesOutDatagramByDatagram) {
  int on = 1;
  ASSERT_EQ(::setsockopt(sender->native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  // Makes sure a segmented send is really attempted; with a limit of 1 the datagrams would go out
  // singly from the start and the refusal would never occur.
  ASSERT_GE(sender->max_gso_segments(), kMinSegmentedRun);
  auto records = flush_and_receive(Packets{}.add(20, 1200, peer, local), 24000);
  EXPECT_EQ(records.size(), 20u);
  EXPECT_TRUE(t.segmentation_off.count(local));
  EXPECT_EQ(t.segments_of(local), 1u);
  // With the limit now 1, the second flush plans each datagram alone and still delivers all 20.
  records = flush_and_receive(Packets{}.add(20, 1200, peer, local), 24000);
  EXPECT_EQ(records.size(), 20u);
}

}  // namespace
}  // namespace webrtc
