/*
 * Runs the UDP and TCP sockets against the kernel over loopback. Most tests make a bound
 * descriptor, hand it to the runtime, which takes it over, and then drive sends and receives to
 * completion on the test's own thread. Socket options are read back from the descriptor itself, so
 * they show what the kernel holds and not what the wrapper reports. The write loop is also run
 * against a scripted writer, since a real socket gives no zero-byte write on demand.
 */
#include "webrtc/runtime/sockets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "webrtc/runtime/tests/loop.hpp"

namespace webrtc {
namespace {

using testing::Loop;
namespace asio = boost::asio;

// Binds to loopback with port 0, so the kernel picks a free port and tests do not collide. The
// caller owns the descriptor until it hands it on or closes it.
int bound_socket(int family, int type) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (family == AF_INET6) {
    // Keeps the socket to IPv6 alone, whatever the system default is, so the per-family option
    // checks do not meet a dual-stack socket.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The port is kept in network byte order, and its place depends on the family the kernel filled
  // in.
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

int get_int(int fd, int level, int name) {
  // If getsockopt fails, -1 stays and the comparison fails, where a 0 could pass for a real
  // setting.
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

// Turns an error into an exception; the loop stores it in the future and get() throws it again,
// which fails the test with the message.
Task<std::shared_ptr<UdpSocket>> bind_udp(std::shared_ptr<Runtime> rt, int fd) {
  auto r = co_await rt->bind_udp(fd);
  if (!r) throw std::runtime_error(r.error().display());
  co_return *r;
}

// The parameter is the address family, so each test runs once for IPv4 and once for IPv6.
class UdpOffload : public ::testing::TestWithParam<int> {
 protected:
  asio::ip::address loopback() const {
    return GetParam() == AF_INET ? asio::ip::address(asio::ip::address_v4::loopback())
                                 : asio::ip::address(asio::ip::address_v6::loopback());
  }
  // As a member it outlives the sockets, which are locals of the test body and must go before the
  // io_context they are registered with.
  Loop loop;
  std::shared_ptr<Runtime> runtime = std::make_shared<AsioRuntime>();
};

// 20 segments of 1200 bytes make 24,000, which fits in one UDP send and stays below the 64
// segments one receive may coalesce.
constexpr size_t kSegment = 1200, kSegments = 20;

std::vector<uint8_t> run_of_segments() {
  std::vector<uint8_t> bytes(kSegment * kSegments);
  // Each byte holds the index of its segment: byte 1199 is 0, byte 1200 is 1 and the last is 19.
  // The first byte of a datagram thus tells which one it is.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / kSegment);
  return bytes;
}

TEST_P(UdpOffload, OptionsAndTheSegmentationProbe) {
  auto sock = loop.run(bind_udp(runtime, bound_socket(GetParam(), SOCK_DGRAM)));
  EXPECT_EQ(sock->max_gso_segments(), kMaxGsoSegments);
  EXPECT_EQ(sock->gro_segments(), kGroSegments);
  int fd = sock->native_handle();
  if (GetParam() == AF_INET) {
    EXPECT_EQ(get_int(fd, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
    EXPECT_EQ(get_int(fd, IPPROTO_IP, IP_PKTINFO), 1);
    EXPECT_EQ(get_int(fd, IPPROTO_IP, IP_RECVTOS), 1);
  } else {
    EXPECT_EQ(get_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_DO);
    EXPECT_EQ(get_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
    EXPECT_EQ(get_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS), 1);
  }
  EXPECT_EQ(get_int(fd, IPPROTO_UDP, 103 /* UDP_SEGMENT */), 0);  // the probe put it back
  EXPECT_EQ(sock->local_addr()->port(), port_of(fd));
  EXPECT_NE(sock->debug().find("max_gso_segments: 512, gro_segments: 64"), std::string::npos);

  // Nothing queued: the non-waiting receive says so at once.
  std::vector<uint8_t> buf(2048);
  std::span<uint8_t> bufs[1] = {buf};
  RecvMeta meta[1];
  auto none = sock->try_recv_many(bufs, meta);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoErrorKind::WouldBlock);
}

TEST_P(UdpOffload, ASegmentedSendArrivesAsDatagramsOrAsOneCoalescedRecord) {
  auto sender = loop.run(bind_udp(runtime, bound_socket(GetParam(), SOCK_DGRAM)));
  auto gro = loop.run(bind_udp(runtime, bound_socket(GetParam(), SOCK_DGRAM)));
  // A raw socket that never asked for coalescing, so the kernel must split the run back into
  // datagrams for it.
  int plain = bound_socket(GetParam(), SOCK_DGRAM);
  timeval limit{10, 0};  // only a guard against a hang: every read below has data coming
  ::setsockopt(plain, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto bytes = run_of_segments();

  Transmit t;
  t.ecn = 0x2;  // ECT(0)
  t.contents = bytes;
  t.segment_size = kSegment;
  t.destination = SocketAddr(loopback(), port_of(plain));
  auto sent = loop.run(sender->send(t));
  ASSERT_TRUE(sent) << sent.error().display();
  for (size_t i = 0; i < kSegments; ++i) {
    // Larger than a segment, so a datagram that was not split would show up as a length other than
    // 1200.
    uint8_t buf[2048];
    ssize_t n = ::recv(plain, buf, sizeof buf, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(kSegment)) << "datagram " << i;
    EXPECT_EQ(buf[0], i);
  }
  ::close(plain);

  t.destination = SocketAddr(loopback(), gro->local_addr()->port());
  ASSERT_TRUE(loop.run(sender->send(t)));
  // Room for the most one receive may coalesce, 64 times 1200 bytes, so nothing is cut off.
  std::vector<uint8_t> buf(kSegment * kGroSegments);
  auto got = loop.run(gro->recv(buf));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->len, bytes.size());
  // With the length of 24,000 this tells a reader to cut the record into 20 datagrams.
  EXPECT_EQ(got->stride, kSegment);
  EXPECT_EQ(got->ecn, std::optional<uint8_t>(0x2));
  EXPECT_EQ(got->dst_ip, std::optional(loopback()));
  EXPECT_EQ(got->addr, SocketAddr(loopback(), sender->local_addr()->port()));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf.begin()));

  // One datagram without marks or segmentation, and the ECN-CE mark.
  std::vector<uint8_t> one{1, 2, 3};
  ASSERT_TRUE(loop.run(sender->send_to(one, SocketAddr(loopback(), gro->local_addr()->port()))));
  got = loop.run(gro->recv(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->len, 3u);
  // For a single datagram the stride equals the length, so the same cutting gives one piece.
  EXPECT_EQ(got->stride, 3u);
  // An unmarked datagram reports 0, not an empty value.
  EXPECT_EQ(got->ecn, std::optional<uint8_t>(0));
  t.contents = std::span<const uint8_t>(one);
  // Only the contents, the mark and this change; the destination is still the coalescing socket.
  t.segment_size.reset();
  t.ecn = 0x3;
  ASSERT_TRUE(loop.run(sender->send(t)));
  got = loop.run(gro->recv(buf));
  EXPECT_EQ(got->ecn, std::optional<uint8_t>(0x3));
}

INSTANTIATE_TEST_SUITE_P(Families, UdpOffload, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& p) { return p.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(UdpSocket, ADualStackSocketTakesBothFamiliesOfOptions) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>();
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Off, so that the IPv6 socket takes IPv4 traffic as well.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // All zero but the family: the wildcard address and a port chosen by the kernel. Bound to ::1 it
  // could not be reached over IPv4.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto sock = loop.run(bind_udp(runtime, fd));
  EXPECT_EQ(get_int(fd, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
  EXPECT_EQ(get_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_DO);

  // An IPv4 peer talks to it; addresses come back as IPv4.
  auto v4 = loop.run(bind_udp(runtime, bound_socket(AF_INET, SOCK_DGRAM)));
  auto lo4 = asio::ip::address(asio::ip::address_v4::loopback());
  std::vector<uint8_t> one{9};
  ASSERT_TRUE(loop.run(v4->send_to(one, SocketAddr(lo4, sock->local_addr()->port()))));
  std::vector<uint8_t> buf(64);
  auto got = loop.run(sock->recv(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->addr, SocketAddr(lo4, v4->local_addr()->port()));
  EXPECT_EQ(got->dst_ip, std::optional(lo4));
  // The way back: the plain IPv4 address has to be mapped again before an IPv6 socket can send to
  // it.
  ASSERT_TRUE(loop.run(sock->send_to(one, got->addr)));
  EXPECT_TRUE(loop.run(v4->recv(buf)));
}

TEST(UdpSocket, ABindFailureClosesTheSocket) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>();
  // Neither IPv4 nor IPv6, so the runtime cannot make a UDP socket of it.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto r = loop.run(runtime->bind_udp(fd));
  EXPECT_FALSE(r);
  // Fails on a closed number. It is checked at once, before the test opens anything that could be
  // given the same number.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
}

// ---- TCP

struct Pair {
  std::shared_ptr<TcpStream> client;
  std::shared_ptr<TcpStream> server;
  // The peer address as accept() reported it, to compare with the client's own.
  SocketAddr remote;
};

Task<Pair> connected_pair(std::shared_ptr<Runtime> rt) {
  int fd = bound_socket(AF_INET, SOCK_STREAM);
  ::listen(fd, 4);
  auto listener = co_await rt->bind_tcp_listener(fd);
  if (!listener) throw std::runtime_error(listener.error().display());
  auto addr = (*listener)->local_addr();
  // The kernel completes the handshake into the backlog, so the connect can finish before anyone
  // accepts and one coroutine can do both in turn.
  auto client = co_await rt->connect_tcp(*addr);
  if (!client) throw std::runtime_error(client.error().display());
  auto accepted = co_await (*listener)->accept();
  if (!accepted) throw std::runtime_error(accepted.error().display());
  // The listener closes when this returns; the two connected streams do not depend on it.
  co_return Pair{*client, accepted->stream, accepted->remote};
}

// Returns only once the peer has shut down its writing side; until then it waits for more.
Task<std::vector<uint8_t>> read_to_end(std::shared_ptr<TcpStream> s) {
  std::vector<uint8_t> all, buf(65536);
  while (true) {
    auto n = co_await s->read(buf);
    if (!n) throw std::runtime_error(n.error().display());
    if (*n == 0) co_return all;  // end of stream
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

TEST(TcpStream, ConnectAcceptNoDelayAndAddresses) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>();
  auto pair = loop.run(connected_pair(runtime));
  EXPECT_EQ(pair.remote, pair.client->local_addr());
  EXPECT_EQ(pair.client->peer_addr(), pair.server->local_addr());
  EXPECT_EQ(get_int(pair.client->native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get_int(pair.server->native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  ASSERT_TRUE(pair.client->set_send_buffer());
  // Linux doubles the requested size for its own bookkeeping and reports the doubled value, so
  // equality would fail.
  EXPECT_GE(get_int(pair.client->native_handle(), SOL_SOCKET, SO_SNDBUF),
            static_cast<int>(kTcpSendBuffer));
  auto text = pair.client->debug();
  for (const char* field : {"read_half", "write_half", "local_addr", "peer_addr"}) {
    EXPECT_NE(text.find(field), std::string::npos) << field;
  }

  // Nothing listens on the port any more once the listener is gone.
  int fd = bound_socket(AF_INET, SOCK_STREAM);
  // Read before the close; afterwards the number belongs to a port with no listener, which refuses
  // the connection.
  uint16_t port = port_of(fd);
  ::close(fd);
  auto refused = loop.run(runtime->connect_tcp(SocketAddr(asio::ip::address_v4::loopback(), port)));
  EXPECT_FALSE(refused);
}

TEST(TcpStream, WriteAllGoesThroughWouldBlockAndTheEndOfStreamReadsZero) {
  Loop loop;
  auto runtime = std::make_shared<AsioRuntime>();
  auto pair = loop.run(connected_pair(runtime));
  // A small send buffer fills quickly, so the write loop has to wait many times.
  int small = 4096;
  ::setsockopt(pair.client->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<uint8_t> bytes(1 << 20);  // well over what the receiver holds before it reads
  // The multiplier is odd, so the pattern repeats only after 256 bytes and most lost or shifted
  // pieces show up in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);

  auto written =
      loop.start([](std::shared_ptr<TcpStream> s, std::vector<uint8_t>& b) -> Task<bool> {
        auto r = co_await s->write_all(b);
        if (!r) co_return false;
        // Shuts down writing only. The server then reads 0 and read_to_end can return; without it
        // the test would hang.
        co_return bool(s->shutdown(1));
      }(pair.client, bytes));
  loop.settle();
  // Nobody reads yet: the writer waits for room.
  ASSERT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto received = loop.start(read_to_end(pair.server));
  EXPECT_EQ(loop.finish(received), bytes);
  EXPECT_TRUE(written.get());
  EXPECT_TRUE(loop.run(pair.client->write_all({})));  // nothing to write: done at once
}

TEST(TcpStream, TheWriteLoopEndsOnAZeroByteWriteAndPassesOtherErrors) {
  struct Case {
    // What each call of try_write gives, in order; other numbers are the bytes it claims to have
    // written.
    std::vector<std::optional<long>> writes;  // nullopt: would block; negative: an error
    const char* error;                        // "" for success
  };
  const Case cases[] = {
      {{std::nullopt, 0}, "failed to write any bytes"},
      {{3, std::nullopt, 3}, ""},
      {{2, -1}, "Broken pipe"},
  };
  for (const auto& c : cases) {
    Loop loop;
    std::deque<std::optional<long>> script(c.writes.begin(), c.writes.end());
    // Six bytes, so that 3, a wait and 3 more finish the write exactly, while 2 leaves a rest for
    // the error to interrupt.
    std::vector<uint8_t> contents(6, 1);
    // This `writable` is ready at once, so only the script decides how the loop goes on.
    auto r = loop.run(
        write_all_with([]() -> Task<IoResult<void>> { co_return IoResult<void>{}; },
                       [&script](std::span<const uint8_t>) -> IoResult<size_t> {
                         auto next = script.front();
                         script.pop_front();
                         if (!next)
                           return io_fail(IoError{IoErrorKind::WouldBlock, {}, "would block"});
                         if (*next < 0) return io_fail(IoError::from_errno(EPIPE));
                         return static_cast<size_t>(*next);
                       },
                       contents));
    // The first character is tested: an empty text means the case should succeed.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      EXPECT_TRUE(r);
    }
    // Each scripted result was used up, so the loop neither gave up on WouldBlock nor stopped
    // after a partial write.
    EXPECT_TRUE(script.empty());
  }
  EXPECT_EQ(write_zero_error().kind, IoErrorKind::WriteZero);
}

}  // namespace
}  // namespace webrtc
