/*
 * Wraps non-blocking UDP and TCP descriptors as awaitable sockets. The try_ methods make the
 * system call directly and report WouldBlock; the awaitable UDP methods and write_all loop over
 * them, using Asio only to wait for readiness, while TCP reads go through Asio itself. The bind
 * operations prepare a descriptor and hand it to a socket object, and accepted and connected TCP
 * sockets share one finishing step that splits them into a read and a write half. IPv4 addresses
 * are mapped on the way into an IPv6 socket and unmapped on the way out, so callers see one form.
 */
#include "webrtc/runtime/sockets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"

#ifndef UDP_SEGMENT
// Fallback for system headers that lack the name; the number is part of the Linux kernel
// interface, as is the one below.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace webrtc {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

auto log() { return tq::base::logger("webrtc::runtime"); }

// The brackets keep the port apart from an IPv6 address's own colons.
std::string addr_text(const SocketAddr& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

IoResult<void> set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return io_fail(IoError::from_errno(errno));
  return {};
}

IoResult<void> set_nonblocking(int fd) {
  // The current flags are read first so that O_NONBLOCK is added to them instead of replacing
  // them.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return io_fail(IoError::from_errno(errno));
  return {};
}

// Returns -1 when the descriptor has no socket address to report, which matches neither family the
// callers test for.
int socket_family(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family;
}

// Address bytes stay in network order, as Asio's byte arrays expect; only the port is swapped. A
// family other than AF_INET is read as IPv6, and the scope id is kept because a link-local peer
// cannot be answered without it.
SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return {asio::ip::address_v4(b), ntohs(in.sin_port)};
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6.sin6_addr, 16);
  return {asio::ip::address_v6(b, in6.sin6_scope_id), ntohs(in6.sin6_port)};
}

// The destination in the socket's own family: IPv4 peers of a dual-stack socket as mapped.
socklen_t to_sockaddr(const SocketAddr& a, bool ipv6_socket, sockaddr_storage& ss) {
  // Fields not set below, such as the IPv6 flow information, must reach the kernel as zero.
  std::memset(&ss, 0, sizeof ss);
  auto address = a.address();
  // An IPv6 socket takes only IPv6 addresses, so a.b.c.d becomes ::ffff:a.b.c.d. The returned
  // length must match the family finally written.
  if (ipv6_socket && address.is_v4()) {
    address = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
  }
  if (address.is_v4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(a.port());
    auto b = address.to_v4().to_bytes();
    std::memcpy(&in.sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(a.port());
  auto b = address.to_v6().to_bytes();
  std::memcpy(&in6.sin6_addr, b.data(), 16);
  in6.sin6_scope_id = static_cast<uint32_t>(address.to_v6().scope_id());
  return sizeof(sockaddr_in6);
}

// Undoes the mapping of to_sockaddr, so that a peer compares equal whether the socket is IPv4 or
// dual-stack.
SocketAddr unmapped(SocketAddr a) {
  if (a.address().is_v6() && a.address().to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()), a.port()};
  }
  return a;
}

// Room for the control messages of one datagram. On 64-bit Linux the largest set try_send builds
// takes 24 bytes for ECN, 24 for the segment size and 40 for an IPv6 source, 88 in all. `add` does
// not check the space, so a further message has to be counted against this limit.
constexpr size_t kControlSpace = 256;

}  // namespace

IoError write_zero_error() {
  // No system call failed, so the code stays empty and only kind and text describe the error.
  return IoError{IoErrorKind::WriteZero, {}, "failed to write any bytes"};
}

// ---- UdpSocket

UdpSocket::UdpSocket(udp::socket io, size_t max_gso_segments, size_t gro_segments)
    : io_(std::move(io)),
      ipv6_(socket_family(io_.native_handle()) == AF_INET6),
      max_gso_segments_(max_gso_segments),
      gro_segments_(gro_segments) {}

std::string UdpSocket::debug() const {
  // Asio's native_handle() is not const, hence the cast; the socket is not changed.
  return fmt::format("UdpSocket {{ io: {}, max_gso_segments: {}, gro_segments: {} }}",
                     const_cast<udp::socket&>(io_).native_handle(), max_gso_segments_,
                     gro_segments_);
}

IoResult<SocketAddr> UdpSocket::local_addr() const {
  boost::system::error_code ec;
  auto ep = io_.local_endpoint(ec);
  if (ec) return io_fail(IoError::from(ec));
  return unmapped(ep);
}

// Makes one sendmsg call without suspending. When segment_size is smaller than the contents, the
// kernel cuts them up: 3000 bytes with a segment size of 1200 leave as datagrams of 1200, 1200 and
// 600.
IoResult<void> UdpSocket::try_send(const Transmit& t) {
  sockaddr_storage dst;
  socklen_t dst_len = to_sockaddr(t.destination, ipv6_, dst);
  iovec iov{const_cast<uint8_t*>(t.contents.data()), t.contents.size()};
  alignas(cmsghdr) unsigned char control[kControlSpace];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = dst_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  size_t used = 0;
  // Appends one control message. cmsg_len excludes the trailing padding but the step to the next
  // header includes it: a 4-byte int on 64-bit Linux has length 20 and advances `used` by 24.
  auto add = [&](int level, int type, const void* data, size_t len) {
    auto* c = reinterpret_cast<cmsghdr*>(control + used);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(len);
    std::memcpy(CMSG_DATA(c), data, len);
    used += CMSG_SPACE(len);
  };
  // Traffic to a mapped address leaves an IPv6 socket as IPv4, so its ECN bits must travel as
  // IP_TOS, not as a traffic class.
  bool v4_path =
      dst.ss_family == AF_INET ||
      (t.destination.address().is_v4() ||
       (t.destination.address().is_v6() && t.destination.address().to_v6().is_v4_mapped()));
  if (t.ecn) {
    // ECN is the low two bits; the rest of the byte goes out as zero.
    int tos = *t.ecn & 0x3;
    if (v4_path) {
      add(IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    } else {
      add(IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    }
  }
  // Contents that fit one segment are sent without the option, so a single datagram does not
  // depend on kernel support for segmentation.
  if (t.segment_size && *t.segment_size < t.contents.size()) {
    uint16_t seg = static_cast<uint16_t>(*t.segment_size);
    add(SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  if (t.src_ip) {
    if (t.src_ip->is_v4()) {
      in_pktinfo info{};
      auto b = t.src_ip->to_v4().to_bytes();
      // ipi_spec_dst is the source address when sending. The interface index stays 0, which leaves
      // the choice of interface to routing.
      std::memcpy(&info.ipi_spec_dst, b.data(), 4);
      add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    } else {
      in6_pktinfo info{};
      auto b = t.src_ip->to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, b.data(), 16);
      add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    }
  }
  // The kernel parses headers up to this length, so it must shrink to what was written: the zeroed
  // rest would be taken for a header of length 0 and refused.
  msg.msg_controllen = used;
  if (used == 0) msg.msg_control = nullptr;
  while (true) {
    ssize_t n = ::sendmsg(io_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A datagram is accepted whole or not at all, so there is no partial count to handle, and 0 is
    // success for an empty one.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return io_fail(IoError::from_errno(errno));
  }
}

// Tries first and waits only when the socket is full. Readiness is just a hint, so after the wait
// the send is tried again and may be sent back to waiting. An error from the wait itself ends the
// loop.
Task<IoResult<void>> UdpSocket::send(Transmit transmit) {
  while (true) {
    auto r = try_send(transmit);
    if (r || r.error().kind != IoErrorKind::WouldBlock) co_return r;
    auto [ec] = co_await io_.async_wait(udp::socket::wait_write, tq::base::use_tuple);
    if (ec) co_return io_fail(IoError::from(ec));
  }
}

// Fills one buffer and one meta entry per message and returns how many were filled. With receive
// coalescing a buffer can hold several datagrams, each `stride` bytes long except perhaps the
// last: len 3000 with stride 1200 means 1200, 1200 and 600.
IoResult<size_t> UdpSocket::try_recv_many(std::span<std::span<uint8_t>> buffers,
                                          std::span<RecvMeta> meta) {
  size_t n = std::min(buffers.size(), meta.size());
  // With no room to receive into, the result is 0 at once, so recv_many does not wait in that case
  // either.
  if (n == 0) return size_t{0};
  constexpr size_t kBatch = 32;
  // Bounds the arrays on the stack: a caller offering 100 buffers gets at most 32 filled per call.
  n = std::min(n, kBatch);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage names[kBatch];
  alignas(cmsghdr) unsigned char controls[kBatch][kControlSpace];
  std::memset(msgs, 0, sizeof(mmsghdr) * n);
  for (size_t i = 0; i < n; ++i) {
    iovs[i] = {buffers[i].data(), buffers[i].size()};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = controls[i];
    msgs[i].msg_hdr.msg_controllen = kControlSpace;
  }
  int got;
  do {
    got = ::recvmmsg(io_.native_handle(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return io_fail(IoError::from_errno(errno));
  for (int i = 0; i < got; ++i) {
    RecvMeta& m = meta[i];
    // Callers may reuse their entries; without the reset an ECN value or destination from an
    // earlier datagram would remain when this one carries none.
    m = RecvMeta{};
    m.addr = unmapped(from_sockaddr(names[i]));
    m.len = msgs[i].msg_len;
    // Without a coalescing message the buffer is one datagram, so the stride is its full length.
    // That makes it 0 for an empty datagram, which matters to code that divides by it.
    m.stride = m.len;
    msghdr& h = msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS)) {
        // Linux delivers the IPv4 TOS as a single byte but the IPv6 traffic class as an int, hence
        // the different copy sizes.
        uint8_t tos;
        std::memcpy(&tos, CMSG_DATA(c), 1);
        m.ecn = tos & 0x3;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int tclass;
        std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
        m.ecn = static_cast<uint8_t>(tclass & 0x3);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        asio::ip::address_v4::bytes_type b;
        // On receive, ipi_addr is the destination in the packet's header; ipi_spec_dst is the
        // field used when sending.
        std::memcpy(b.data(), &info.ipi_addr, 4);
        m.dst_ip = asio::ip::address_v4(b);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &info.ipi6_addr, 16);
        asio::ip::address_v6 v6(b);
        // Unmapped like the peer address, so that the value can serve as src_ip of a reply over
        // IPv4.
        if (v6.is_v4_mapped()) {
          m.dst_ip = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
        } else {
          m.dst_ip = v6;
        }
      } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        uint16_t seg;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        m.stride = seg;
      }
    }
  }
  return static_cast<size_t>(got);
}

// Mirrors send: drain what is queued, and wait for readability only on WouldBlock. The buffers and
// meta entries are views and must stay in place until this completes.
Task<IoResult<size_t>> UdpSocket::recv_many(std::span<std::span<uint8_t>> buffers,
                                            std::span<RecvMeta> meta) {
  while (true) {
    auto r = try_recv_many(buffers, meta);
    if (r || r.error().kind != IoErrorKind::WouldBlock) co_return r;
    auto [ec] = co_await io_.async_wait(udp::socket::wait_read, tq::base::use_tuple);
    if (ec) co_return io_fail(IoError::from(ec));
  }
}

// Only the span is kept across suspensions, so the bytes it refers to must outlive the send.
Task<IoResult<void>> UdpSocket::send_to(std::span<const uint8_t> contents, SocketAddr destination) {
  Transmit t;
  t.destination = destination;
  t.contents = contents;
  co_return co_await send(t);
}

// A receive of one message. The buffer may still hold several coalesced datagrams, so the caller
// has to split it by the returned stride.
Task<IoResult<RecvMeta>> UdpSocket::recv(std::span<uint8_t> buffer) {
  // The kernel reports a received length as a 32-bit unsigned value.
  if (buffer.size() > UINT32_MAX)
    co_return io_fail(IoError{IoErrorKind::InvalidInput, {}, "buffer too large"});
  std::span<uint8_t> bufs[1] = {buffer};
  RecvMeta meta[1];
  auto r = co_await recv_many(bufs, meta);
  if (!r) co_return io_fail(std::move(r).error());
  co_return meta[0];
}

// ---- TcpStream

TcpStream::TcpStream(tcp::socket read_half, tcp::socket write_half, SocketAddr local,
                     SocketAddr peer)
    : read_half_(std::move(read_half)),
      write_half_(std::move(write_half)),
      local_(local),
      peer_(peer) {}

std::string TcpStream::debug() const {
  return fmt::format("TcpStream {{ read_half: {}, write_half: {}, local_addr: {}, peer_addr: {} }}",
                     const_cast<tcp::socket&>(read_half_).native_handle(),
                     const_cast<tcp::socket&>(write_half_).native_handle(), addr_text(local_),
                     addr_text(peer_));
}

// End of stream is a successful read of 0. An empty buffer also reads 0, so detecting the end
// needs a non-empty one.
Task<IoResult<size_t>> TcpStream::read(std::span<uint8_t> buffer) {
  auto [ec, n] = co_await read_half_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                     tq::base::use_tuple);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return io_fail(IoError::from(ec));
  co_return n;
}

Task<IoResult<void>> TcpStream::writable() {
  auto [ec] = co_await write_half_.async_wait(tcp::socket::wait_write, tq::base::use_tuple);
  if (ec) co_return io_fail(IoError::from(ec));
  co_return IoResult<void>{};
}

// May write only a prefix, whose length is returned. MSG_NOSIGNAL turns a write to a closed
// connection into an error value instead of a SIGPIPE that would end the process.
IoResult<size_t> TcpStream::try_write(std::span<const uint8_t> contents) {
  while (true) {
    ssize_t n = ::send(write_half_.native_handle(), contents.data(), contents.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      if (contents.empty()) return size_t{0};
      return io_fail(write_zero_error());
    }
    if (errno == EINTR) continue;
    return io_fail(IoError::from_errno(errno));
  }
}

// Waits, writes what fits and moves on: of 10 bytes, a first write may take 4, a WouldBlock sends
// the loop back to waiting, and the next takes the other 6. On failure the caller does not learn
// how much went out, so the stream cannot be resumed at a known position.
Task<IoResult<void>> write_all_with(
    std::function<Task<IoResult<void>>()> writable,
    std::function<IoResult<size_t>(std::span<const uint8_t>)> try_write,
    std::span<const uint8_t> contents) {
  while (!contents.empty()) {
    auto ready = co_await writable();
    if (!ready) co_return ready;
    auto n = try_write(contents);
    if (!n) {
      if (n.error().kind == IoErrorKind::WouldBlock) continue;
      co_return io_fail(std::move(n).error());
    }
    // Zero bytes for non-empty contents would make the loop spin without progress.
    // TcpStream::try_write already reports this as an error; the check covers other callables.
    if (*n == 0) co_return io_fail(write_zero_error());
    contents = contents.subspan(*n);
  }
  co_return IoResult<void>{};
}

Task<IoResult<void>> TcpStream::write_all(std::span<const uint8_t> contents) {
  if (contents.empty()) co_return IoResult<void>{};
  // The lambdas hold a bare `this`, so the stream must live until the write ends. Writes must not
  // overlap, as two loops could interleave their pieces.
  co_return co_await write_all_with([this] { return writable(); },
                                    [this](std::span<const uint8_t> c) { return try_write(c); },
                                    contents);
}

IoResult<void> TcpStream::set_send_buffer() {
  return set_int(write_half_.native_handle(), SOL_SOCKET, SO_SNDBUF,
                 static_cast<int>(kTcpSendBuffer));
}

IoResult<void> TcpStream::shutdown(int direction) {
  // 0 shuts down reading, 1 writing, and other values both. It acts on the connection, not on one
  // descriptor, so the read half is affected as well.
  int how = direction == 0 ? SHUT_RD : direction == 1 ? SHUT_WR : SHUT_RDWR;
  if (::shutdown(write_half_.native_handle(), how) != 0) return io_fail(IoError::from_errno(errno));
  return {};
}

namespace {

// TCP_NODELAY (a failure is only logged), both addresses, and the duplicate write half.
IoResult<std::shared_ptr<TcpStream>> finish_stream(tcp::socket socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return io_fail(IoError::from(ec));
  auto local = socket.local_endpoint(ec);
  if (ec) return io_fail(IoError::from(ec));
  socket.set_option(tcp::no_delay(true), ec);
  if (ec)
    log()->debug("TCP_NODELAY not set on {}: {}",
                 addr_text(SocketAddr(peer.address(), peer.port())), ec.message());
  // A second descriptor for the same connection gives each half its own Asio socket, so a read and
  // a wait for writability can be pending side by side. The connection stays open until both are
  // closed. CLOEXEC keeps the duplicate out of programs started later.
  int dup = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return io_fail(IoError::from_errno(errno));
  tcp::socket write_half(socket.get_executor());
  // Ownership of `dup` passes only when assign succeeds, so the failure path closes it by hand.
  write_half.assign(local.protocol(), dup, ec);
  if (ec) {
    ::close(dup);
    return io_fail(IoError::from(ec));
  }
  return std::make_shared<TcpStream>(std::move(socket), std::move(write_half),
                                     unmapped(SocketAddr(local.address(), local.port())),
                                     unmapped(SocketAddr(peer.address(), peer.port())));
}

}  // namespace

// ---- TcpListener

TcpListener::TcpListener(tcp::acceptor io) : io_(std::move(io)) {}

std::string TcpListener::debug() const {
  return fmt::format("TcpListener {{ io: {} }}", const_cast<tcp::acceptor&>(io_).native_handle());
}

IoResult<SocketAddr> TcpListener::local_addr() const {
  boost::system::error_code ec;
  auto ep = io_.local_endpoint(ec);
  if (ec) return io_fail(IoError::from(ec));
  return unmapped(SocketAddr(ep.address(), ep.port()));
}

Task<IoResult<TcpListener::Accepted>> TcpListener::accept() {
  auto [ec, socket] = co_await io_.async_accept(tq::base::use_tuple);
  if (ec) co_return io_fail(IoError::from(ec));
  // An error here concerns this one connection; the listener is untouched and can accept again.
  auto stream = finish_stream(std::move(socket));
  if (!stream) co_return io_fail(std::move(stream).error());
  // Read before the stream is moved into the result: the initialisers run left to right, so the
  // pointer would already be empty.
  auto remote = (*stream)->peer_addr();
  co_return Accepted{std::move(*stream), remote};
}

// ---- Runtime operations that make sockets

Task<IoResult<std::shared_ptr<UdpSocket>>> AsioRuntime::bind_udp(int fd) {
  auto executor = co_await asio::this_coro::executor;
  // Until assign succeeds the descriptor is closed by hand on failure. The error is built before
  // the close, so close cannot overwrite the errno it came from.
  auto fail_closed = [fd](IoError e) {
    ::close(fd);
    return io_fail(std::move(e));
  };
  if (auto r = set_nonblocking(fd); !r) co_return fail_closed(std::move(r).error());
  int family = socket_family(fd);
  if (family != AF_INET && family != AF_INET6)
    co_return fail_closed(IoError::from_errno(errno ? errno : EAFNOSUPPORT));
  bool v6only = false;
  if (family == AF_INET6) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, &len) != 0)
      co_return fail_closed(IoError::from_errno(errno));
    v6only = value != 0;
  }
  // A dual-stack socket also carries IPv4 traffic, which follows the IPv4 options, so it needs
  // both this set and the IPv6 one below.
  if (family == AF_INET || !v6only) {
    // Don't fragment, report destination addresses and ECN (ECN stays off where refused).
    if (auto r = set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO); !r)
      co_return fail_closed(std::move(r).error());
    if (auto r = set_int(fd, IPPROTO_IP, IP_PKTINFO, 1); !r)
      co_return fail_closed(std::move(r).error());
    (void)set_int(fd, IPPROTO_IP, IP_RECVTOS, 1);
  }
  if (family == AF_INET6) {
    if (auto r = set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO); !r)
      co_return fail_closed(std::move(r).error());
    if (auto r = set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1); !r)
      co_return fail_closed(std::move(r).error());
    (void)set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
  }
  // Send segmentation: the kernel refuses a segment size it cannot do.
  size_t max_gso = 1;
  // Only a probe: the size is set back to 0 because, left at 1500, it would cut larger sends into
  // 1500-byte datagrams. try_send gives the real size with each message.
  if (set_int(fd, SOL_UDP, UDP_SEGMENT, 1500)) {
    if (auto r = set_int(fd, SOL_UDP, UDP_SEGMENT, 0); !r)
      co_return fail_closed(std::move(r).error());
    max_gso = kMaxGsoSegments;
  }
  // A refusal is no failure here; 1 records that a buffer holds a single datagram.
  size_t gro = set_int(fd, SOL_UDP, UDP_GRO, 1) ? kGroSegments : 1;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(family == AF_INET6 ? udp::v6() : udp::v4(), fd, ec);
  if (ec) co_return fail_closed(IoError::from(ec));
  co_return std::make_shared<UdpSocket>(std::move(socket), max_gso, gro);
}

Task<IoResult<std::shared_ptr<TcpListener>>> AsioRuntime::bind_tcp_listener(int fd) {
  auto executor = co_await asio::this_coro::executor;
  if (auto r = set_nonblocking(fd); !r) {
    ::close(fd);
    co_return io_fail(std::move(r).error());
  }
  int family = socket_family(fd);
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // As with UDP, the acceptor owns the descriptor only after a successful assign.
  acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return io_fail(IoError::from(ec));
  }
  co_return std::make_shared<TcpListener>(std::move(acceptor));
}

Task<IoResult<std::shared_ptr<TcpStream>>> AsioRuntime::connect_tcp(SocketAddr address) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // async_connect opens the socket itself, in the family of the address. If it fails, the local
  // socket closes on return.
  auto [ec] = co_await socket.async_connect(tcp::endpoint(address.address(), address.port()),
                                            tq::base::use_tuple);
  if (ec) co_return io_fail(IoError::from(ec));
  co_return finish_stream(std::move(socket));
}

}  // namespace webrtc
