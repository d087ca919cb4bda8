#include "tests/e2e/peer/udp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace rtc::test {

UdpPeer::UdpPeer(PeerConnectionSettings settings) {
  pc_.emplace(std::move(*RTCPeerConnection::create(std::move(settings), now())));
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int size = 8 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  local_ = SocketAddress::v4({127, 0, 0, 1}, ntohs(sa.sin_port));
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::gather() {
  ice::RTCIceCandidateInit host;
  host.candidate =
      "candidate:" + ice::to_sdp_value(*ice::make_host_candidate(local_, Protocol::kUdp));
  (void)pc_->add_local_candidate(host, now());
  (void)pc_->add_local_candidate({}, now());
  flush();
}

void UdpPeer::flush() {
  while (auto p = pc_->poll_transmit()) {
    if (!p->transport.peer.is_v4() || p->transport.peer.port() == 5353) continue;
    if (drop && drop(*p)) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, p->transport.peer.raw().data(), 4);
    to.sin_port = htons(p->transport.peer.port());
    while (::sendto(fd_, p->payload.data(), p->payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) < 0 &&
           errno == EAGAIN) {
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, 10);
    }
  }
  while (auto e = pc_->poll_event()) events.push_back(std::move(*e));
  for (auto& m : pc_->take_data_channel_messages(now())) {
    if (on_message)
      on_message(m);
    else
      messages.push_back(std::move(m));
  }
}

bool UdpPeer::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = now() + limit;
  for (;;) {
    flush();
    if (done()) return true;
    flush();  // what `done` asked of the core
    if (now() >= end) return false;
    auto wake = std::min(end, now() + std::chrono::milliseconds(50));
    if (auto t = pc_->poll_timeout(); t && *t < wake) wake = *t;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now());
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (ready > 0) {
      uint8_t buf[2048];
      for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        std::array<uint8_t, 4> ip{};
        std::memcpy(ip.data(), &from.sin_addr, 4);
        TaggedPacket p{now(),
                       TransportContext{
                           local_, SocketAddress::v4(ip, ntohs(from.sin_port)), Protocol::kUdp, {}},
                       {buf, buf + n}};
        (void)pc_->handle_receive(p.now, p);
        flush();  // the core wants its outputs taken after every input
      }
    }
    if (auto t = pc_->poll_timeout(); t && *t <= now()) (void)pc_->handle_timeout(now());
  }
}

bool UdpPeer::run_while_progressing(const std::function<bool()>& done,
                                    const std::function<uint64_t()>& progress,
                                    std::chrono::milliseconds idle) {
  for (;;) {
    const uint64_t before = progress();
    bool finished = false;
    if (!run_until(
            [&] {
              finished = done();
              return finished || progress() != before;
            },
            idle))
      return false;
    if (finished) return true;
  }
}

std::optional<ChannelId> UdpPeer::find_label(std::string_view label) const {
  for (auto id : pc_->data_channel_ids())
    if (pc_->data_channel(id)->label == label) return id;
  return std::nullopt;
}

bool UdpPeer::channel_open(ChannelId id) const {
  const auto* info = pc_->data_channel(id);
  return info != nullptr && info->ready_state == datachannel::ReadyState::kOpen;
}

bool UdpPeer::saw(ChannelId id, datachannel::ChannelEventKind kind) const {
  for (const auto& e : events)
    if (auto* d = std::get_if<event::DataChannel>(&e); d && d->id == id && d->kind == kind)
      return true;
  return false;
}

}  // namespace rtc::test
