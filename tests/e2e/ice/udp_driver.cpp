/*
 * Drives an ICE agent over real loopback sockets: one UDP socket, or a TCP listener with the
 * streams it accepts. run_until is the engine: it sends what the agent has queued, tests the
 * caller's condition, polls the sockets and fires the agent's timer when due. Incoming packets
 * meet in receive, which gives STUN to the agent and sorts the rest into data or a count of
 * refusals. The agent's queues and timers advance only inside run_until, so a test that blocks
 * elsewhere leaves the peer's checks unanswered for that time.
 */
#include "tests/e2e/ice/udp_driver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace rtc::ice::test {
namespace {

// IPv4 only. The four address bytes are already in network order and are copied as they are; only
// the port needs converting.
sockaddr_in to_sockaddr(const SocketAddress& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, a.raw().data(), 4);
  sa.sin_port = htons(a.port());
  return sa;
}

SocketAddress from_sockaddr(const sockaddr_in& sa) {
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &sa.sin_addr, 4);
  return SocketAddress::v4(ip, ntohs(sa.sin_port));
}

}  // namespace

UdpIceDriver::UdpIceDriver(bool controlling, AgentConfig config, Protocol protocol)
    : agent_(generate_parameters(), controlling, config), protocol_(protocol) {
  if (protocol == Protocol::kUdp) {
    udp_.emplace();
    local_ = udp_->local();
  } else {
    // Non-blocking, because accept_streams loops until accept4 fails; on a blocking socket its
    // last call would hang the driver.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa = to_sockaddr(SocketAddress::v4({127, 0, 0, 1}, 0));
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 8);
    // Binding to port 0 let the kernel choose, so the real port has to be read back before a
    // candidate can be built from it.
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    local_ = from_sockaddr(sa);
  }
  // Must come last, as the candidate is made from local_.
  gather();
}

// The temporary socket has a port of its own that no check has used, which is what makes the
// packet a stray to the agent.
void UdpIceDriver::send_stray(const SocketAddress& to, std::string_view text) {
  tq::test::LoopbackUdp fresh;
  fresh.send_to(to, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void UdpIceDriver::gather() {
  agent_.start_gathering();
  bool tcp = protocol_ == Protocol::kTcp;
  // Passive for TCP: the driver only listens, and the peer has to open the stream.
  auto c = make_host_candidate(local_, protocol_, tcp ? TcpType::kPassive : TcpType::kNone);
  (void)agent_.add_local_candidate(c.value(), now());
  agent_.add_local_end_of_candidates();
}

// The sockets stay as they are, so the same address is offered again under the new credentials.
void UdpIceDriver::restart(RTCIceParameters local) {
  agent_.restart(std::move(local));
  gather();
}

UdpIceDriver::~UdpIceDriver() {
  for (auto& [peer, s] : streams_) ::close(s.fd);
  if (listener_ >= 0) ::close(listener_);
}

bool UdpIceDriver::send(const TransportContext& t, std::span<const uint8_t> payload) {
  if (!t.peer.is_v4()) return false;
  if (t.protocol == Protocol::kTcp) {
    auto it = streams_.find(t.peer);
    // Streams come only from accept_streams, so a TCP peer that has not connected to us cannot be
    // reached.
    if (it == streams_.end()) return false;
    // The length goes high byte first: a 300-byte payload gets 0x01 0x2C. Two bytes limit a
    // payload to 65535.
    std::vector<uint8_t> frame = {static_cast<uint8_t>(payload.size() >> 8),
                                  static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    // MSG_NOSIGNAL turns a write to a closed stream into an error return; otherwise SIGPIPE could
    // end the whole test process.
    return ::send(it->second.fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }
  return udp_ && udp_->send_to(t.peer, payload);
}

void UdpIceDriver::flush() {
  // Packets for 5353, the mDNS port, are taken off the queue but not sent.
  while (auto p = agent_.poll_transmit())
    if (p->transport.peer.port() != 5353) send(p->transport, p->payload);
  while (auto e = agent_.poll_event()) events.push_back(std::move(*e));
}

bool UdpIceDriver::send_data(std::string_view text) {
  auto t = agent_.selected_transport();
  if (!t) return false;
  return send(*t, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void UdpIceDriver::receive(const TransportContext& t, std::vector<uint8_t> payload) {
  TaggedPacket p{now(), t, std::move(payload)};
  // STUN is sorted out first, whoever sent it, since checks must get through before their 5-tuple
  // can be accepted for data.
  if (stun::looks_like_stun(p.payload)) {
    (void)agent_.handle_receive(p.now, p);
  } else if (agent_.accepts_from(p.transport)) {
    data.emplace_back(p.payload.begin(), p.payload.end());
  } else {
    ++refused_data;
  }
}

void UdpIceDriver::read_udp() {
  while (auto d = udp_->receive())
    receive({local_, d->from, Protocol::kUdp, {}}, {d->payload.begin(), d->payload.end()});
}

void UdpIceDriver::accept_streams() {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int fd;
  while ((fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK)) >=
         0) {
    auto peer = from_sockaddr(from);
    // A peer that connects again from the same address and port replaces its old stream. The new
    // one starts with an empty buffer, so half a frame from before cannot run into the new bytes.
    if (auto old = streams_.find(peer); old != streams_.end()) ::close(old->second.fd);
    streams_[peer] = Stream{fd, {}};
    // accept4 overwrites the length, so it is set again for the next call.
    len = sizeof from;
  }
}

void UdpIceDriver::read_stream(const SocketAddress& peer, Stream& s) {
  uint8_t buf[4096];
  ssize_t n;
  while ((n = ::recv(s.fd, buf, sizeof buf, 0)) > 0) s.buffer.insert(s.buffer.end(), buf, buf + n);
  // RFC 4571: a two-byte length in front of every packet.
  while (s.buffer.size() >= 2) {
    size_t frame = size_t{s.buffer[0]} << 8 | s.buffer[1];
    // TCP keeps no packet borders. With a length of 300 nothing is delivered until 302 bytes are
    // here; a shorter rest stays in the buffer for the next read.
    if (s.buffer.size() < 2 + frame) break;
    std::vector<uint8_t> packet(s.buffer.begin() + 2,
                                s.buffer.begin() + 2 + static_cast<ptrdiff_t>(frame));
    s.buffer.erase(s.buffer.begin(), s.buffer.begin() + 2 + static_cast<ptrdiff_t>(frame));
    receive({local_, peer, Protocol::kTcp, {}}, std::move(packet));
  }
}

bool UdpIceDriver::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = now() + limit;
  while (now() < end) {
    flush();
    if (done()) return true;
    // Waking at least every 50 ms lets done() look at things the poll cannot see, such as a peer's
    // output. An earlier agent deadline shortens the wait further.
    auto wake = std::min(end, now() + std::chrono::milliseconds(50));
    if (auto t = agent_.poll_timeout(); t && *t < wake) wake = *t;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now());
    // Rebuilt each round, because accepted streams join the set as the loop runs.
    std::vector<pollfd> fds = {{udp_ ? udp_->fd() : listener_, POLLIN, 0}};
    for (const auto& [peer, s] : streams_) fds.push_back({s.fd, POLLIN, 0});
    // A deadline already past gives a negative wait, which poll would take as no time limit at
    // all, hence the clamp to 0.
    int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (ready > 0) {
      if (protocol_ == Protocol::kUdp)
        read_udp();
      else
        accept_streams();
      for (auto& [peer, s] : streams_) read_stream(peer, s);
    }
    if (auto t = agent_.poll_timeout(); t && *t <= now()) agent_.handle_timeout(now());
  }
  // Sends what the last round queued and tests once more, so a condition met just as time ran out
  // still counts.
  flush();
  return done();
}

}  // namespace rtc::ice::test
