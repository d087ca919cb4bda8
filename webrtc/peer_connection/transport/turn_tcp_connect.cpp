// The connect tasks of TURN over TCP (5 s to resolve, 5 s per address, IPv4 first) and the
// step that puts a TURN client and its writer on a connected stream.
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

// Takes a TURN server from its name to a running writer. Each connect task resolves the name,
// tries the addresses in turn and sends one TurnStreamConnected event, whether it succeeded or
// not. start_turn_stream consumes that event: it offers the address pair to the relayer and, if it
// gets a key back, starts the writer and registers the stream under that key. It then spawns
// connects again, because the relayer may just have queued a retry. The tasks hold no reference to
// the relayer.
Task<void> send_stream_failed(primitives::Sender<DriverEvent> events, FourTuple key) {
  DriverEvent failed{driver_event::TurnStreamFailed{key}};  // named: g++ 12 destroys co_await
  (void)co_await events.send(std::move(failed));            // temporaries twice
}

Task<IoResult<std::vector<SocketAddr>>> resolve_limited(std::shared_ptr<Runtime> rt,
                                                        std::string text) {
  // The side that finishes first cancels the other: index 0 is the lookup, index 1 the timer. A
  // lookup that ends with an error has still finished, so its error is returned at once instead of
  // waiting out the limit.
  auto r = co_await (rt->resolve_host(text) || rt->sleep(kTurnResolveLimit));
  if (r.index() == 1)
    co_return io_fail(IoError{IoErrorKind::Other,
                              boost::system::errc::make_error_code(boost::system::errc::timed_out),
                              fmt::format("resolving {} timed out", text)});
  co_return std::get<0>(std::move(r));
}

Task<IoResult<std::shared_ptr<TcpStream>>> connect_limited(std::shared_ptr<Runtime> rt,
                                                           SocketAddr to) {
  // The limit applies to this one address, so a server with three silent addresses can take 15 s
  // here on top of its resolve time.
  auto r = co_await (rt->connect_tcp(to) || rt->sleep(kTurnConnectLimit));
  if (r.index() == 1)
    co_return io_fail(IoError{IoErrorKind::Other,
                              boost::system::errc::make_error_code(boost::system::errc::timed_out),
                              fmt::format("TURN connect to {} timed out", to_rtc(to))});
  co_return std::get<0>(std::move(r));
}

}  // namespace

std::function<Task<void>(FourTuple)> report_stream_failed(primitives::Sender<DriverEvent> events) {
  // The lambda only forwards to a named coroutine, whose parameters are copied into its own frame.
  // Were the lambda itself the coroutine, its captured sender would be gone if the function object
  // died while the send was suspended.
  return [events](FourTuple key) -> Task<void> { return send_stream_failed(events, key); };
}

Task<void> connect_turn_stream(TurnConnectJob job, std::shared_ptr<Runtime> runtime,
                               primitives::Sender<DriverEvent> events) {
  auto& log = turn_tcp_log();
  driver_event::TurnStreamConnected out;
  // The id goes back whatever the outcome, so that the relayer can find the waiting request and
  // erase it.
  out.id = job.id;
  auto resolved = co_await resolve_limited(runtime, job.server);
  if (!resolved) {
    out.error = resolved.error().display();
  } else {
    std::vector<SocketAddr> v4, v6;
    for (const auto& a : *resolved) {
      auto& list = a.address().is_v4() ? v4 : v6;
      // Duplicates are skipped so that no address uses up the connect limit twice. An answer of v6
      // A, v4 B, v4 B, v4 C is tried as B, C, A.
      if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    // The loop below does not run for an empty list, so the error has to be set here.
    if (v4.empty()) out.error = fmt::format("{} resolved to no address", job.server);
    for (const auto& to : v4) {
      auto s = co_await connect_limited(runtime, to);
      std::string error;
      if (s) {
        // A refused buffer size is only logged; the stream works without it.
        if (auto b = (*s)->set_send_buffer(); !b)
          log.debug("TURN stream to {}: send backlog left at the OS default: {}", to_rtc(to),
                    b.error().display());
        if (job.transport == TurnTransport::Tcp) {
          out.stream = *s;
          // Removes what earlier addresses left behind, so a result with a stream carries no
          // error.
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
  // The pair is read from the stream because the local port is known only after connecting, and
  // this pair becomes the allocation's key.
  if (out.stream) {
    out.four_tuple = {to_rtc(out.stream->local_addr()), to_rtc(out.stream->peer_addr())};
  }
  DriverEvent event{std::move(out)};  // named: g++ 12 destroys co_await temporaries twice
  (void)co_await events.send(std::move(event));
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
  // The stream's presence decides the outcome, not the error text.
  if (connected.stream) result = connected.four_tuple;
  auto key = relayer.start_turn_client(connected.id, result);
  // Without a key, neither a writer nor the registration takes hold of the stream. With one, both
  // get the same shared object, whose queues link the senders to the writer.
  if (key) {
    auto shared = std::make_shared<TurnStreamShared>(*key);
    spawn_task(executor,
               turn_stream_writer(runtime, connected.stream, shared, report_stream_failed(events)),
               "turn_stream_writer");
    tcp.register_turn_stream(*key, connected.stream, shared, runtime);
  }
  // Runs on either outcome: after an address-pair collision start_turn_client has queued a new
  // connect, and this call starts it.
  spawn_turn_tcp_connects(relayer, std::move(runtime), std::move(executor), events);
}

}  // namespace webrtc
