/*
 * Carries the life of a connection from its builder to its close. The build step creates the
 * protocol stack, puts it behind a lock in a shared inner state, starts the driver task with the
 * receiving end of an event channel, and returns the handle once the driver has reported its
 * start. Afterwards handle and driver meet only through that inner state: the locked stack, the
 * atomic flags, the notifiers and the event channel. Shutdown sets the closed flag before it
 * offers a Close event, so the driver finds the flag at its next turn even if the event did not
 * fit.
 */
#include "webrtc/peer_connection/peer_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tq-base/log.hpp"

namespace webrtc {

namespace {

tq::Unexpected<rtc::Error> general(std::string text) {
  return tq::Unexpected(rtc::Error{rtc::ErrorKind::kGeneral, std::move(text)});
}

}  // namespace

// Coalesces wake-ups: only the caller that turns write_pending from false to true posts an event,
// and later callers rely on that one. The driver clears the flag before it flushes, so a write
// that comes after the clear posts a new event.
Task<void> notify_driver_write(std::shared_ptr<PeerConnectionInner> inner) {
  if (!inner->write_pending.exchange(true)) {
    // A full or closed channel loses nothing: the flag stays set and the driver flushes at
    // the start of its next turn.
    (void)inner->driver_events.try_send(driver_event::WriteNotify{});
    co_return;
  }
  // fetch_add returns the count before the addition, so the test holds at 127, 255 and so on:
  // every 128th coalesced call yields. A task writing in a tight loop thereby lets a driver on the
  // same thread run.
  const uint64_t before = inner->write_notify_count.fetch_add(1);
  if ((before & 127) == 127) co_await inner->runtime->yield_now();
}

void PeerConnectionInner::record_driver_executor(boost::asio::any_io_executor executor) {
  std::lock_guard lock(driver_executor_mutex_);
  driver_executor_ = std::move(executor);
}

// Returns a copy taken under the mutex, because the driver task records the value from its own
// thread when it runs on a pool.
std::optional<boost::asio::any_io_executor> PeerConnectionInner::driver_executor() const {
  std::lock_guard lock(driver_executor_mutex_);
  return driver_executor_;
}

void peer_connection_handle_drop(PeerConnectionInner& inner, bool /*on_reactor_pool*/) {
  // With or without the pool: a driver left running after its last handle went would keep
  // its sockets and tasks for good.
  inner.closed.store(true);
  // Senders waiting for room must wake to see the closed flag, which is why the flag is set first.
  inner.writable_notify->notify_all();
  (void)inner.driver_events.try_send(driver_event::Close{});
}

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionInner> inner,
                               std::shared_ptr<DriverTaskSlot> driver_task,
                               std::shared_ptr<DriverDone> done, bool on_reactor_pool)
    : inner_(std::move(inner)),
      driver_task_(std::move(driver_task)),
      driver_done_(std::move(done)),
      on_reactor_pool_(on_reactor_pool) {}

PeerConnection::~PeerConnection() {
  if (inner_) peer_connection_handle_drop(*inner_, on_reactor_pool_);
}

// Closes in three steps: the stack under its lock, then the flag and the Close event, then a
// bounded wait for the driver task. A stack failure is kept and returned only after the driver has
// been dealt with.
Task<rtc::Result<void>> PeerConnection::close() {
  auto inner = inner_;
  std::optional<rtc::Error> close_error;
  {
    auto connection = co_await inner->connection->lock();
    // A stack that is already closed is skipped, so a repeated close does not report an error from
    // it.
    if (!connection->is_closed() &&
        connection->connection_state() != rtc::RTCPeerConnectionState::kClosed) {
      auto closed = connection->close(inner->runtime->now());
      if (!closed) close_error = std::move(closed).error();
    }
  }
  // Even when the stack failed to close, the driver is stopped: a connection its caller
  // gave up on must not keep running. The stack's error is returned afterwards.
  inner->closed.store(true);
  inner->writable_notify->notify_all();
  // Unlike the handle's drop, this waits for room in the channel. The connection lock was released
  // above, since the driver needs it to finish the turn that makes that room.
  DriverEvent close_event = driver_event::Close{};
  (void)co_await inner->driver_events.send(std::move(close_event));

  std::optional<TaskHandle> handle;
  {
    auto slot = co_await driver_task_->lock();
    // Taking the handle out leaves the slot empty, so of several close calls one waits for the
    // task and aborts it; the others skip the wait and may return before the driver has ended.
    handle = std::exchange(*slot, std::nullopt);
  }
  if (handle) {
    using namespace boost::asio::experimental::awaitable_operators;
    const Duration limit = on_reactor_pool_ ? kCloseWaitOnPool : kCloseWait;
    const Instant deadline = inner->runtime->now() + limit;
    while (true) {
      // Listen before looking, so that an end signalled in between is not missed.
      auto listener = driver_done_->notify.listen();
      if (handle->is_finished()) break;
      const Instant now = inner->runtime->now();
      if (now >= deadline) break;
      if (driver_done_->finished.load()) {
        // Ended, and still on its way out of its task. On the pool that is another thread,
        // which may be waking this very task: returning now could let the caller's io_context
        // go while that thread still posts to it. The rest is moments.
        if (!on_reactor_pool_) break;
        // Back to the top after each yield, so this ends when the task is finished or the deadline
        // has passed, whichever comes first.
        co_await inner->runtime->yield_now();
        continue;
      }
      // Whichever ends first resumes the loop, which then checks everything again. The sleep
      // covers only what is left: 100 ms into a 250 ms limit it is 150 ms.
      co_await (listener->wait() || inner->runtime->sleep(deadline - now));
    }
    // Reached on every way out of the loop, after a finished task as well as after a time-out.
    handle->abort();
  }
  if (close_error) co_return tq::Unexpected(std::move(*close_error));
  co_return tq::Result<void, rtc::Error>{};
}

Task<rtc::RTCConfiguration> PeerConnection::get_configuration() {
  auto connection = co_await inner_->connection->lock();
  co_return connection->get_configuration();
}

Task<rtc::StatsReport> PeerConnection::get_stats(Instant now, rtc::StatsSelector selector) {
  auto connection = co_await inner_->connection->lock();
  co_return connection->get_stats(now, selector);
}

PeerConnectionBuilder& PeerConnectionBuilder::with_configuration(rtc::RTCConfiguration c) {
  stack_settings_.configuration = std::move(c);
  return *this;
}
PeerConnectionBuilder& PeerConnectionBuilder::with_media_engine(rtc::media::MediaEngine m) {
  stack_settings_.media_engine = std::move(m);
  return *this;
}
PeerConnectionBuilder& PeerConnectionBuilder::with_interceptor_registry(
    std::function<std::unique_ptr<rtc::interceptor::Chain>()> interceptors) {
  stack_settings_.interceptors = std::move(interceptors);
  return *this;
}
// Replaces the settings as a whole, so a configuration, media engine or interceptor registry given
// earlier is lost; call this before those setters.
PeerConnectionBuilder& PeerConnectionBuilder::with_stack_settings(rtc::PeerConnectionSettings s) {
  stack_settings_ = std::move(s);
  return *this;
}
PeerConnectionBuilder& PeerConnectionBuilder::with_udp_addrs(std::vector<std::string> addrs) {
  udp_addrs_ = std::move(addrs);
  return *this;
}
PeerConnectionBuilder& PeerConnectionBuilder::with_tcp_addrs(std::vector<std::string> addrs) {
  tcp_addrs_ = std::move(addrs);
  return *this;
}
PeerConnectionBuilder& PeerConnectionBuilder::with_driver_settings(DriverSettings settings) {
  driver_settings_ = std::move(settings);
  return *this;
}
PeerConnectionBuilder& PeerConnectionBuilder::with_runtime(std::shared_ptr<Runtime> runtime) {
  runtime_ = std::move(runtime);
  return *this;
}
PeerConnectionBuilder& PeerConnectionBuilder::with_crypto_provider(
    std::shared_ptr<CryptoProvider> provider) {
  crypto_provider_ = std::move(provider);
  return *this;
}
PeerConnectionBuilder& PeerConnectionBuilder::with_event_handler(
    std::shared_ptr<PeerConnectionEventHandler> handler) {
  event_handler_ = std::move(handler);
  return *this;
}
// Zero runs the driver through spawn_ambient; another value is handed to the runtime's spawn as
// the pool size.
PeerConnectionBuilder& PeerConnectionBuilder::with_reactor_pool_size(size_t size) {
  reactor_pool_size_ = size;
  return *this;
}
PeerConnectionBuilder& PeerConnectionBuilder::with_data_channel_send_limit(size_t limit) {
  data_channel_send_limit_ = limit;
  return *this;
}

Task<rtc::Result<std::shared_ptr<PeerConnection>>> PeerConnectionBuilder::build() {
  // The settings move into the coroutine's own frame, so the steps after a suspension no longer
  // touch the builder.
  PeerConnectionBuilder self = std::move(*this);
  std::shared_ptr<Runtime> runtime = self.runtime_ ? self.runtime_ : default_runtime();
  std::shared_ptr<CryptoProvider> crypto =
      self.crypto_provider_ ? self.crypto_provider_ : default_crypto_provider();

  auto created = rtc::RTCPeerConnection::create(std::move(self.stack_settings_), runtime->now());
  if (!created) co_return tq::Unexpected(std::move(created).error());
  if (!self.event_handler_) co_return general("no event handler found");

  // A reference into the created stack, which is moved into the inner state below; the servers and
  // the policy are copied out before that.
  const auto& configuration = created->get_configuration();
  std::vector<rtc::RTCIceServer> ice_servers = configuration.ice_servers;
  const rtc::RTCIceTransportPolicy policy = configuration.ice_transport_policy;

  auto events = primitives::channel<DriverEvent>(primitives::kChannelCapacity);

  auto inner = std::make_shared<PeerConnectionInner>();
  inner->runtime = runtime;
  inner->event_handler = self.event_handler_;
  // Both 0 and kNoSendLimit end up as kNoSendLimit, the one value the driver compares against.
  inner->data_channel_send_limit =
      self.data_channel_send_limit_ == 0 ? kNoSendLimit : self.data_channel_send_limit_;
  inner->connection =
      std::make_shared<primitives::Mutex<rtc::RTCPeerConnection>>(std::move(*created));
  inner->transceiver_handles = std::make_shared<primitives::Mutex<TransceiverHandles>>();
  inner->driver_events = std::move(events.first);
  inner->writable_notify = std::make_shared<primitives::Notify>();
  inner->data_channel_queues = std::make_shared<primitives::Mutex<DataChannelQueues>>();
  inner->remote_tracks = std::make_shared<primitives::Mutex<RemoteTracks>>();
  inner->local_track_rtcp = std::make_shared<primitives::Mutex<LocalTrackRtcp>>();
  inner->driver_wake = std::make_shared<primitives::Notify>();
  inner->rebind_on_ice_restart = self.driver_settings_.rebind_on_ice_restart;
  inner->on_reactor_pool = self.reactor_pool_size_ != 0;

  auto driver_task = std::make_shared<PeerConnection::DriverTaskSlot>();
  auto done = std::make_shared<DriverDone>();
  // Room for one result lets the driver report with try_send even if nobody is receiving yet.
  auto start = primitives::channel<DriverStartResult>(1);

  DriverContext context;
  context.udp_addrs = std::move(self.udp_addrs_);
  context.tcp_addrs = std::move(self.tcp_addrs_);
  context.ice_servers = std::move(ice_servers);
  context.ice_transport_policy = policy;
  context.rebind_on_ice_restart = self.driver_settings_.rebind_on_ice_restart;
  context.inner = inner;
  context.crypto_provider = std::move(crypto);
  context.events = std::move(events.second);
  context.start = std::move(start.first);

  DriverFactory factory = self.driver_settings_.factory ? std::move(self.driver_settings_.factory)
                                                        : default_driver_factory();
  const bool on_pool = inner->on_reactor_pool;
  // The context takes the only start sender along into the task. If the driver goes without
  // reporting, the receive below can end empty instead of waiting on a sender held here.
  Task<void> task = run_peer_connection_driver(std::move(factory), std::move(context), done);
  TaskHandle handle;
  if (on_pool) {
    handle = co_await runtime->spawn(self.reactor_pool_size_, std::move(task));
  } else {
    handle = co_await runtime->spawn_ambient(std::move(task));
  }
  {
    // The slot is filled before the handle object exists, so close finds the task to wait for.
    auto slot = co_await driver_task->lock();
    *slot = handle;
  }
  // From here a failure releases the handle, whose drop tells the driver to stop.
  auto pc = std::make_shared<PeerConnection>(inner, driver_task, done, on_pool);
  // The driver reports after binding its sockets, so a bind failure comes back as the build's
  // error.
  std::optional<DriverStartResult> started = co_await start.second.recv();
  if (!started) co_return general("peer connection driver stopped before initialization");
  if (!*started) co_return tq::Unexpected(std::move(*started).error());
  co_return pc;
}

}  // namespace webrtc
