/*
 * Carries a tunnel after set-up. Each accept loop gives every local TCP connection it forwards a
 * data channel and a task of its own, while the watcher turns signaling and connection events into
 * a failure or a further control task. They share the handle and report trouble through
 * fail_tunnel, which marks the tunnel but stops no task. An accept loop ends when its listener is
 * closed, the tunnel is no longer active or a channel cannot be created.
 */
#include "tq-core/tunnel/tunnel_tasks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "tq-core/tunnel/tunnel_channel.hpp"
#include "tq-core/tunnel/tunnel_control.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::ip::tcp;

auto log() { return base::logger("tq_core::tunnel"); }

files::Task<std::optional<TunnelSetupEvent>> next_event(std::shared_ptr<SetupQueue> events) {
  co_return co_await events->receive();
}

files::Task<void> until(base::Clock& clock, base::TimePoint deadline) {
  co_await webrtc::sleep_until(clock, deadline);
}

}  // namespace

// An acceptor must not be used from two threads at once, so the close is posted to its executor.
// Closing completes the pending async_accept with an error, which ends the accept loop. The
// captured pointer keeps the acceptor alive until then.
TaskAbort listener_abort(std::shared_ptr<tcp::acceptor> listener) {
  return [listener] {
    boost::asio::post(listener->get_executor(), [listener] {
      boost::system::error_code ignored;
      listener->close(ignored);
    });
  };
}

files::Task<void> accept_tunnel_connections(std::shared_ptr<tcp::acceptor> listener,
                                            std::string remote_host, std::uint16_t remote_port,
                                            std::shared_ptr<TunnelHandle> tunnel,
                                            std::shared_ptr<TunnelPeer> peer) {
  // Host "db" and port 5432 give "tcp:db:5432", the same label for each connection of this
  // listener.
  const std::string label = tunnel_label(remote_host, remote_port);
  auto executor = co_await boost::asio::this_coro::executor;
  while (true) {
    auto [ec, connection] = co_await listener->async_accept(base::use_tuple);
    if (ec) break;
    boost::system::error_code ignored;
    // A connection can still be accepted after shutdown clears `active` and before the posted
    // close runs. It is closed here without a channel.
    if (!tunnel->active.load()) {
      connection.close(ignored);
      break;
    }
    connection.set_option(tcp::no_delay(true), ignored);
    std::string name = label;
    auto channel = co_await peer->create_data_channel(std::move(name));
    if (!channel) {
      log()->warn("create_data_channel({}) failed: {}", label, channel.error().message);
      fail_tunnel(*tunnel, "Tunnel channel failed: " + channel.error().message);
      connection.close(ignored);
      break;
    }
    // Forwarding runs as a separate task, so a long-lived connection does not hold up the next
    // accept.
    base::spawn(executor,
                forward_tunnel_connection(std::move(connection), *channel, tunnel->stats, true),
                "tunnel connection");
  }
  // Covers the exits where nobody closed the listener; closing it twice does no harm.
  boost::system::error_code ignored;
  listener->close(ignored);
}

files::Task<void> watch_tunnel_session(std::shared_ptr<SetupQueue> events,
                                       std::shared_ptr<TunnelHandle> tunnel,
                                       std::shared_ptr<TunnelPeer> peer, base::Clock& clock) {
  // Set while the connection is Disconnected: lost unless Connected again before then.
  std::optional<base::TimePoint> lost_at;
  while (true) {
    std::optional<TunnelSetupEvent> event;
    if (lost_at) {
      // The deadline is a fixed point in time, so candidates and other events that arrive
      // meanwhile do not extend it.
      auto outcome = co_await (next_event(events) || until(clock, *lost_at));
      if (outcome.index() == 1) {
        fail_tunnel(*tunnel, std::string(kPeerLost));
        co_return;
      }
      event = std::move(std::get<0>(outcome));
    } else {
      event = co_await events->receive();
    }
    // The queue has ended. The watcher leaves without changing the tunnel's state.
    if (!event) co_return;
    if (auto* signal = std::get_if<SignalEvent>(&*event)) {
      if (auto* candidate = std::get_if<msg::IceCandidate>(&signal->message)) {
        msg::IceCandidate taken = *candidate;
        auto applied = co_await peer->add_ice_candidate(std::move(taken));
        if (!applied) log()->warn("add_ice_candidate failed: {}", applied.error().message);
      } else if (auto* end = std::get_if<msg::EndSession>(&signal->message)) {
        fail_tunnel(*tunnel, end->reason.value_or("Host ended the session"));
        co_return;
      }
      continue;
    }
    if (auto* state = std::get_if<ConnectionStateEvent>(&*event)) {
      switch (state->state) {
        case PeerState::Disconnected:
          // Keeps the first deadline. Disconnected at 100 s sets 110 s, and a repeat at 105 s does
          // not move it. Connected at 108 s clears it.
          if (!lost_at) lost_at = clock.now() + kReconnectGrace;
          break;
        case PeerState::Failed:
        case PeerState::Closed:
          fail_tunnel(*tunnel, std::string(kPeerLost));
          co_return;
        case PeerState::Connected:
          lost_at.reset();
          break;
        default:
          break;
      }
      continue;
    }
    // SignalingClosed and AuthOutcome match no branch and are passed over, so losing signaling
    // alone does not fail a running tunnel.
    if (auto* opened = std::get_if<DataChannelEvent>(&*event)) {
      auto channel = opened->channel;
      co_await spawn_tunnel_control(tunnel, std::move(channel));
    }
  }
}

}  // namespace tq::core::tunnel
