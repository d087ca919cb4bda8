// Junk aimed at a live connection's sockets: datagrams of every first-byte class and TCP peers
// that break the framing or send garbage and leave. Each is dropped, the log stays short, and
// the channels go on.
#include <gtest/gtest.h>

#include <algorithm>

#include "rtc/ice/candidate.hpp"
#include "rtc/stun/message.hpp"
#include "webrtc/peer_connection/tests/driver_pair_util.hpp"
#include "webrtc/peer_connection/tests/driver_test_util.hpp"
#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::optional<rtc::SocketAddress> candidate_address(const Recorder& r, rtc::Protocol protocol) {
  for (const auto& line : r.gathered()) {
    auto c = rtc::ice::parse_candidate(line);
    if (c && c->protocol == protocol && c->port != 9)
      if (auto a = c->socket_address()) return a;
  }
  return std::nullopt;
}

// One datagram per first-byte class of the demultiplexing rules, at a few sizes: STUN, the
// unassigned 4 to 15, ZRTP, DTLS, TURN channels, the unassigned 80 to 127, RTP and RTCP, and
// what lies above.
std::vector<Bytes> junk_datagrams() {
  std::vector<Bytes> out;
  const uint8_t firsts[] = {0x00, 0x01, 0x03, 0x05, 0x0f, 0x11, 0x14, 0x16, 0x17, 0x3f,
                            0x40, 0x4f, 0x50, 0x7f, 0x80, 0x81, 0xbf, 0xc0, 0xff};
  for (uint8_t first : firsts)
    for (size_t size : {1, 3, 12, 20, 100, 1200}) {
      Bytes b(size, static_cast<uint8_t>(first ^ 0x5a));
      b[0] = first;
      if (size > 1 && first >= 0x80) b[1] = 0xc8;  // an RTCP sender report's type
      out.push_back(std::move(b));
    }
  // Well-formed STUN: a request whose integrity is wrong and an answer nobody asked for.
  rtc::stun::Message request(rtc::stun::Method::kBinding, rtc::stun::Class::kRequest,
                             rtc::stun::new_transaction_id());
  request.add_string(rtc::stun::attr::kUsername, "nobody:none");
  out.push_back(request.encode(rtc::stun::short_term_key("not-the-password-at-all")));
  rtc::stun::Message answer(rtc::stun::Method::kBinding, rtc::stun::Class::kSuccess,
                            rtc::stun::new_transaction_id());
  out.push_back(answer.encode());
  return out;
}

Bytes ice_tcp_prefix(size_t length) {
  return {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// What each junk TCP peer writes before it closes.
std::vector<Bytes> junk_streams() {
  std::vector<Bytes> out;
  Bytes truncated = ice_tcp_prefix(256);  // promises 256 bytes, brings 10
  truncated.resize(12, 0x17);
  out.push_back(truncated);
  Bytes largest = ice_tcp_prefix(0xFFFF);  // the largest frame there is, of DTLS-looking junk
  largest.resize(2 + 0xFFFF, 0x17);
  out.push_back(largest);
  Bytes framed;  // well framed, every class inside
  for (const auto& d : junk_datagrams()) {
    auto p = ice_tcp_prefix(d.size());
    framed.insert(framed.end(), p.begin(), p.end());
    framed.insert(framed.end(), d.begin(), d.end());
  }
  out.push_back(framed);
  out.push_back(Bytes(5000, 0xee));  // no framing at all
  out.push_back({});                 // connects and leaves at once
  return out;
}

struct Outcome {
  bool addresses = false;
  size_t datagrams = 0;
  size_t streams_written = 0;
  bool both_ways = false;
};

Task<bool> round_trip(Pair& p, uint8_t tag) {
  Bytes there{tag, 1}, back{tag, 2};
  (void)co_await p.dca->send(there);
  auto at_b = co_await next_of(p.dcb, DataChannelEvent::Kind::Message);
  (void)co_await p.dcb->send(back);
  auto at_a = co_await next_of(p.dca, DataChannelEvent::Kind::Message);
  co_return at_b && at_b->message.data == there&& at_a && at_a->message.data == back;
}

Task<Outcome> attack(std::shared_ptr<Runtime> rt, LiveLog* transport_log, size_t streams) {
  Outcome out;
  PairOptions options;
  options.tcp = true;
  std::vector<std::string> labels{"control"};
  auto p = co_await connect(rt, labels, options);
  auto udp = candidate_address(*p.ha, rtc::Protocol::kUdp);
  auto tcp = candidate_address(*p.ha, rtc::Protocol::kTcp);
  out.addresses = udp && tcp;
  if (!out.addresses) co_return out;

  auto sender = co_await testing::bind_udp(rt, testing::loopback_fd(false));
  const auto datagrams = junk_datagrams();
  for (int round = 0; round < 40; ++round)
    for (const auto& d : datagrams)
      if (co_await sender->send_to(d, to_asio(*udp))) ++out.datagrams;

  for (const auto& bytes : junk_streams()) {
    auto s = co_await rt->connect_tcp(to_asio(*tcp));
    if (!s) continue;
    if (!bytes.empty() && !co_await (*s)->write_all(bytes)) continue;
    ++out.streams_written;
  }  // each stream closes as it goes out of scope
  // Every junk stream reaches its end in the driver before the channels are tried again.
  for (int i = 0; i < 100000 && count_of(transport_log->text(), "TCP connection EOF") < streams;
       ++i)
    co_await rt->yield_now();

  out.both_ways = co_await round_trip(p, 7);
  (void)co_await p.a->close();
  (void)co_await p.b->close();
  co_return out;
}

TEST(DriverBadInput, JunkDatagramsAndStreamsAreDroppedAndTheConnectionGoesOn) {
  Loop loop;
  auto rt = std::make_shared<AsioRuntime>();
  LiveLog driver_log("webrtc::peer_connection::driver");
  LiveLog transport_log("webrtc::peer_connection::transport::tcp_transport");
  const size_t streams = junk_streams().size();
  auto out = loop.run(attack(rt, &transport_log, streams), 2);
  ASSERT_TRUE(out.addresses) << "no UDP or TCP host candidate";
  EXPECT_GT(out.datagrams, 1000u);
  EXPECT_EQ(out.streams_written, streams);
  EXPECT_TRUE(out.both_ways);
  // The pair's own streams end too when it closes.
  EXPECT_GE(count_of(transport_log.text(), "TCP connection EOF"), streams);

  // Junk of no known protocol is logged, but only the first few and then every 1024th.
  auto text = driver_log.text();
  size_t udp_lines = count_of(text, "error handle_read error: ");
  EXPECT_GE(udp_lines, 1u);
  EXPECT_LE(udp_lines, 16 + out.datagrams / 1024);
  size_t tcp_lines = count_of(text, "handle_read error on TCP");
  EXPECT_GE(tcp_lines, 1u);
  EXPECT_LE(tcp_lines, 16 + out.datagrams / 1024);
}

Task<bool> over_tcp_only(std::shared_ptr<Runtime> rt) {
  PairOptions options;
  options.tcp = true;
  options.udp = false;
  std::vector<std::string> labels{"control"};
  auto p = co_await connect(rt, labels, options);
  bool ok = co_await round_trip(p, 9);
  (void)co_await p.a->close();
  (void)co_await p.b->close();
  co_return ok;
}

// Only TCP listeners: the answerer's active connect to the offerer's passive candidate carries
// the whole connection, and the stream is made known to the agent before its first read.
TEST(DriverIceTcp, OursToOursConnectsThroughOurActiveConnect) {
  Loop loop;
  auto rt = std::make_shared<AsioRuntime>();
  LiveLog driver_log("webrtc::peer_connection::driver");
  EXPECT_TRUE(loop.run(over_tcp_only(rt), 2));
  EXPECT_TRUE(driver_log.has("TCP stream connection established"));
  EXPECT_FALSE(driver_log.has(" udp "));  // no UDP candidate was ever offered
}

}  // namespace
}  // namespace webrtc
