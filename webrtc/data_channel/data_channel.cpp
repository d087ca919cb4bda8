/*
 * Carries out a channel handle's operations by finding the channel by id in the connection's core,
 * under the connection lock; an id the core no longer knows gives "data channel closed".
 * Operations that change the core release that lock first and then await notify_driver_write, so
 * that the driver acts on the change. Events come the other way: the queue's sending end sits in
 * data_channel_queues and poll_event reads the end held by the handle. create_data_channel makes
 * both ends and ties them to one id while it holds the registry lock and the core lock together.
 */
#include "webrtc/data_channel/data_channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/peer_connection/peer_connection_inner.hpp"

namespace webrtc {

namespace {

// A channel the core does not know and a closed connection give this same error, so callers cannot
// tell the two apart.
tq::Unexpected<rtc::Error> channel_closed() {
  return tq::Unexpected(rtc::Error{rtc::ErrorKind::kClosed, "data channel closed"});
}

// One attribute of the channel, copied out under the connection lock.
template <class T, class Get>
Task<rtc::Result<T>> read_attribute(std::shared_ptr<PeerConnectionInner> inner, rtc::ChannelId id,
                                    Get get) {
  // The coroutine owns its copy of inner, which keeps the lock and the core alive while it waits
  // here.
  auto connection = co_await inner->connection->lock();
  const rtc::ChannelInfo* info = connection->data_channel(id);
  if (info == nullptr) co_return channel_closed();
  // info points into the core, so the value is copied out before the guard is released at the end
  // of the coroutine.
  co_return T(get(*info));
}

// a + b, the largest value when the sum does not fit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Comparing with max - b avoids computing a sum that would wrap. With a = max - 2, b = 2 gives
  // exactly max, while b = 3 makes max - b smaller than a and returns max as well.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

DataChannel::DataChannel(std::shared_ptr<PeerConnectionInner> inner,
                         primitives::BoundedQueue<DataChannelEvent> events, rtc::ChannelId id)
    : inner_(std::move(inner)), events_(std::move(events)), id_(id) {}

DataChannel::~DataChannel() {
  // Never waits: with the registry busy the entry stays, and the driver's later deliveries
  // to it find no receiver and are dropped.
  if (auto queues = inner_->data_channel_queues->try_lock()) (*queues)->erase(id_);
}

std::optional<boost::asio::any_io_executor> DataChannel::driver_executor() const {
  return inner_->driver_executor();
}

std::optional<boost::asio::any_io_executor> DataChannel::traffic_executor() const {
  // Empty in two cases: the connection is not on a reactor pool, even if its driver runs, or it is
  // and the driver has not started.
  if (!inner_->on_reactor_pool) return std::nullopt;
  return inner_->driver_executor();
}

// Not a coroutine, like the other readers below: inner_ and id_ are copied into read_attribute's
// frame at the call, so the returned task does not touch the handle again.
Task<rtc::Result<std::string>> DataChannel::label() {
  return read_attribute<std::string>(inner_, id_,
                                     [](const rtc::ChannelInfo& i) { return i.label; });
}
Task<rtc::Result<bool>> DataChannel::ordered() {
  return read_attribute<bool>(inner_, id_, [](const rtc::ChannelInfo& i) { return i.ordered; });
}
// Two levels to unwrap: an error means the channel is gone, while a success holding nullopt means
// that the option was not set.
Task<rtc::Result<std::optional<uint16_t>>> DataChannel::max_packet_life_time() {
  return read_attribute<std::optional<uint16_t>>(
      inner_, id_, [](const rtc::ChannelInfo& i) { return i.max_packet_life_time; });
}
Task<rtc::Result<std::optional<uint16_t>>> DataChannel::max_retransmits() {
  return read_attribute<std::optional<uint16_t>>(
      inner_, id_, [](const rtc::ChannelInfo& i) { return i.max_retransmits; });
}
Task<rtc::Result<std::string>> DataChannel::protocol() {
  return read_attribute<std::string>(inner_, id_,
                                     [](const rtc::ChannelInfo& i) { return i.protocol; });
}
Task<rtc::Result<bool>> DataChannel::negotiated() {
  return read_attribute<bool>(inner_, id_, [](const rtc::ChannelInfo& i) { return i.negotiated; });
}
Task<rtc::Result<rtc::datachannel::ReadyState>> DataChannel::ready_state() {
  return read_attribute<rtc::datachannel::ReadyState>(
      inner_, id_, [](const rtc::ChannelInfo& i) { return i.ready_state; });
}
Task<rtc::Result<uint32_t>> DataChannel::buffered_amount_high_threshold() {
  return read_attribute<uint32_t>(
      inner_, id_, [](const rtc::ChannelInfo& i) { return i.buffered_amount_high_threshold; });
}
Task<rtc::Result<uint32_t>> DataChannel::buffered_amount_low_threshold() {
  return read_attribute<uint32_t>(
      inner_, id_, [](const rtc::ChannelInfo& i) { return i.buffered_amount_low_threshold; });
}
Task<rtc::Result<uint64_t>> DataChannel::buffered_amount() {
  return read_attribute<uint64_t>(inner_, id_,
                                  [](const rtc::ChannelInfo& i) { return i.buffered_amount; });
}

Task<rtc::Result<void>> DataChannel::set_buffered_amount_high_threshold(uint32_t threshold) {
  // The copy keeps the connection's state alive across the waits. id_ is still read through the
  // handle after the lock is taken, so the caller must hold the handle while the task runs.
  auto inner = inner_;
  {
    auto connection = co_await inner->connection->lock();
    if (connection->data_channel(id_) == nullptr) co_return channel_closed();
    auto set =
        connection->set_buffered_amount_high_threshold(id_, threshold, inner->runtime->now());
    if (!set) co_return set;
  }
  // The block above has ended, so the connection lock is free during this wait. An early return
  // with an error skips the wake-up, since there is nothing new for the driver.
  co_await notify_driver_write(inner);
  co_return rtc::Result<void>{};
}

Task<rtc::Result<void>> DataChannel::set_buffered_amount_low_threshold(uint32_t threshold) {
  auto inner = inner_;
  {
    auto connection = co_await inner->connection->lock();
    if (connection->data_channel(id_) == nullptr) co_return channel_closed();
    auto set = connection->set_buffered_amount_low_threshold(id_, threshold, inner->runtime->now());
    if (!set) co_return set;
  }
  co_await notify_driver_write(inner);
  co_return rtc::Result<void>{};
}

Task<rtc::Result<void>> DataChannel::wait_writable() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto inner = inner_;
  // Tested before the limit, so that a closed connection fails even where no limit is set.
  if (inner->closed.load()) co_return channel_closed();
  const size_t limit = inner->data_channel_send_limit;
  // Without a limit the channel is not looked up at all; a forgotten one is then reported by
  // hand_over.
  if (limit == kNoSendLimit) co_return rtc::Result<void>{};
  while (true) {
    // Listening before the look means a signal given after it is seen; the timer bounds the
    // wait all the same.
    auto listener = inner->writable_notify->listen();
    {
      auto connection = co_await inner->connection->lock();
      const rtc::ChannelInfo* info = connection->data_channel(id_);
      if (info == nullptr) co_return channel_closed();
      // Strictly below: with a limit of 4194304, 4194303 buffered bytes return and 4194304 wait.
      // The lock is released on return, so the answer is a snapshot and another sender may use the
      // room first.
      if (info->buffered_amount < limit) co_return rtc::Result<void>{};
    }
    // The first of the two to finish ends the wait and cancels the other. Neither proves that
    // there is room, hence the new look at the top of the loop.
    co_await (listener->wait() || inner->runtime->sleep(kWritableRecheck));
    if (inner->closed.load()) co_return channel_closed();
  }
}

Task<rtc::Result<void>> DataChannel::hand_over(std::vector<uint8_t> data, bool is_string,
                                               bool check_room) {
  auto inner = inner_;
  // Only the try_ calls need this test here; send and send_text have made it in wait_writable.
  if (check_room && inner->closed.load()) co_return channel_closed();
  {
    auto connection = co_await inner->connection->lock();
    const rtc::ChannelInfo* info = connection->data_channel(id_);
    if (info == nullptr) co_return channel_closed();
    // An empty channel takes a message of any size; otherwise one larger than the limit could
    // never be sent this way. With a limit of 4194304 and 4194303 bytes buffered, one more byte
    // fits exactly and two are refused.
    if (check_room && info->buffered_amount != 0 &&
        saturating_add(info->buffered_amount, data.size()) > inner->data_channel_send_limit)
      co_return tq::Unexpected(
          rtc::Error{rtc::ErrorKind::kGeneral, "data channel send buffer full"});
    const Instant now = inner->runtime->now();
    // Text is passed as a view over data's bytes, which stay in this coroutine's frame until the
    // call returns.
    auto sent =
        is_string
            ? connection->send_text(
                  id_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                  now)
            : connection->send(id_, data, now);
    // A refusal by the stack, such as for a channel that is not open yet, goes to the caller
    // unchanged.
    if (!sent) co_return sent;
  }
  co_await notify_driver_write(inner);
  co_return rtc::Result<void>{};
}

// The limit holds senders back but does not cap the buffer: once the count is below it, a message
// of any size goes in, and several waiting senders may pass together.
Task<rtc::Result<void>> DataChannel::send(std::vector<uint8_t> data) {
  auto room = co_await wait_writable();
  if (!room) co_return room;
  auto sent = co_await hand_over(std::move(data), false, false);
  co_return sent;
}

Task<rtc::Result<void>> DataChannel::send_text(std::string text) {
  auto room = co_await wait_writable();
  if (!room) co_return room;
  auto sent = co_await hand_over(std::vector<uint8_t>(text.begin(), text.end()), true, false);
  co_return sent;
}

Task<rtc::Result<void>> DataChannel::try_send(std::vector<uint8_t> data) {
  return hand_over(std::move(data), false, true);
}

Task<rtc::Result<void>> DataChannel::try_send_text(std::string text) {
  return hand_over(std::vector<uint8_t>(text.begin(), text.end()), true, true);
}

Task<std::optional<DataChannelEvent>> DataChannel::poll_event() {
  // Held while recv waits, so a second reader queues at this mutex and each event goes to one
  // reader.
  auto events = co_await events_.lock();
  std::optional<DataChannelEvent> event = co_await events->recv();
  // Room was made: the driver may move the events it parked for a full queue.
  if (event && inner_->event_backlog.load()) inner_->driver_wake->notify_all();
  co_return event;
}

Task<rtc::Result<void>> DataChannel::close() {
  auto inner = inner_;
  {
    auto connection = co_await inner->connection->lock();
    const rtc::ChannelInfo* info = connection->data_channel(id_);
    if (info == nullptr) co_return channel_closed();
    // Closing twice succeeds as long as the core still knows the channel; once it has forgotten
    // it, the lookup above fails instead.
    if (info->ready_state != rtc::datachannel::ReadyState::kClosed) {
      auto closed = connection->close_data_channel(id_, inner->runtime->now());
      if (!closed) co_return closed;
    }
  }
  co_await notify_driver_write(inner);
  co_return rtc::Result<void>{};
}

Task<rtc::Result<std::shared_ptr<DataChannel>>> PeerConnection::create_data_channel(
    std::string label, std::optional<rtc::DataChannelInit> options) {
  auto inner = inner_;
  rtc::ChannelId id = 0;
  // first is the sending end, which goes to the registry; second is the receiving end, which goes
  // to the handle.
  auto queue = primitives::channel<DataChannelEvent>(primitives::kChannelCapacity);
  {
    // The registry is taken first and the queue registered before the core lock goes: on an
    // open association the core raises the channel's open at once, and a driver draining in
    // between would find no queue, take the channel for a remote one and lose the open.
    auto queues = co_await inner->data_channel_queues->lock();
    auto connection = co_await inner->connection->lock();
    auto created =
        connection->create_data_channel(std::move(label), options, inner->runtime->now());
    // Refused options leave here before the registry is touched, so neither the core nor the
    // registry gains an entry.
    if (!created) co_return tq::Unexpected(std::move(created).error());
    id = *created;
    (*queues)[id] = std::move(queue.first);
  }
  co_await notify_driver_write(inner);
  // Events delivered since the registration wait in the queue, whose receiving end has been held
  // here all along.
  co_return std::make_shared<DataChannel>(inner, std::move(queue.second), id);
}

}  // namespace webrtc
