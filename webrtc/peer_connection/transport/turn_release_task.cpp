/*
 * Sees a connection's TURN allocations released after the connection has let go of them.
 * close_turn_relayer starts the releases and moves the relay manager, with the sockets and streams
 * they need, into a shared state that a spawned coroutine works on. Readers put what arrives into
 * that state and cancel its timer; the coroutine sends, waits, and feeds the input to the relay
 * manager until no release is left. The state has no lock, so the readers and the loop are spawned
 * on one executor.
 */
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

// Raised when a task's body starts and lowered at its end, so a task that is spawned but has not
// yet run is not counted.
std::atomic<uint64_t> release_tasks{0};

constexpr size_t kDatagramBuffer = 2000;
constexpr size_t kSegmentBuffer = 1500;
constexpr size_t kMaxReceiveSegments = 64;

// Errors after which a UDP socket can still be read; a refused or reset connection, for instance,
// can be the echo of an earlier datagram. Other errors end the reader.
bool transient(const IoError& e) {
  namespace errc = boost::system::errc;
  return e.kind == IoErrorKind::WouldBlock || e.code == errc::connection_refused ||
         e.code == errc::connection_reset || e.code == errc::timed_out ||
         e.code == errc::interrupted || e.code == errc::resource_unavailable_try_again;
}

// On success bytes is cut to the length read. On failure it keeps its full size and means nothing,
// so result has to be looked at first.
struct StreamRead {
  FourTuple key;
  IoResult<size_t> result;
  std::vector<uint8_t> bytes;
};

// Held jointly by the task and its readers, so it lives until the last of them ends. The task
// creates wake before it spawns a reader, because readers cancel it without a check.
struct ReleaseState {
  TurnRelayer relayer;
  UdpSocketTable udp_sockets;
  TcpTransportState tcp;
  std::vector<TcpTransportState::TakenTurnStream> streams_to_take;
  std::shared_ptr<Runtime> runtime;
  std::deque<rtc::TaggedPacket> received;
  std::deque<StreamRead> stream_reads;
  std::unique_ptr<asio::steady_timer> wake;
  std::vector<std::shared_ptr<asio::cancellation_signal>> readers;
  bool stopped = false;
};

Task<void> read_socket(std::shared_ptr<ReleaseState> st, rtc::SocketAddress local,
                       std::shared_ptr<UdpSocket> socket) {
  const size_t segments = socket->gro_segments();
  // With 0 or 1 segments the buffer has 2000 bytes, with 16 it has 24000, and from 64 on it stays
  // at 96000.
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
    // One receive may carry several datagrams of stride bytes, the last one possibly shorter: 3000
    // bytes with stride 1200 become packets of 1200, 1200 and 600. Stride 0 means a single
    // datagram, and an empty receive yields no packet.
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

Task<void> read_stream(std::shared_ptr<ReleaseState> st, FourTuple key,
                       std::shared_ptr<TcpStream> stream) {
  std::vector<uint8_t> buffer(kTcpReadSize);
  auto r = co_await stream->read(buffer);
  if (st->stopped) co_return;
  if (r) buffer.resize(std::min(*r, buffer.size()));
  // A failed read is queued too, so that handle_tcp_read learns of it.
  st->stream_reads.push_back({key, std::move(r), std::move(buffer)});
  st->wake->cancel();
}

// Reads of the task's TURN streams run on the task's strand, as one read per stream.
void arm_stream_reads(const std::shared_ptr<ReleaseState>& state, asio::any_io_executor executor) {
  // The callback is stored inside the state's own tcp member, so a shared pointer here would form
  // a cycle and keep the state alive for good.
  std::weak_ptr<ReleaseState> weak = state;
  state->tcp = TcpTransportState(
      {}, nullptr,
      [weak, executor](FourTuple key, std::shared_ptr<TcpStream> stream,
                       std::shared_ptr<CancelToken> token) {
        auto shared = weak.lock();
        if (!shared || !stream || shared->stopped) return;
        auto signal = std::make_shared<asio::cancellation_signal>();
        // The state owns the signal because the coroutine's cancellation slot points into it; the
        // reader holds the state, so the signal outlives the read. The token gets just a weak
        // pointer.
        shared->readers.push_back(signal);
        if (token) {
          std::weak_ptr<asio::cancellation_signal> w = signal;
          token->on_cancel = [w] {
            if (auto s = w.lock()) s->emit(asio::cancellation_type::terminal);
          };
        }
        asio::co_spawn(executor, read_stream(shared, key, std::move(stream)),
                       asio::bind_cancellation_slot(signal->slot(), asio::detached));
      });
  for (auto& t : std::exchange(state->streams_to_take, {}))
    state->tcp.register_turn_stream(t.key, std::move(t.stream), std::move(t.writer),
                                    std::move(t.runtime));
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
  arm_stream_reads(st, executor);
  auto& relayer = st->relayer;
  for (;;) {
    // Sends at the top of every round, since the answers and timeouts of the round before may have
    // queued more packets.
    co_await send_release_packets(&relayer, &st->tcp, &st->udp_sockets);
    if (relayer.releases().empty()) break;
    auto deadline = relayer.poll_timeout();
    if (!deadline) break;
    const Instant now = st->runtime->now();
    // Input may have arrived while the sends above were suspended, when cancelling the timer woke
    // nobody. Checking the queues first keeps it from waiting until the deadline.
    if (st->received.empty() && st->stream_reads.empty() && *deadline > now) {
      // The timer never expires by itself; it ends only when a reader cancels it. as_tuple turns
      // that cancellation into a normal result. As an exception it would count as a failed branch,
      // and the || would go on waiting for the sleep.
      st->wake->expires_at(asio::steady_timer::time_point::max());
      co_await (st->wake->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                st->runtime->sleep(*deadline - now));
    }
    auto received = std::exchange(st->received, {});
    for (auto& p : received) release_task_inbound(relayer, std::move(p));
    for (auto& read : std::exchange(st->stream_reads, {})) {
      auto out = st->tcp.handle_tcp_read(st->runtime->now(), read.key, read.result, read.bytes);
      for (auto& p : out.packets) release_task_inbound(relayer, std::move(p));
      close_turn_streams(relayer, st->tcp);
    }
    if (auto r = relayer.handle_timeout(st->runtime->now()); !r)
      turn_lifecycle_log().debug("TURN release: timeout handling failed: {}", r.error().display());
    // Candidates and relayed packets have no taker here, so both queues are emptied and their
    // contents dropped.
    while (relayer.handle_event()) {
    }
    while (relayer.poll_relayed()) {
    }
  }
  // Releases can remain here when there was no deadline to wait for. The send that follows writes
  // what is queued and closes the streams the relay manager lists.
  relayer.abandon_releases();
  co_await send_release_packets(&relayer, &st->tcp, &st->udp_sockets);
  // Set before the signals go out, so that a reader resumed by them returns without touching the
  // queues or the timer.
  st->stopped = true;
  for (auto& s : st->readers) s->emit(asio::cancellation_type::terminal);
  // The streams' writers still write what is queued, then shut their sending side down.
  for (auto& t : st->tcp.take_turn_streams())
    if (t.writer) t.writer->close();
  --release_tasks;
}

}  // namespace

// Carries closings both ways. Streams that closed are reported first, so any the relay manager
// lists as a result are closed in the same call.
void close_turn_streams(TurnRelayer& relayer, TcpTransportState& streams) {
  for (const auto& key : streams.take_closed_turn_streams()) {
    turn_lifecycle_log().debug("TURN stream {} -> {} closed", key.local_addr, key.peer_addr);
    relayer.note_transport_failure(key);
  }
  for (const auto& key : relayer.take_streams_to_close()) streams.close_tcp_stream(key);
}

// Sends until the relay manager has nothing more to send. streams may be null, in which case TCP
// packets fail as not connected; udp_sockets must be valid as soon as a UDP packet comes up.
Task<void> send_release_packets(TurnRelayer* relayer, TcpTransportState* streams,
                                const UdpSocketTable* udp_sockets) {
  while (auto p = relayer->next_transmit()) {
    const FourTuple key{p->transport.local, p->transport.peer};
    IoResult<void> sent;
    if (p->transport.protocol == rtc::Protocol::kTcp) {
      if (streams && streams->is_turn_stream(key))
        sent = co_await write_framed(streams, std::move(*p));
      else
        sent = io_fail(
            IoError{IoErrorKind::Other,
                    boost::system::errc::make_error_code(boost::system::errc::not_connected),
                    "TURN stream closed"});
    } else {
      auto it = udp_sockets->find(p->transport.local);
      // With no socket for the local address the packet is dropped, and no transport failure is
      // reported.
      if (it == udp_sockets->end()) continue;
      // A copy of the pointer keeps the socket alive while the send is suspended.
      auto socket = it->second;
      auto r = co_await socket->send_to(p->payload, to_asio(p->transport.peer));
      if (!r) sent = io_fail(r.error());
    }
    if (!sent) {
      turn_lifecycle_log().debug("TURN release to {} not sent: {}", key.peer_addr,
                                 sent.error().display());
      relayer->note_transport_failure(key);
    }
  }
  if (streams) close_turn_streams(*relayer, *streams);
}

// Takes the relay manager by value and ends its use by the connection. With no release under way,
// or without a runtime or executor, it returns after closing streams and no task is started.
void close_turn_relayer(TurnRelayer relayer, TcpTransportState& streams,
                        const UdpSocketTable& udp_sockets, std::shared_ptr<Runtime> runtime,
                        asio::any_io_executor executor) {
  relayer.release_all();
  close_turn_streams(relayer, streams);
  if (relayer.releases().empty() || !runtime || !executor) return;
  auto st = std::make_shared<ReleaseState>();
  for (const auto& [key, r] : relayer.releases()) {
    // Shares only the UDP sockets that a release still needs. TCP and TLS releases use the streams
    // taken below.
    if (r.allocation.transport != TurnTransport::Udp) continue;
    if (auto s = udp_sockets.find(r.allocation.local_address); s != udp_sockets.end())
      st->udp_sockets.emplace(s->first, s->second);
  }
  st->streams_to_take = streams.take_turn_streams();
  // Moved only now, because the loop above still reads its releases.
  st->relayer = std::move(relayer);
  st->runtime = std::move(runtime);
  spawn_task(std::move(executor), turn_release_task(st), "turn_release_task");
}

uint64_t running_release_tasks() { return release_tasks.load(); }

}  // namespace webrtc
