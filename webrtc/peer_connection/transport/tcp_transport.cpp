/*
 * Keeps the table of TCP streams and moves bytes between them and the driver's packets. An
 * accepted or connected stream is registered under its address pair, which arms its first read;
 * each completion comes back through handle_tcp_read, which cuts the bytes into packets and then
 * either arms the next read or drops the stream. handles_ holds the sockets and entries_ the
 * framing state for the same keys, so both change together. Outgoing packets go through
 * write_framed, which picks the TURN writer's queue or a direct prefixed write by the kind of
 * entry.
 */
#include "webrtc/peer_connection/transport/tcp_transport.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/system/errc.hpp>

#include "tq-base/log.hpp"

namespace webrtc {

namespace {

auto& log() {
  static auto l = tq::base::logger("webrtc::peer_connection::transport::tcp_transport");
  return l;
}

namespace errc = boost::system::errc;

}  // namespace

TcpTransportState::TcpTransportState(
    std::map<rtc::SocketAddress, std::shared_ptr<TcpListener>> listeners,
    AcceptStarter start_accept, ReadStarter start_read)
    : listeners_(std::move(listeners)),
      start_accept_(std::move(start_accept)),
      start_read_(std::move(start_read)) {
  // Without a starter nothing is accepted, but the listeners still yield candidates.
  if (start_accept_)
    for (auto& [addr, listener] : listeners_) start_accept_(addr, listener);
}

TcpTransportState::~TcpTransportState() {
  // The token and the writer are shared with others, so releasing the table's references need not
  // end them; each is told explicitly. ICE-TCP entries hold neither.
  for (auto& [key, entry] : entries_) {
    if (auto* turn = std::get_if<TurnEntry>(&entry)) {
      if (turn->cancel) turn->cancel->cancel();
      if (turn->writer) turn->writer->close();
    }
  }
}

std::vector<rtc::ice::RTCIceCandidateInit> TcpTransportState::gather_tcp_candidates() const {
  std::vector<rtc::ice::RTCIceCandidateInit> out;
  for (const auto& [addr, listener] : listeners_) {
    // An address that gives no candidate is skipped without an error, and the passive and active
    // ones are tried separately, so one can be missing while the other is offered.
    if (auto c =
            rtc::ice::make_host_candidate(addr, rtc::Protocol::kTcp, rtc::ice::TcpType::kPassive))
      out.push_back(rtc::ice::to_init(*c));
    auto active = addr;
    active.set_port(9);  // RFC 6544 section 4.5: active candidates carry the discard port
    if (auto c =
            rtc::ice::make_host_candidate(active, rtc::Protocol::kTcp, rtc::ice::TcpType::kActive))
      out.push_back(rtc::ice::to_init(*c));
  }
  return out;
}

std::optional<FourTuple> TcpTransportState::handle_tcp_accept(
    const rtc::SocketAddress& listener, IoResult<TcpListener::Accepted> accepted) {
  auto it = listeners_.find(listener);
  // One arming covers one accept, so a failed accept must arm again as well, or the listener would
  // take no more connections. A listener that is not in the table is left unarmed.
  auto rearm = [&] {
    if (it != listeners_.end() && start_accept_) start_accept_(it->first, it->second);
  };
  if (!accepted) {
    log()->error("TCP accept error: {}", accepted.error().display());
    rearm();
    return std::nullopt;
  }
  rearm();
  auto& a = *accepted;
  // A listener bound to a wildcard address says nothing about the interface a peer reached, so the
  // stream's own address is preferred for the key.
  rtc::SocketAddress local = listener;
  // A stream whose own address cannot be read stands under its listener's.
  if (a.stream && a.stream->local_addr().port() != 0) local = to_rtc(a.stream->local_addr());
  FourTuple key{local, to_rtc(a.remote)};
  log()->trace("Accepted TCP stream on {} from {}", key.local_addr, key.peer_addr);
  register_tcp_stream(key, std::move(a.stream));
  return key;
}

// Puts an ICE-TCP stream in the table, replacing whatever stood under the key. A replaced TURN
// stream is shut down here but not added to closed_turn_streams_, so take_closed_turn_streams does
// not report it.
void TcpTransportState::register_tcp_stream(const FourTuple& key,
                                            std::shared_ptr<TcpStream> stream) {
  handles_.insert_or_assign(key, std::move(stream));
  auto old = entries_.find(key);
  if (old != entries_.end()) {
    if (auto* turn = std::get_if<TurnEntry>(&old->second)) {
      if (turn->cancel) turn->cancel->cancel();
      if (turn->writer) turn->writer->close();
    }
  }
  // A fresh entry starts with an empty buffer; half a frame from the old stream would otherwise
  // shift each boundary of the new one.
  entries_.insert_or_assign(key, IceTcpEntry{});
  // Comes last because start_tcp_read looks the key up in both maps.
  start_tcp_read(key);
}

void TcpTransportState::register_turn_stream(const FourTuple& key,
                                             std::shared_ptr<TcpStream> stream,
                                             std::shared_ptr<TurnStreamShared> writer,
                                             std::shared_ptr<Runtime> runtime) {
  handles_.insert_or_assign(key, std::move(stream));
  if (auto old = entries_.find(key); old != entries_.end()) {
    if (auto* turn = std::get_if<TurnEntry>(&old->second)) {
      if (turn->cancel) turn->cancel->cancel();
      if (turn->writer) turn->writer->close();
    }
  }
  // The token is null only until the next line: start_tcp_read finds the TURN entry and stores a
  // new one in it.
  entries_.insert_or_assign(key, TurnEntry{{}, std::move(writer), std::move(runtime), nullptr});
  start_tcp_read(key);
}

// Moves ownership of the TURN streams to the caller. Bytes of a message still incomplete in an
// entry's buffer are discarded with the entry, and none of the keys is recorded as closed, since
// the streams live on elsewhere.
std::vector<TcpTransportState::TakenTurnStream> TcpTransportState::take_turn_streams() {
  std::vector<TakenTurnStream> out;
  for (auto e = entries_.begin(); e != entries_.end();) {
    auto* turn = std::get_if<TurnEntry>(&e->second);
    if (!turn) {
      ++e;
      continue;
    }
    if (turn->cancel) turn->cancel->cancel();
    auto h = handles_.find(e->first);
    // The socket is copied out before its handle is erased below; a key without a handle yields a
    // null stream, which the caller has to expect.
    out.push_back({e->first, h == handles_.end() ? nullptr : h->second, std::move(turn->writer),
                   std::move(turn->runtime)});
    if (h != handles_.end()) handles_.erase(h);
    e = entries_.erase(e);
  }
  return out;
}

// Arms the next read of a stream. It does nothing for a key without a handle, so callers may use
// it without checking that the stream is still there.
void TcpTransportState::start_tcp_read(const FourTuple& key) {
  auto h = handles_.find(key);
  if (h == handles_.end() || !start_read_) return;
  std::shared_ptr<CancelToken> token;
  auto e = entries_.find(key);
  if (e != entries_.end()) {
    if (auto* turn = std::get_if<TurnEntry>(&e->second)) {
      // A cancelled token stays cancelled, so each TURN read gets its own. An ICE-TCP read is
      // started with a null token and cannot be cancelled from this table.
      token = std::make_shared<CancelToken>();
      turn->cancel = token;
    }
  }
  start_read_(key, h->second, std::move(token));
}

bool TcpTransportState::is_turn_stream(const FourTuple& key) const {
  auto e = entries_.find(key);
  return e != entries_.end() && std::holds_alternative<TurnEntry>(e->second);
}

std::shared_ptr<TcpStream> TcpTransportState::stream(const FourTuple& key) const {
  auto h = handles_.find(key);
  return h == handles_.end() ? nullptr : h->second;
}

std::shared_ptr<TurnStreamShared> TcpTransportState::turn_writer(const FourTuple& key) const {
  auto e = entries_.find(key);
  if (e == entries_.end()) return nullptr;
  auto* turn = std::get_if<TurnEntry>(&e->second);
  return turn ? turn->writer : nullptr;
}

std::shared_ptr<Runtime> TcpTransportState::turn_runtime(const FourTuple& key) const {
  auto e = entries_.find(key);
  if (e == entries_.end()) return nullptr;
  auto* turn = std::get_if<TurnEntry>(&e->second);
  return turn ? turn->runtime : nullptr;
}

bool is_transient_read_error(const IoError& error, bool turn_stream) {
  // The kind is looked at first, so a would-block counts as transient whatever code came with it.
  if (error.kind == IoErrorKind::WouldBlock) return true;
  const auto& ec = error.code;
  if (ec == errc::interrupted || ec == errc::operation_would_block ||
      ec == errc::resource_unavailable_try_again)
    return true;
  if (turn_stream) return false;
  return ec == errc::connection_refused || ec == errc::connection_reset || ec == errc::timed_out;
}

// Handles one finished read. The paths that keep the stream end in start_tcp_read and the others
// in drop_tcp_stream; a path with neither would leave the stream registered but silent.
TcpTransportState::ReadOutcome TcpTransportState::handle_tcp_read(Instant now, const FourTuple& key,
                                                                  const IoResult<size_t>& result,
                                                                  std::span<const uint8_t> buffer) {
  ReadOutcome out;
  // Taken before anything can drop the stream, because afterwards the entry is gone and its kind
  // can no longer be looked up.
  out.turn = is_turn_stream(key);
  if (!result) {
    if (is_transient_read_error(result.error(), out.turn)) {
      log()->trace("Transient TCP read error on {}: {}", key, result.error().display());
      start_tcp_read(key);
    } else {
      log()->error("TCP read error on {}: {}", key, result.error().display());
      drop_tcp_stream(key);
    }
    return out;
  }
  // A successful read of zero bytes is TCP's end of stream. A partial message still buffered is
  // lost with the entry.
  if (*result == 0) {
    log()->trace("TCP connection EOF for {}", key);
    drop_tcp_stream(key);
    return out;
  }
  auto bytes = buffer.first(std::min(*result, buffer.size()));
  auto make = [&](std::vector<uint8_t> payload) {
    rtc::TaggedPacket p;
    p.now = now;
    p.transport = {key.local_addr, key.peer_addr, rtc::Protocol::kTcp, std::nullopt};
    p.payload = std::move(payload);
    out.packets.push_back(std::move(p));
  };
  auto e = entries_.find(key);
  if (e == entries_.end()) return out;  // bytes for a stream that is gone
  std::optional<TurnStreamFramingError> framing_error;
  if (auto* ice = std::get_if<IceTcpEntry>(&e->second)) {
    ice->framing.append(bytes);
    for (auto& f : ice->framing.take_frames()) make(std::move(f));
  } else {
    auto& turn = std::get<TurnEntry>(e->second);
    turn.framing.append(bytes);
    auto taken = turn.framing.take_messages();
    // Messages cut before a framing error are still delivered; only what follows the lost boundary
    // is given up.
    for (auto& m : taken.messages) make(std::move(m));
    framing_error = taken.error;
  }
  // The error was copied out of the branch because dropping the stream destroys the entry that e
  // points to.
  if (framing_error) {
    log()->error("TURN stream {}: {}", key, framing_error->text());
    drop_tcp_stream(key);
    return out;
  }
  // Armed only after the bytes are in the unframer, so a stream has one read at a time and its
  // chunks are appended in order.
  start_tcp_read(key);
  return out;
}

void TcpTransportState::remove_stream(const FourTuple& key, bool record_closed) {
  // The handle goes even when there is no entry, so has_stream is false afterwards in either case.
  handles_.erase(key);
  auto e = entries_.find(key);
  if (e == entries_.end()) return;
  if (auto* turn = std::get_if<TurnEntry>(&e->second)) {
    if (turn->cancel) turn->cancel->cancel();
    TurnStreamStats stats;
    // Read before close so that the log shows the writer as it stood when the stream ended;
    // without a writer the default stats are logged.
    if (turn->writer) stats = turn->writer->stats();
    log()->debug("TURN stream {} -> {} closing; its writer: {}", key.local_addr, key.peer_addr,
                 stats.to_string());
    if (turn->writer) turn->writer->close();
    // Only TURN streams are recorded, and only when the caller is to learn of the loss through
    // take_closed_turn_streams.
    if (record_closed) closed_turn_streams_.push_back(key);
  }
  entries_.erase(e);
}

void TcpTransportState::drop_tcp_stream(const FourTuple& key) { remove_stream(key, true); }

// For a close the caller asked for itself: the key is not recorded, so it does not come back as a
// lost stream. ICE-TCP streams are left alone.
void TcpTransportState::close_tcp_stream(const FourTuple& key) {
  if (!is_turn_stream(key)) return;
  remove_stream(key, false);
}

std::vector<FourTuple> TcpTransportState::take_closed_turn_streams() {
  // Leaves an empty list behind, so each loss is handed out once.
  return std::exchange(closed_turn_streams_, {});
}

// Success means different things on the two paths: a TURN packet has only been accepted by the
// writer's queue, while an ICE-TCP packet has been through write_all. The table pointer is used
// only before the one co_await, and the stream is held by its own shared pointer during the write.
Task<IoResult<void>> write_framed(TcpTransportState* tcp, rtc::TaggedPacket packet) {
  FourTuple key{packet.transport.local, packet.transport.peer};
  if (auto writer = tcp->turn_writer(key)) {
    auto runtime = tcp->turn_runtime(key);
    // STUN and ChannelData carry their own lengths, so the payload is queued without a prefix. The
    // runtime's clock stamps it, or the packet's own time when the entry has no runtime.
    auto taken = writer->enqueue(packet.payload, runtime ? runtime->now() : packet.now);
    if (!taken) co_return io_fail(std::move(taken).error());
    co_return IoResult<void>{};
  }
  auto stream = tcp->stream(key);
  if (!stream) {
    // An error, not a silent drop: the relay manager learns of a TURN stream that is gone.
    log()->trace("No TCP stream found for {}", key);
    co_return io_fail(IoError{IoErrorKind::NotFound,
                              boost::system::errc::make_error_code(errc::not_connected),
                              "no TCP stream for this pair"});
  }
  auto framed = frame_ice_tcp(packet.payload);
  if (!framed) {
    co_return io_fail(IoError{IoErrorKind::InvalidInput,
                              boost::system::errc::make_error_code(errc::message_size),
                              fmt::format("TCP packet of {} bytes does not fit its length prefix",
                                          packet.payload.size())});
  }
  // The framed bytes live in the coroutine's frame, so they outlast the wait.
  co_return co_await stream->write_all(*framed);
}

std::optional<rtc::SocketAddress> active_connect_target(const rtc::ice::Candidate& remote) {
  if (remote.protocol != rtc::Protocol::kTcp || remote.tcp_type != rtc::ice::TcpType::kPassive)
    return std::nullopt;
  // Host names (mDNS names among them) are not resolved for an active connect.
  return rtc::SocketAddress::parse_ip(remote.address, remote.port);
}

namespace {

// Takes its arguments by value because it runs as a separate task and must not refer to the frame
// that started it.
Task<void> connect_task(std::shared_ptr<Runtime> runtime, rtc::SocketAddress target,
                        IncomingStreamSink deliver) {
  log()->trace("Initiating TCP connect to {}", target);
  auto stream = co_await runtime->connect_tcp(to_asio(target));
  if (!stream) {
    log()->error("Failed to connect TCP to {}: {}", target, stream.error().display());
    co_return;
  }
  auto s = *stream;
  // The local port is normally chosen during the connect, so the key can only be read from the
  // connected socket. It must be built before s is moved into the delivery.
  FourTuple key{to_rtc(s->local_addr()), to_rtc(s->peer_addr())};
  // Port 0 means the peer address could not be read; the address dialled stands in for it.
  if (s->peer_addr().port() == 0) key.peer_addr = target;
  // Named first: g++ 12 destroys a temporary built inside a co_await expression twice, and
  // a second destruction of the delivery's frame drops the driver's event sender twice.
  auto delivered = deliver(key, std::move(s));
  co_await std::move(delivered);
}

}  // namespace

Task<void> tcp_connect_active(rtc::ice::Candidate remote, std::shared_ptr<Runtime> runtime,
                              IncomingStreamSink deliver) {
  auto target = active_connect_target(remote);
  if (!target) co_return;
  // A failed connect is only logged inside the spawned task; the caller of tcp_connect_active gets
  // no result to check.
  co_await runtime->spawn_ambient(connect_task(runtime, *target, std::move(deliver)));
}

}  // namespace webrtc
