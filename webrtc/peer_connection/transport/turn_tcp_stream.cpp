#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/peer_connection/transport/turn_relayer_log.hpp"
#include "webrtc/peer_connection/transport/turn_tcp.hpp"

namespace webrtc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// ChannelData, or a STUN indication (class bits C1 C0 = 0 1): ICE's packets on their way
// through the relay. Everything else is the TURN client's own traffic.
bool is_relayed_data(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  if ((p[0] & 0xC0) == 0x40) return true;
  return p.size() >= 2 && (p[0] & 0x01) == 0 && (p[1] & 0x10) != 0 && (p[0] & 0xC0) == 0;
}

Task<IoResult<std::vector<SocketAddr>>> resolve_limited(std::shared_ptr<Runtime> rt,
                                                        std::string text) {
  auto r = co_await (rt->resolve_host(text) || rt->sleep(kTurnResolveLimit));
  if (r.index() == 1)
    co_return io_fail(IoError{IoErrorKind::Other,
                              boost::system::errc::make_error_code(boost::system::errc::timed_out),
                              fmt::format("resolving {} timed out", text)});
  co_return std::get<0>(std::move(r));
}

Task<IoResult<std::shared_ptr<TcpStream>>> connect_limited(std::shared_ptr<Runtime> rt,
                                                           SocketAddr to) {
  auto r = co_await (rt->connect_tcp(to) || rt->sleep(kTurnConnectLimit));
  if (r.index() == 1)
    co_return io_fail(IoError{IoErrorKind::Other,
                              boost::system::errc::make_error_code(boost::system::errc::timed_out),
                              fmt::format("TURN connect to {} timed out", to_rtc(to))});
  co_return std::get<0>(std::move(r));
}

}  // namespace

Task<void> connect_turn_stream(TurnConnectJob job, std::shared_ptr<Runtime> runtime,
                               primitives::Sender<DriverEvent> events) {
  auto& log = turn_tcp_log();
  driver_event::TurnStreamConnected out;
  out.id = job.id;
  auto resolved = co_await resolve_limited(runtime, job.server);
  if (!resolved) {
    out.error = resolved.error().display();
  } else {
    std::vector<SocketAddr> v4, v6;
    for (const auto& a : *resolved) {
      auto& list = a.address().is_v4() ? v4 : v6;
      if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    if (v4.empty()) out.error = fmt::format("{} resolved to no address", job.server);
    for (const auto& to : v4) {
      auto s = co_await connect_limited(runtime, to);
      std::string error;
      if (s) {
        if (auto b = (*s)->set_send_buffer(); !b)
          log.debug("TURN stream to {}: send backlog left at the OS default: {}", to_rtc(to),
                    b.error().display());
        if (job.transport == TurnTransport::Tcp) {
          out.stream = *s;
          out.error.clear();
          break;
        }
        error = job.transport == TurnTransport::Tls
                    ? fmt::format("TURN over TLS to {} is not supported yet", job.server)
                    : std::string("a UDP TURN server has no stream");
      } else {
        error = s.error().display();
      }
      log.debug("TURN {} connect to {} failed: {}", to_string(job.transport), to_rtc(to), error);
      out.error = error;
    }
  }
  if (out.stream) {
    out.four_tuple = {to_rtc(out.stream->local_addr()), to_rtc(out.stream->peer_addr())};
  }
  DriverEvent event{std::move(out)};  // named: g++ 12 destroys co_await temporaries twice
  (void)co_await events.send(std::move(event));
}

Task<void> turn_stream_writer(std::shared_ptr<TcpStream> stream,
                              std::shared_ptr<TurnStreamWriter> writer, FourTuple key,
                              primitives::Sender<DriverEvent> events) {
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(executor);
  {
    std::lock_guard lock(writer->mutex);
    writer->wake = [wake, executor] { asio::post(executor, [wake] { wake->cancel(); }); };
  }
  for (;;) {
    std::optional<rtc::TaggedPacket> next;
    bool closing = false;
    {
      std::lock_guard lock(writer->mutex);
      closing = writer->closed;
      // TURN control messages go ahead of relayed data.
      auto it = std::find_if(writer->queue.begin(), writer->queue.end(),
                             [](const auto& p) { return !is_relayed_data(p.payload); });
      if (it == writer->queue.end() && !writer->queue.empty()) it = writer->queue.begin();
      if (it != writer->queue.end()) {
        next = std::move(*it);
        writer->queue.erase(it);
      } else {
        wake->expires_at(asio::steady_timer::time_point::max());
      }
    }
    if (!next) {
      if (closing) break;
      co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const bool data = is_relayed_data(next->payload);
    auto r = co_await stream->write_all(next->payload);
    if (!r) {
      bool was_closing;
      {
        std::lock_guard lock(writer->mutex);
        was_closing = writer->closed;
        writer->closed = true;
        writer->queue.clear();
        writer->stats.queued_data_bytes = 0;
      }
      if (was_closing) {
        turn_tcp_log().debug("TURN stream {} -> {} ended while closing: {}", key.local_addr,
                             key.peer_addr, r.error().display());
      } else {
        turn_tcp_log().warn("TURN stream {} -> {} failed: {}", key.local_addr, key.peer_addr,
                            r.error().display());
        DriverEvent failed{driver_event::TurnStreamFailed{key}};  // named, as above
        (void)co_await events.send(std::move(failed));
      }
      co_return;
    }
    if (data) {
      std::lock_guard lock(writer->mutex);
      ++writer->stats.data_written;
    }
  }
  if (auto r = stream->shutdown(SHUT_WR); !r)
    turn_tcp_log().trace("TURN stream {} -> {}: shutdown after the last write: {}", key.local_addr,
                         key.peer_addr, r.error().display());
}

void spawn_turn_tcp_connects(TurnRelayer& relayer, std::shared_ptr<Runtime> runtime,
                             asio::any_io_executor executor,
                             const primitives::Sender<DriverEvent>& events) {
  for (auto& job : relayer.take_tcp_connects())
    spawn_task(executor, connect_turn_stream(std::move(job), runtime, events), "turn_tcp_connect");
}

void start_turn_stream(TurnRelayer& relayer, TcpTransportState& tcp,
                       std::shared_ptr<Runtime> runtime, asio::any_io_executor executor,
                       const primitives::Sender<DriverEvent>& events,
                       driver_event::TurnStreamConnected connected) {
  tq::Result<FourTuple> result = tq::fail(connected.error);
  if (connected.stream) result = connected.four_tuple;
  auto key = relayer.start_turn_client(connected.id, result);
  if (key) {
    auto writer = std::make_shared<TurnStreamWriter>();
    spawn_task(executor, turn_stream_writer(connected.stream, writer, *key, events),
               "turn_stream_writer");
    tcp.register_turn_stream(*key, connected.stream, writer);
  }
  spawn_turn_tcp_connects(relayer, std::move(runtime), std::move(executor), events);
}

}  // namespace webrtc
