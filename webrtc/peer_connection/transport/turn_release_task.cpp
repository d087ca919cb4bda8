#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/peer_connection/transport/turn_lifecycle.hpp"
#include "webrtc/peer_connection/transport/turn_relayer_log.hpp"

namespace webrtc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::atomic<uint64_t> release_tasks{0};

constexpr size_t kDatagramBuffer = 2000;
constexpr size_t kSegmentBuffer = 1500;
constexpr size_t kMaxReceiveSegments = 64;

bool transient(const IoError& e) {
  namespace errc = boost::system::errc;
  return e.kind == IoErrorKind::WouldBlock || e.code == errc::connection_refused ||
         e.code == errc::connection_reset || e.code == errc::timed_out ||
         e.code == errc::interrupted || e.code == errc::resource_unavailable_try_again;
}

struct ReleaseState {
  TurnRelayer relayer;
  UdpSocketTable udp_sockets;
  std::shared_ptr<Runtime> runtime;
  std::deque<rtc::TaggedPacket> received;
  std::unique_ptr<asio::steady_timer> wake;
  std::vector<std::shared_ptr<asio::cancellation_signal>> readers;
  bool stopped = false;
};

Task<void> read_socket(std::shared_ptr<ReleaseState> st, rtc::SocketAddress local,
                       std::shared_ptr<UdpSocket> socket) {
  const size_t segments = socket->gro_segments();
  std::vector<uint8_t> buffer(
      segments < 2 ? kDatagramBuffer : kSegmentBuffer * std::min(segments, kMaxReceiveSegments));
  while (!st->stopped) {
    auto r = co_await socket->recv(buffer);
    if (st->stopped) co_return;
    if (!r) {
      if (transient(r.error())) continue;
      turn_lifecycle_log().trace("TURN release: UDP {} closed: {}", local, r.error().display());
      co_return;
    }
    const size_t step = std::max<size_t>(r->stride ? r->stride : r->len, 1);
    for (size_t at = 0; at < r->len; at += step) {
      rtc::TaggedPacket p;
      p.now = st->runtime->now();
      p.transport = {local, to_rtc(r->addr), rtc::Protocol::kUdp, std::nullopt};
      p.payload.assign(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                       buffer.begin() + static_cast<std::ptrdiff_t>(std::min(at + step, r->len)));
      st->received.push_back(std::move(p));
    }
    st->wake->cancel();
  }
}

void release_task_inbound(TurnRelayer& relayer, rtc::TaggedPacket packet) {
  if (relayer.demux_inbound(packet).kind == TurnDemuxResult::Kind::NotTurn) return;
  if (auto r = relayer.handle_inbound(std::move(packet)); !r)
    turn_lifecycle_log().trace("TURN release: unhandled response: {}", r.error().display());
}

Task<void> turn_release_task(std::shared_ptr<ReleaseState> st) {
  ++release_tasks;
  auto executor = co_await asio::this_coro::executor;
  st->wake = std::make_unique<asio::steady_timer>(executor);
  for (const auto& [local, socket] : st->udp_sockets) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    st->readers.push_back(signal);
    asio::co_spawn(executor, read_socket(st, local, socket),
                   asio::bind_cancellation_slot(signal->slot(), asio::detached));
  }
  auto& relayer = st->relayer;
  for (;;) {
    co_await send_release_packets(&relayer, &st->udp_sockets);
    if (relayer.releases().empty()) break;
    auto deadline = relayer.poll_timeout();
    if (!deadline) break;
    const Instant now = st->runtime->now();
    if (st->received.empty() && *deadline > now) {
      st->wake->expires_at(asio::steady_timer::time_point::max());
      co_await (st->wake->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                st->runtime->sleep(*deadline - now));
    }
    auto received = std::exchange(st->received, {});
    for (auto& p : received) release_task_inbound(relayer, std::move(p));
    if (auto r = relayer.handle_timeout(st->runtime->now()); !r)
      turn_lifecycle_log().debug("TURN release: timeout handling failed: {}", r.error().display());
    while (relayer.handle_event()) {
    }
    while (relayer.poll_relayed()) {
    }
  }
  relayer.abandon_releases();
  co_await send_release_packets(&relayer, &st->udp_sockets);
  st->stopped = true;
  for (auto& s : st->readers) s->emit(asio::cancellation_type::terminal);
  --release_tasks;
}

}  // namespace

Task<void> send_release_packets(TurnRelayer* relayer, const UdpSocketTable* udp_sockets) {
  while (auto p = relayer->next_transmit()) {
    auto it = udp_sockets->find(p->transport.local);
    // TURN streams stay with the driver; their releases are abandoned with them.
    if (p->transport.protocol != rtc::Protocol::kUdp || it == udp_sockets->end()) continue;
    auto socket = it->second;
    const FourTuple key{p->transport.local, p->transport.peer};
    auto r = co_await socket->send_to(p->payload, to_asio(p->transport.peer));
    if (!r) {
      turn_lifecycle_log().debug("TURN release to {} not sent: {}", key.peer_addr,
                                 r.error().display());
      relayer->note_transport_failure(key);
    }
  }
}

void close_turn_relayer(TurnRelayer relayer, const UdpSocketTable& udp_sockets,
                        std::shared_ptr<Runtime> runtime, asio::any_io_executor executor) {
  relayer.release_all();
  if (relayer.releases().empty() || !runtime || !executor) return;
  auto st = std::make_shared<ReleaseState>();
  for (const auto& [key, r] : relayer.releases()) {
    if (r.allocation.transport != TurnTransport::Udp) continue;
    if (auto s = udp_sockets.find(r.allocation.local_address); s != udp_sockets.end())
      st->udp_sockets.emplace(s->first, s->second);
  }
  st->relayer = std::move(relayer);
  st->runtime = std::move(runtime);
  spawn_task(std::move(executor), turn_release_task(st), "turn_release_task");
}

uint64_t running_release_tasks() { return release_tasks.load(); }

}  // namespace webrtc
