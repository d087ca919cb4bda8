/*
 * Runs the host's signaling in rounds: connect, publish the client in the state, register, then
 * process messages until the connection ends or hosting stops. Within a round a reader coroutine
 * moves messages from the inbound queue into a shared deque, and the manager takes them out in
 * order and dispatches them. Failed attempts wait 1, 2, 4, 8 and then 15 seconds, while a
 * connection that was up and closed is followed by a fixed 2-second pause. Changes to `running`
 * are noticed between these steps, not during a pause.
 */
#include "tq-core/host/connection_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "tq-core/host/admission.hpp"

namespace tq::core {

namespace asio = boost::asio;

namespace {

auto& host_log() {
  static auto log = tq::base::logger("tq_core::host");
  return log;
}

// What the connection's inbound queue delivered, handed from its reader task to the manager.
// Both run on the manager's strand, so no lock is needed; the reader wakes the manager by
// cancelling its timer.
template <class T, size_t I = 0>
constexpr size_t variant_index() {
  // Walks the variant's alternatives at compile time, so the result can serve as a case label in
  // dispatch. A type that is not in SignalingMessage fails to compile.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, SignalingMessage>, T>) {
    return I;
  } else {
    return variant_index<T, I + 1>();
  }
}

// Held through a shared_ptr by both coroutines, since the reader can outlast run_connected. `wake`
// is null except while the manager sleeps.
struct Delivered {
  std::deque<SignalingMessage> messages;
  bool ended = false;
  webrtc::ClockTimer* wake = nullptr;  // the manager's timer while it waits
};

asio::awaitable<void> read_inbound(std::shared_ptr<MessageQueue> inbound,
                                   std::shared_ptr<Delivered> delivered) {
  while (true) {
    std::optional<SignalingMessage> m = co_await inbound->receive();
    if (!m) break;
    // Stored before the timer is cancelled, so the woken manager finds the message. When the
    // manager is busy `wake` is null, and it sees the message on its next turn.
    delivered->messages.push_back(std::move(*m));
    if (delivered->wake) delivered->wake->cancel();
  }
  delivered->ended = true;
  if (delivered->wake) delivered->wake->cancel();
}

void route_to_session(HostState& state, const std::string& target, SignalingMessage message) {
  std::shared_ptr<SessionEntry> entry;
  {
    std::lock_guard lock(state.sessions_mutex);
    auto it = state.sessions.find(target);
    if (it == state.sessions.end()) return;
    // The copied pointer keeps the entry alive if the session is erased meanwhile, and lets
    // deliver run without the map's lock. A message for an unknown target is dropped.
    entry = it->second;
  }
  entry->deliver(std::move(message));
}

void answer_ice_waiter(HostState& state, std::vector<IceServer> servers) {
  IceReply reply;
  {
    std::lock_guard lock(state.ice_waiters_mutex);
    // One server list answers one waiter, the oldest whose receiver is still there. Waiters that
    // have gone are discarded on the way, so they do not use up an answer meant for a later one.
    while (!state.ice_waiters.empty()) {
      IceReply front = std::move(state.ice_waiters.front());
      state.ice_waiters.pop_front();
      if (front.queue() && !front.queue()->receiver_gone()) {
        reply = std::move(front);
        break;
      }
    }
  }
  // Pushed after the lock is released. With no waiter left, the list is dropped.
  if (reply) reply.push(std::move(servers));
}

void dispatch(const std::shared_ptr<HostState>& state,
              const std::shared_ptr<SignalingClient>& client, SignalingMessage message) {
  switch (message.index()) {
    case variant_index<msg::HostRegistered>(): {
      auto& m = std::get<msg::HostRegistered>(message);
      host_log()->info("Host registered on signaling network as {}",
                       tq::base::peer_text(m.device_id));
      state->events->registered(m.device_id);
      break;
    }
    case variant_index<msg::IncomingConnectionRequest>():
      // Returns without waiting for the shell, so an open decision does not hold up messages for
      // other sessions.
      admit_incoming_request(state, client,
                             std::get<msg::IncomingConnectionRequest>(std::move(message)));
      break;
    case variant_index<msg::Answer>(): {
      // Copied first: a reference into `message` would point into an object that the same call
      // moves from. The two cases below do the same.
      std::string target = std::get<msg::Answer>(message).target_id;
      route_to_session(*state, target, std::move(message));
      break;
    }
    case variant_index<msg::IceCandidate>(): {
      std::string target = std::get<msg::IceCandidate>(message).target_id;
      route_to_session(*state, target, std::move(message));
      break;
    }
    case variant_index<msg::EndSession>(): {
      std::string target = std::get<msg::EndSession>(message).target_id;
      route_to_session(*state, target, std::move(message));
      break;
    }
    case variant_index<msg::IceServers>():
      answer_ice_waiter(*state, std::get<msg::IceServers>(std::move(message)).ice_servers);
      break;
    case variant_index<msg::Error>(): {
      auto& m = std::get<msg::Error>(message);
      host_log()->warn("Signaling error [{}]: {}", tq::base::peer_text(m.code),
                       tq::base::peer_text(m.message));
      break;
    }
    default:
      // RegisterHost, ConnectToHost, ConnectionResponse, Offer and IceRequest are not for a
      // host; the reader keeps Ping and Pong to itself.
      break;
  }
}

asio::awaitable<void> pause(tq::base::Clock& clock, tq::base::Duration d) {
  webrtc::ClockTimer timer(co_await asio::this_coro::executor, clock);
  timer.expires_after(d);
  co_await timer.async_wait();
}

// The connected loop: until the inbound queue ends, the 5-second check finds the client
// closed or the host stopped, or a message comes after the stop.
asio::awaitable<void> run_connected(std::shared_ptr<HostState> state,
                                    std::shared_ptr<SignalingClient> client,
                                    std::shared_ptr<MessageQueue> inbound) {
  auto delivered = std::make_shared<Delivered>();
  auto executor = co_await asio::this_coro::executor;
  // The executor here is the manager's strand, so the reader only runs while the manager is
  // suspended.
  asio::co_spawn(executor, read_inbound(inbound, delivered), asio::detached);
  webrtc::ClockTimer timer(executor, state->clock());
  while (true) {
    // Messages are used up before `ended` is looked at, so those that arrived just before the
    // connection closed are still dispatched. A stop, however, discards whatever is left.
    if (!delivered->messages.empty()) {
      SignalingMessage m = std::move(delivered->messages.front());
      delivered->messages.pop_front();
      if (!state->running.load()) break;
      dispatch(state, client, std::move(m));
      continue;
    }
    if (delivered->ended) break;
    timer.expires_after(kConnectedCheck);
    // Nothing suspends between the test for messages and this wait, so the reader cannot deliver
    // in between and have its wake-up lost.
    delivered->wake = &timer;
    auto [ec] = co_await timer.async_wait();
    // Cleared at once because the timer is local to this coroutine and the reader may still be
    // running when it goes.
    delivered->wake = nullptr;
    if (ec) continue;  // woken by the reader
    if (!state->running.load() || client->is_closed()) break;
  }
  // The reader ends once its queue refuses everything.
  inbound->close_receiver();
}

void drop_ice_waiters(HostState& state) {
  // Filled by a swap under the lock and destroyed after it is released. These requests went out on
  // a connection that is gone, and the next connection's lists must not be handed to them.
  std::deque<IceReply> dropped;
  {
    std::lock_guard lock(state.ice_waiters_mutex);
    dropped.swap(state.ice_waiters);
  }
}

asio::awaitable<void> manage(std::shared_ptr<HostState> state) {
  uint64_t backoff = 1;
  // `clock` and `id` refer into the state, which this coroutine keeps alive through its by-value
  // parameter.
  tq::base::Clock& clock = state->clock();
  const std::string& id = state->device_id;
  while (state->running.load()) {
    std::string url;
    {
      // Read afresh in each round, so a changed address takes effect with the next connection.
      std::shared_lock lock(state->settings_mutex);
      url = state->settings.signal_url;
    }
    host_log()->info("Connecting host {} to signaling {}", id, url);
    auto inbound = std::make_shared<MessageQueue>();
    // An optional, so that the manager's own sender can be given up later while the queue lives
    // on.
    std::optional<QueueSender> own_sender(QueueSender{inbound});
    auto attempt = state->services.connect ? state->services.connect(url, *own_sender)
                                           : connect_signaling(url, *own_sender, clock);
    tq::Result<std::shared_ptr<SignalingClient>> connected = co_await std::move(attempt);
    if (!connected) {
      host_log()->warn("Signaling connect error for host {}: {}. Retrying in {}s...", id,
                       connected.error().display(), backoff);
      co_await pause(clock, std::chrono::seconds(backoff));
      backoff = next_backoff(backoff);
      continue;
    }
    std::shared_ptr<SignalingClient> client = std::move(*connected);
    if (!state->running.load()) {
      // Hosting ended while this attempt was under way: a registration now would keep the
      // ID online after the stop.
      client->stop();
      inbound->close_receiver();
      break;
    }
    // The next failed attempt starts again at 1 second.
    backoff = 1;
    {
      // Published before the shell is told, so is_signaling_connected can already answer true from
      // within signaling_changed.
      std::lock_guard lock(state->signaling_mutex);
      state->signaling = client;
    }
    state->events->signaling_changed(true);
    registration_snapshot(*state, *client);
    // From here the manager holds no sender of the queue whose end it is about to wait for.
    own_sender.reset();
    co_await run_connected(state, client, inbound);
    state->events->signaling_changed(false);
    drop_ice_waiters(*state);
    if (!state->running.load()) break;
    host_log()->warn("Signaling stream closed for host {}. Reconnecting in 2s...", id);
    co_await pause(clock, kReconnectAfterClose);
  }
  host_log()->info("Host connection manager exited for {}", id);
}

}  // namespace

uint64_t next_backoff(uint64_t backoff) {
  // 4 gives 8, but 8 gives 15, since 16 is over the limit; 15 stays 15.
  return backoff * 2 < kMaxBackoffSeconds ? backoff * 2 : kMaxBackoffSeconds;
}

asio::awaitable<void> run_host_connection_manager(std::shared_ptr<HostState> state) {
  // The reader hand-off relies on one strand for the manager and its readers.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, manage(std::move(state)), asio::use_awaitable);
}

webrtc::TaskHandle start_host_connection_manager(std::shared_ptr<HostState> state) {
  // Copied before `state` is moved into the coroutine in the same call.
  auto executor = state->services.executor;
  return webrtc::spawn_task(executor, run_host_connection_manager(std::move(state)),
                            "host connection manager");
}

}  // namespace tq::core
