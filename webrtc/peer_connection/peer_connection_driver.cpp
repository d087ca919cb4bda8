#include "webrtc/peer_connection/peer_connection_driver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/errc.hpp>

#include "tq-base/log.hpp"
#include "webrtc/peer_connection/driver_deadline.hpp"
#include "webrtc/peer_connection/driver_flush.hpp"
#include "webrtc/peer_connection/driver_inbound.hpp"
#include "webrtc/peer_connection/transport/turn_lifecycle.hpp"

namespace webrtc {

namespace asio = boost::asio;

namespace {

auto& log() {
  static auto l = tq::base::logger("webrtc::peer_connection::driver");
  return l;
}
LogLimiter recv_errors;
LogLimiter tcp_read_errors;

constexpr size_t kDatagramBuffer = 2000;
constexpr size_t kSegmentBuffer = 1500;
constexpr size_t kMaxReceiveSegments = 64;
constexpr int kUdpReceiveBuffer = 2 << 20;
constexpr int kUdpGro = 104;  // UDP_GRO, which older C library headers lack

size_t receive_buffer_size(const UdpSocket& s, bool offloads) {
  size_t segments = offloads ? s.gro_segments() : 1;
  if (segments < 2) return kDatagramBuffer;
  return kSegmentBuffer * std::min(segments, kMaxReceiveSegments);
}

bool transient_recv_error(const IoError& e) {
  namespace errc = boost::system::errc;
  return e.kind == IoErrorKind::WouldBlock || e.code == errc::connection_refused ||
         e.code == errc::connection_reset || e.code == errc::timed_out ||
         e.code == errc::interrupted || e.code == errc::resource_unavailable_try_again;
}

rtc::Error io_error(const IoError& e) { return rtc::Error{rtc::ErrorKind::kGeneral, e.display()}; }

using Ready = std::shared_ptr<PeerConnectionDriver::ReadySet>;

// The armed sources. Each posts one completion, unless it was cancelled first.
Task<void> recv_source(Ready ready, uint64_t generation, size_t index,
                       std::shared_ptr<UdpSocket> socket,
                       std::shared_ptr<std::vector<uint8_t>> buffer) {
  std::span<uint8_t> bufs[1] = {*buffer};
  RecvMeta meta[1];
  auto r = co_await socket->recv_many(bufs, meta);
  if (!r && r.error().code == asio::error::operation_aborted) co_return;
  PeerConnectionDriver::UdpDone done;
  done.index = index;
  done.generation = generation;
  if (r)
    done.result = meta[0].len;
  else
    done.result = io_fail(r.error());
  done.meta = meta[0];
  ready->post(std::move(done));
}

Task<void> accept_source(Ready ready, uint64_t generation, rtc::SocketAddress local,
                         std::shared_ptr<TcpListener> listener) {
  auto r = co_await listener->accept();
  if (!r && r.error().code == asio::error::operation_aborted) co_return;
  ready->post(PeerConnectionDriver::AcceptDone{local, generation, std::move(r)});
}

Task<void> read_source(Ready ready, uint64_t generation, FourTuple key,
                       std::shared_ptr<TcpStream> stream) {
  auto buffer = std::make_shared<std::vector<uint8_t>>(kTcpReadSize);
  auto r = co_await stream->read(*buffer);
  if (!r && r.error().code == asio::error::operation_aborted) co_return;
  ready->post(PeerConnectionDriver::ReadDone{key, generation, std::move(r), buffer});
}

Task<void> command_source(Ready ready, primitives::BoundedQueue<DriverEvent> events) {
  auto e = co_await events.recv();
  ready->post(PeerConnectionDriver::CommandDone{std::move(e)});
}

// Lives across turns while their deadline stays the same; it then reports for the turn that
// is waiting when it fires.
Task<void> timer_source(Ready ready, std::shared_ptr<Runtime> runtime, Duration d, uint64_t id) {
  const bool ran = co_await runtime->sleep_unless_cancelled(d);
  if (!ran) co_return;
  if (ready->live_timer == id) ready->live_timer = 0;
  ready->post(PeerConnectionDriver::TimerDone{ready->timer_turn});
}

Task<void> notifier_source(Ready ready, std::shared_ptr<primitives::Notify::Listener> listener,
                           uint64_t turn) {
  co_await listener->wait();
  ready->post(PeerConnectionDriver::NotifierDone{turn});
}

void spawn_source(asio::any_io_executor ex, Task<void> task,
                  std::shared_ptr<asio::cancellation_signal> signal) {
  // The signal rides along in the handler, so it lives as long as the operation it cancels.
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

IoError errno_error() { return IoError::from_errno(errno); }

// Configured texts to the addresses to bind: specific ones as they are, wildcards expanded.
Task<rtc::Result<void>> plan_bind_list(std::shared_ptr<Runtime> rt, std::vector<std::string> texts,
                                       std::vector<LocalBindAddress>* out, InterfaceSource source) {
  for (const auto& text : texts) {
    auto resolved = co_await rt->resolve_host(text);
    if (!resolved) co_return tq::Unexpected(io_error(resolved.error()));
    for (const auto& ep : *resolved) {
      auto a = to_rtc(ep);
      if (a.is_unspecified()) {
        expand_local_addresses(a, *out, source);
        continue;
      }
      bool present = false;
      for (const auto& e : *out) present = present || e.addr == a;
      if (!present) out->push_back({a, false});
    }
  }
  co_return rtc::Result<void>{};
}

}  // namespace

PeerConnectionDriver::PeerConnectionDriver(DriverContext context, DriverOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      inner_(context_.inner),
      rng_(std::random_device{}()),
      ice_servers_(context_.ice_servers),
      ice_transport_policy_(context_.ice_transport_policy) {}

PeerConnectionDriver::~PeerConnectionDriver() {
  cancel_sources();
  for (auto& s : turn_signals_) s->emit(asio::cancellation_type::terminal);
  if (timer_signal_) timer_signal_->emit(asio::cancellation_type::terminal);
  if (command_signal_) command_signal_->emit(asio::cancellation_type::terminal);
  // Every way out of the loop hands the relay manager over exactly once.
  release_relayer();
}

std::shared_ptr<asio::cancellation_signal> SourceSignals::add() {
  if (signals_.size() >= prune_at_) {
    // A running source's handler holds its signal too; only finished ones are dropped here.
    std::erase_if(signals_, [](const auto& s) { return s.use_count() == 1; });
    prune_at_ = std::max(kFirstPrune, 2 * signals_.size());
  }
  return signals_.emplace_back(std::make_shared<asio::cancellation_signal>());
}

void SourceSignals::cancel_all() {
  for (auto& s : signals_) s->emit(asio::cancellation_type::terminal);
  signals_.clear();
  prune_at_ = kFirstPrune;
}

std::shared_ptr<asio::cancellation_signal> PeerConnectionDriver::new_signal(bool per_bind) {
  if (per_bind) return bind_signals_.add();
  return turn_signals_.emplace_back(std::make_shared<asio::cancellation_signal>());
}

void PeerConnectionDriver::cancel_sources() {
  bind_signals_.cancel_all();
  ++generation_;
}

void PeerConnectionDriver::release_relayer() {
  if (relayer_closed_) return;
  relayer_closed_ = true;
  auto old = std::exchange(
      t_.relayer, TurnRelayer({}, {}, ice_transport_policy_, std::nullopt, inner_->runtime));
  old.close();
  if (!old.has_allocations_or_releases()) return;
  close_turn_relayer(std::move(old), t_.tcp, t_.udp_sockets, inner_->runtime,
                     executor_ ? *executor_ : boost::asio::any_io_executor{});
}

void PeerConnectionDriver::arm_timer(Instant at, Duration sleep) {
  ready_->timer_turn = turn_;
  // Most turns end with the deadline the last one had (an idle connection, a flood between two
  // timer moves): the running timer serves, instead of a new one a turn.
  if (ready_->live_timer != 0 && ready_->live_timer == timer_id_ && timer_at_ == at) return;
  if (timer_signal_) timer_signal_->emit(asio::cancellation_type::terminal);
  timer_signal_ = std::make_shared<asio::cancellation_signal>();
  timer_at_ = at;
  ready_->live_timer = ++timer_id_;
  spawn_source(*executor_, timer_source(ready_, inner_->runtime, sleep, timer_id_), timer_signal_);
}

void PeerConnectionDriver::arm_udp(size_t index) {
  const auto& e = receives_[index];
  spawn_source(*executor_, recv_source(ready_, generation_, index, e.socket, e.buffer),
               new_signal(true));
}

void PeerConnectionDriver::arm_accept(rtc::SocketAddress local,
                                      std::shared_ptr<TcpListener> listener) {
  spawn_source(*executor_, accept_source(ready_, generation_, local, std::move(listener)),
               new_signal(true));
}

void PeerConnectionDriver::arm_read(FourTuple key, std::shared_ptr<TcpStream> stream,
                                    std::shared_ptr<CancelToken> token) {
  if (!stream) return;
  auto signal = new_signal(true);
  if (token) {
    std::weak_ptr<asio::cancellation_signal> weak = signal;
    token->on_cancel = [weak] {
      if (auto s = weak.lock()) s->emit(asio::cancellation_type::terminal);
    };
  }
  spawn_source(*executor_, read_source(ready_, generation_, key, std::move(stream)), signal);
}

void PeerConnectionDriver::arm_command() {
  command_signal_ = std::make_shared<asio::cancellation_signal>();
  spawn_source(*executor_, command_source(ready_, context_.events), command_signal_);
}

void PeerConnectionDriver::build_receive_set() {
  receives_.clear();
  size_t largest = kDatagramBuffer;
  auto add = [&](rtc::SocketAddress local, std::shared_ptr<UdpSocket> s, bool mdns) {
    size_t size = receive_buffer_size(*s, !options_.disable_offloads);
    largest = std::max(largest, size);
    receives_.push_back({local, std::move(s), std::make_shared<std::vector<uint8_t>>(size), mdns});
  };
  for (const auto& [local, s] : t_.udp_sockets) add(local, s, false);
  if (t_.mdns_socket)
    if (auto local = t_.mdns_socket->local_addr()) add(to_rtc(*local), t_.mdns_socket, true);
  live_receives_ = receives_.size();
  // A rebind may bring sockets that coalesce more than the ones before.
  if (drain_buffer_.size() < largest) drain_buffer_.assign(largest, 0);
  for (size_t i = 0; i < receives_.size(); ++i) arm_udp(i);
}

Task<IoResult<std::shared_ptr<UdpSocket>>> PeerConnectionDriver::bind_udp_socket(
    rtc::SocketAddress addr) {
  auto ep = to_asio(addr);
  int fd =
      ::socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return io_fail(errno_error());
  if (!addr.is_v4()) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // Room for the bursts a peer sends while this process is not scheduled; the system's
  // default (about 200 KB) overflows within milliseconds at a busy machine's data rate, and
  // every datagram dropped there costs the SCTP association its window. The system caps it
  // at its own maximum; a refusal leaves the default.
  int receive_buffer = kUdpReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    auto e = errno_error();
    ::close(fd);
    co_return io_fail(e);
  }
  auto socket = co_await inner_->runtime->bind_udp(fd);
  // Without offloads a receive takes one datagram into a buffer of one datagram's size: the
  // kernel must not coalesce them, or a batch would be cut to that size.
  int off = 0;
  if (socket && options_.disable_offloads) ::setsockopt(fd, SOL_UDP, kUdpGro, &off, sizeof off);
  co_return socket;
}

Task<IoResult<std::shared_ptr<TcpListener>>> PeerConnectionDriver::bind_tcp_listener(
    rtc::SocketAddress addr) {
  auto ep = to_asio(addr);
  int fd =
      ::socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return io_fail(errno_error());
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!addr.is_v4()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, 128) != 0) {
    auto e = errno_error();
    ::close(fd);
    co_return io_fail(e);
  }
  co_return co_await inner_->runtime->bind_tcp_listener(fd);
}

Task<void> PeerConnectionDriver::bind_mdns_socket() {
  t_.mdns_socket.reset();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kMdnsPort);
  ::inet_pton(AF_INET, "224.0.0.251", &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    log()->debug("No mDNS socket: {}", errno_error().display());
    ::close(fd);
    co_return;
  }
  // Join the group on every interface we bound; one that cannot is left out.
  size_t joined = 0;
  for (const auto& [local, s] : t_.udp_sockets) {
    if (!local.is_v4()) continue;
    ip_mreq m{};
    m.imr_multiaddr = a.sin_addr;
    std::memcpy(&m.imr_interface, local.raw().data(), 4);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
      if (joined++ == 0) ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, 4);
    }
  }
  if (joined == 0) {
    log()->debug("No mDNS socket: no bound interface joins the multicast group");
    ::close(fd);
    co_return;
  }
  auto s = co_await inner_->runtime->bind_udp(fd);
  if (s) t_.mdns_socket = *s;
}

Task<rtc::Result<void>> PeerConnectionDriver::rebind_transports() {
  // The old sockets' relays cannot outlive them: their releases go out now and are abandoned.
  t_.relayer.release_all();
  co_await send_transmit(&t_);
  for (const auto& key : t_.relayer.take_streams_to_close()) t_.tcp.close_tcp_stream(key);
  t_.relayer.abandon_releases();
  for (const auto& key : t_.relayer.take_streams_to_close()) t_.tcp.close_tcp_stream(key);
  release_relayer();
  for (const auto& key : t_.tcp.take_closed_turn_streams()) t_.relayer.note_stream_closed(key);
  std::vector<LocalBindAddress> udp_list, tcp_list;
  auto udp_planned =
      co_await plan_bind_list(inner_->runtime, context_.udp_addrs, &udp_list, options_.interfaces);
  if (!udp_planned) co_return udp_planned;
  auto tcp_planned =
      co_await plan_bind_list(inner_->runtime, context_.tcp_addrs, &tcp_list, options_.interfaces);
  if (!tcp_planned) co_return tcp_planned;

  std::map<rtc::SocketAddress, std::shared_ptr<UdpSocket>> udp;
  std::map<rtc::SocketAddress, std::shared_ptr<TcpListener>> listeners;
  for (const auto& e : udp_list) {
    auto s = co_await bind_udp_socket(e.addr);
    if (!s) {
      if (e.expanded)
        log()->warn("Skipping UDP bind on local address {}: {}", e.addr, s.error().display());
      else
        log()->error("Failed to bind UDP on address {}: {}", e.addr, s.error().display());
      continue;
    }
    if (auto local = (*s)->local_addr()) udp[to_rtc(*local)] = *s;
  }
  for (const auto& e : tcp_list) {
    auto l = co_await bind_tcp_listener(e.addr);
    if (!l) {
      if (e.expanded)
        log()->warn("Skipping TCP bind on local address {}: {}", e.addr, l.error().display());
      else
        log()->error("Failed to bind TCP on address {}: {}", e.addr, l.error().display());
      continue;
    }
    if (auto local = (*l)->local_addr()) listeners[to_rtc(*local)] = *l;
  }
  if (udp.empty() && listeners.empty())
    co_return rtc::fail("no udp_sockets or tcp_listeners available");

  t_.udp_sockets = std::move(udp);
  t_.segmentation_off.clear();
  if (options_.disable_offloads)
    for (const auto& [local, s] : t_.udp_sockets) t_.segmentation_off.insert(local);
  if (options_.mdns_enabled) co_await bind_mdns_socket();
  std::vector<rtc::SocketAddress> locals;
  for (const auto& [local, s] : t_.udp_sockets) locals.push_back(local);
  t_.gatherer = StunGatherer(locals, ice_servers_, ice_transport_policy_, inner_->runtime);
  t_.relayer = TurnRelayer(locals, ice_servers_, ice_transport_policy_,
                           options_.turn_refresh_interval, inner_->runtime);
  relayer_closed_ = false;
  t_.tcp = TcpTransportState(
      std::move(listeners),
      [this](rtc::SocketAddress local, std::shared_ptr<TcpListener> l) {
        arm_accept(local, std::move(l));
      },
      [this](FourTuple key, std::shared_ptr<TcpStream> s, std::shared_ptr<CancelToken> token) {
        arm_read(key, std::move(s), std::move(token));
      });
  co_return rtc::Result<void>{};
}

Task<std::optional<Instant>> PeerConnectionDriver::core_deadline() {
  auto core = co_await inner_->connection->lock();
  co_return core->poll_timeout();
}

Task<rtc::Result<void>> PeerConnectionDriver::handle_timeout(Instant now) {
  if (auto r = t_.gatherer.handle_timeout(now); !r) co_return r;
  if (auto r = t_.relayer.handle_timeout(now); !r) co_return rtc::fail(r.error().display());
  auto core = co_await inner_->connection->lock();
  drain_core(*core);
  auto r = core->handle_timeout(now);
  drain_core(*core);
  co_return r;
}

Task<rtc::Result<void>> PeerConnectionDriver::flush() {
  co_await flush_gatherer(&t_);
  co_await send_transmit(&t_);
  std::vector<rtc::TaggedPacket> packets;
  {
    auto core = co_await inner_->connection->lock();
    drain_core(*core);
    packets = std::exchange(core_packets_, {});
  }
  if (!packets.empty()) co_await flush_core_packets(&t_, std::move(packets));
  co_await send_transmit(&t_);
  for (const auto& key : t_.tcp.take_closed_turn_streams()) {
    log()->debug("TURN stream {} -> {} closed", key.local_addr, key.peer_addr);
    t_.relayer.note_stream_closed(key);
  }
  co_return rtc::Result<void>{};
}

Task<rtc::Result<void>> PeerConnectionDriver::feed_relayed() {
  std::vector<rtc::TaggedPacket> relayed;
  while (auto p = t_.relayer.poll_relayed()) relayed.push_back(std::move(*p));
  if (relayed.empty()) co_return rtc::Result<void>{};
  auto core = co_await inner_->connection->lock();
  for (const auto& p : relayed) {
    drain_core(*core);
    // A refused relayed packet is dropped like a direct one; the connection goes on.
    if (auto r = core->handle_receive(p.now, p); !r && recv_errors.allow())
      log()->error("handle_read error: {}", r.error().display());
    drain_core(*core);
  }
  co_return rtc::Result<void>{};
}

void PeerConnectionDriver::drain_core(rtc::RTCPeerConnection& core) {
  while (auto p = core.poll_transmit()) core_packets_.push_back(std::move(*p));
  while (auto e = core.poll_event()) core_events_.push_back(std::move(*e));
}

Task<rtc::Result<void>> PeerConnectionDriver::feed_core(rtc::TaggedPacket packet) {
  auto core = co_await inner_->connection->lock();
  // The core wants its outputs taken after every input; they wait here for the turn's flush
  // and event step, in the order they came.
  drain_core(*core);
  auto r = core->handle_receive(packet.now, packet);
  drain_core(*core);
  co_return r;
}

CoreInput PeerConnectionDriver::core_input() {
  return [this](rtc::TaggedPacket p) { return feed_core(std::move(p)); };
}

Task<rtc::Result<void>> PeerConnectionDriver::handle_udp(UdpDone done) {
  if (done.generation != generation_ || done.index >= receives_.size())
    co_return rtc::Result<void>{};
  auto& entry = receives_[done.index];
  if (!done.result) {
    if (transient_recv_error(done.result.error())) {
      log()->trace("Transient socket recv error on {}: {}", entry.local,
                   done.result.error().display());
      arm_udp(done.index);
      co_return rtc::Result<void>{};
    }
    log()->error("Socket recv error on {}: {}", entry.local, done.result.error().display());
    if (entry.mdns)
      t_.mdns_socket.reset();
    else
      t_.udp_sockets.erase(entry.local);
    if (--live_receives_ == 0 && t_.tcp.listeners().empty())
      co_return tq::Unexpected(io_error(done.result.error()));
    co_return rtc::Result<void>{};
  }
  auto runtime = inner_->runtime;
  auto now = [runtime] { return runtime->now(); };
  const auto local = entry.local;
  const bool mdns = entry.mdns;
  auto socket = entry.socket;
  auto buffer = entry.buffer;
  log()->trace("Received {} bytes from {} to {}", *done.result, to_rtc(done.meta.addr), local);
  // Arguments are named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto input = core_input();
  ReceivedBatch batch{local, to_rtc(done.meta.addr), std::span(*buffer).first(*done.result),
                      done.meta.stride, mdns};
  co_await handle_datagram_batch(&t_, now, input, batch);
  if (done.generation != generation_) co_return rtc::Result<void>{};
  // A burst costs one wake-up: take what else is ready on this socket now. The receive is
  // armed again only after this: an armed receive reads at once when data waits, and what it
  // read would be handled after everything drained here, out of order.
  for (size_t i = 0; i < kMaxDrain; ++i) {
    std::span<uint8_t> bufs[1] = {drain_buffer_};
    RecvMeta meta[1];
    auto r = socket->try_recv_many(bufs, meta);
    if (!r || *r == 0) break;
    ReceivedBatch more{local, to_rtc(meta[0].addr), std::span(drain_buffer_).first(meta[0].len),
                       meta[0].stride, mdns};
    co_await handle_datagram_batch(&t_, now, input, more);
    if (done.generation != generation_) co_return rtc::Result<void>{};
  }
  arm_udp(done.index);
  co_return rtc::Result<void>{};
}

Task<void> PeerConnectionDriver::handle_read(ReadDone done) {
  if (done.generation != generation_) co_return;
  auto outcome = t_.tcp.handle_tcp_read(
      inner_->runtime->now(), done.key, done.result,
      done.buffer ? std::span<const uint8_t>(*done.buffer) : std::span<const uint8_t>());
  for (auto& p : outcome.packets) {
    if (outcome.turn) {
      if (t_.relayer.demux_inbound(p).kind == TurnDemuxResult::Kind::NotTurn) continue;
      if (auto r = t_.relayer.handle_inbound(std::move(p)); !r && tcp_read_errors.allow())
        log()->error("handle_read error on a TURN stream: {}", r.error().display());
    } else {
      auto input = core_input();
      auto r = co_await handle_datagram(&t_, input, std::move(p));
      if (!r && tcp_read_errors.allow())
        log()->error("handle_read error on TCP: {}", r.error().display());
    }
  }
  for (const auto& key : t_.tcp.take_closed_turn_streams()) {
    log()->debug("TURN stream {} -> {} closed", key.local_addr, key.peer_addr);
    t_.relayer.note_stream_closed(key);
  }
}

Task<rtc::Result<void>> PeerConnectionDriver::run() {
  executor_ = co_await asio::this_coro::executor;
  ready_ = std::make_shared<ReadySet>(*executor_);
  auto bound = co_await rebind_transports();
  if (!bound) {
    (void)context_.start.try_send(tq::Unexpected(bound.error()));
    co_return bound;
  }
  (void)context_.start.try_send(DriverStartResult{});
  build_receive_set();
  arm_command();

  for (;;) {
    ++turn_;
    if (inner_->closed.load()) {
      // What the core queued as it closed (its SCTP and DTLS goodbyes) still goes out, so the
      // peer learns of the close at once rather than by a time-out.
      co_await flush();
      release_relayer();
      co_return rtc::Result<void>{};
    }
    inner_->write_pending.store(false);
    co_await flush();
    // What came through a relay goes into the core before its events are taken: the packet
    // that starts a remote track, or a channel's first message, comes with the event that
    // announces it, and would otherwise be delivered before its track or channel exists.
    if (auto r = co_await feed_relayed(); !r) co_return r;
    co_await handle_core_events();
    if (co_await deliver_media_items()) continue;

    // Deadlines.
    if (inner_->data_channel_send_limit != kNoSendLimit) inner_->writable_notify->notify_all();
    auto core_at = co_await core_deadline();
    auto now = inner_->runtime->now();
    auto deadline =
        earliest_deadline(now, core_at, t_.gatherer.poll_timeout(), t_.relayer.poll_timeout());
    auto decision = decide_deadline(deadline, now, last_direct_timeout_);
    if (decision.handle_now) {
      if (auto r = co_await handle_timeout(now); !r) co_return r;
      continue;
    }
    arm_timer(now + decision.sleep, decision.sleep);
    if (has_parked_events()) {
      std::shared_ptr<primitives::Notify::Listener> listener = inner_->driver_wake->listen();
      if (co_await retry_parked_data_channel_events())
        spawn_source(*executor_, notifier_source(ready_, listener, turn_), new_signal(false));
    }

    // Wait for a ready source and take one of them at random.
    std::optional<Completion> picked;
    bool waited = false;
    while (!(picked = take_ready(ready_->items, turn_, rng_))) {
      ready_->waiting = true;
      waited = true;
      auto [ec] = co_await ready_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      ready_->waiting = false;
      ready_->wake.expires_at(asio::steady_timer::time_point::max());
      (void)ec;
    }
    for (auto& s : turn_signals_) s->emit(asio::cancellation_type::terminal);
    turn_signals_.clear();
    // Under a flood a source is ready at every turn and the loop would never give its thread
    // back: the application's tasks on the same executor would wait for the flood to end.
    busy_turns_ = waited ? 0 : busy_turns_ + 1;
    if (busy_turns_ >= kBusyTurnsBeforeYield) {
      busy_turns_ = 0;
      co_await inner_->runtime->yield_now();
    }

    if (auto* c = std::get_if<CommandDone>(&*picked)) {
      if (!c->event) {
        log()->trace("Driver event channel closed, exiting event loop");
        co_return rtc::Result<void>{};
      }
      if (std::holds_alternative<driver_event::IceGathering>(*c->event) &&
          inner_->ice_restart_pending.exchange(false)) {
        cancel_sources();
        receives_.clear();
        auto r = co_await rebind_transports();
        if (!r) {
          log()->error("Failed to rebind transports for ICE restart: {}", r.error().display());
          co_return r;
        }
        build_receive_set();
        std::string addrs;
        for (const auto& [local, s] : t_.udp_sockets)
          addrs += (addrs.empty() ? "" : ", ") + local.to_string();
        log()->debug("ICE restart rebound transports; local addrs now [{}]", addrs);
      }
      if (co_await handle_event(std::move(*c->event))) {
        co_await flush();
        log()->trace("Driver event channel closed, exiting event loop");
        co_return rtc::Result<void>{};
      }
      arm_command();
    } else if (auto* u = std::get_if<UdpDone>(&*picked)) {
      if (auto r = co_await handle_udp(std::move(*u)); !r) co_return r;
    } else if (auto* a = std::get_if<AcceptDone>(&*picked)) {
      if (a->generation == generation_)
        (void)t_.tcp.handle_tcp_accept(a->listener, std::move(a->result));
    } else if (auto* rd = std::get_if<ReadDone>(&*picked)) {
      co_await handle_read(std::move(*rd));
    } else if (std::holds_alternative<TimerDone>(*picked)) {
      if (auto r = co_await handle_timeout(inner_->runtime->now()); !r) co_return r;
    }
    // NotifierDone: the next turn retries the parked items.
    // What a relay brought in goes into the core now, as a direct packet does in its handler:
    // what the core answers (acknowledgements, check responses) leaves at the next turn's
    // flush, not one turn and a wait for a source later.
    if (auto r = co_await feed_relayed(); !r) co_return r;
  }
}

std::optional<PeerConnectionDriver::Completion> PeerConnectionDriver::take_ready(
    std::vector<Completion>& items, uint64_t turn, std::mt19937_64& rng) {
  std::erase_if(items, [turn](const Completion& c) {
    if (auto* t = std::get_if<TimerDone>(&c)) return t->turn != turn;
    if (auto* n = std::get_if<NotifierDone>(&c)) return n->turn != turn;
    return false;
  });
  if (items.empty()) return std::nullopt;
  std::uniform_int_distribution<size_t> pick(0, items.size() - 1);
  const size_t at = pick(rng);
  Completion out = std::move(items[at]);
  items.erase(items.begin() + static_cast<ptrdiff_t>(at));
  return out;
}

std::unique_ptr<Driver> make_peer_connection_driver(DriverContext context, DriverOptions options) {
  return std::make_unique<PeerConnectionDriver>(std::move(context), std::move(options));
}

}  // namespace webrtc
