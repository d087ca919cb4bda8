/*
 * Carries one TCP connection over one data channel, with a coroutine for each direction. The entry
 * point moves the socket onto a strand and runs the bridge there; the bridge waits for the channel
 * to open if asked, starts a pump for TCP to channel, and itself writes the channel's messages to
 * TCP. The two share a Flow, whose flags tell each side whether the other direction has ended.
 * Whichever direction ends second drains and closes the channel, and the bridge does the final
 * clean-up.
 */
#include "tq-core/tunnel/tunnel_channel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::ip::tcp;

auto log() { return base::logger("tq_core::tunnel"); }

// What the connection task and its pump share; both run on one strand.
struct Flow {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<TunnelStats> counters;
  // Borrowed, not owned: the clock must outlive both coroutines.
  base::Clock* clock = nullptr;
  // Set by the pump at the end of the TCP stream, before it sends the end frame.
  std::atomic<bool> local_done{false};
  // Set by the bridge when the far end's end frame arrives.
  std::atomic<bool> remote_done{false};
  std::atomic<bool> pump_finished{false};
  // Lets the bridge cancel a pump that is still waiting in a read. It lives in the shared Flow
  // because the pump's completion handler holds the Flow too, so the signal outlasts the pump.
  boost::asio::cancellation_signal pump_abort;
};

Task<std::optional<files::ChannelEvent>> next_event(std::shared_ptr<Channel> channel) {
  co_return co_await channel->poll_event();
}

Task<void> sleep_until_deadline(base::Clock& clock, base::TimePoint deadline) {
  co_await webrtc::sleep_until(clock, deadline);
}

Task<void> close_channel(std::shared_ptr<Channel> channel) { (void)co_await channel->close(); }

Task<void> pump_tcp_to_channel(tcp::socket read_half, std::shared_ptr<Flow> flow) {
  std::vector<std::uint8_t> buffer(kReadBufferSize, 0);  // byte 0 stays the data tag
  while (true) {
    // Reads in behind byte 0, so tag and payload already lie together and a frame is one copy: 100
    // bytes read give a frame of 101.
    auto [ec, n] = co_await read_half.async_read_some(
        boost::asio::buffer(buffer.data() + 1, kMaxFramePayload), base::use_tuple);
    // The bridge cancelled the read because the connection is ending, so no end frame is sent.
    if (ec == boost::asio::error::operation_aborted) co_return;
    if (!ec && n > 0) {
      // Waits for room before the next read, so a fast TCP sender is slowed down instead of
      // filling the channel's buffer without limit.
      auto writable = co_await flow->channel->wait_writable();
      if (!writable) co_return;
      std::vector<std::uint8_t> frame(buffer.begin(),
                                      buffer.begin() + static_cast<std::ptrdiff_t>(n + 1));
      auto sent = co_await flow->channel->send(std::move(frame));
      if (!sent) co_return;
      // Counts payload only, without the tag byte.
      flow->counters->bytes_sent.fetch_add(n);
      continue;
    }
    // End of the stream, or a read error: the same to the far end.
    flow->local_done.store(true);
    (void)co_await flow->channel->wait_writable();
    std::vector<std::uint8_t> end{kEndTag};
    (void)co_await flow->channel->send(std::move(end));
    // Checked after the waits above, in which the far end's end frame may have arrived. If the far
    // end is still sending, the channel stays open for it and the bridge closes it later.
    if (flow->remote_done.load()) {
      co_await wait_channel_drained(flow->channel, kBothEndedDrain, *flow->clock);
      co_await close_channel(flow->channel);
    }
    co_return;
  }
}

// Waits for the open event of a new channel; false on anything that ends it first.
Task<bool> wait_open(std::shared_ptr<Channel> channel, base::Clock& clock) {
  // Fixed once, so that messages dropped in the loop do not extend the wait.
  const base::TimePoint deadline = clock.now() + kOpenDeadline;
  while (true) {
    // The first of the two to finish cancels the other; index 1 means the deadline won.
    auto outcome = co_await (next_event(channel) || sleep_until_deadline(clock, deadline));
    if (outcome.index() == 1) co_return false;
    const auto& event = std::get<0>(outcome);
    if (!event) co_return false;
    switch (event->kind) {
      case files::ChannelEventKind::Open:
        co_return true;
      case files::ChannelEventKind::Error:
      case files::ChannelEventKind::Close:
        co_return false;
      default:
        break;  // messages before the open are dropped
    }
  }
}

Task<void> bridge(tcp::socket stream, std::shared_ptr<Channel> channel,
                  std::shared_ptr<TunnelStats> counters, bool wait_for_open, base::Clock* clock) {
  // Taken before the wait for the open, so a connection still opening counts as active; both
  // returns below give it back.
  counters->active_connections.fetch_add(1);
  if (wait_for_open) {
    const bool opened = co_await wait_open(channel, *clock);
    if (!opened) {
      log()->warn("Tunnel channel did not open in time");
      co_await close_channel(channel);
      counters->active_connections.fetch_sub(1);
      boost::system::error_code ignored;
      stream.close(ignored);
      co_return;
    }
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Separate descriptors for the two directions: the pump owns the read side.
  boost::system::error_code ec;
  tcp::socket read_half(executor);
  // Both descriptors name the same TCP connection: closing one leaves the other usable, while a
  // shutdown acts on the connection itself.
  const int dup_fd = ::dup(stream.native_handle());
  if (dup_fd >= 0) read_half.assign(stream.local_endpoint(ec).protocol(), dup_fd, ec);
  tcp::socket& write_half = stream;

  auto flow = std::make_shared<Flow>();
  flow->channel = channel;
  flow->counters = counters;
  flow->clock = clock;
  if (read_half.is_open()) {
    // The handler runs however the pump ends, an exception included, so pump_finished can be
    // relied on at the end.
    boost::asio::co_spawn(
        executor, pump_tcp_to_channel(std::move(read_half), flow),
        boost::asio::bind_cancellation_slot(flow->pump_abort.slot(), [flow](std::exception_ptr) {
          flow->pump_finished.store(true);
        }));
  } else {
    flow->pump_finished.store(true);
  }

  while (true) {
    auto event = co_await channel->poll_event();
    if (!event) break;
    const auto kind = event->kind;
    if (kind == files::ChannelEventKind::Error || kind == files::ChannelEventKind::Close) break;
    if (kind != files::ChannelEventKind::Message) continue;
    const auto& data = event->message.data;
    // A message without a tag byte must be skipped before data[0] is read.
    if (data.empty()) continue;
    if (data[0] == kEndTag) {
      flow->remote_done.store(true);
      // Passes the far end's half-close on: the local program sees the end of the stream but can
      // still send.
      write_half.shutdown(tcp::socket::shutdown_send, ec);
      if (flow->local_done.load()) {
        co_await wait_channel_drained(channel, kBothEndedDrain, *clock);
        co_await close_channel(channel);
        break;
      }
      // The TCP side may have more to send, so the loop goes on until the channel closes or fails.
      continue;
    }
    // Any tag other than the end tag is taken as data.
    const std::size_t n = data.size() - 1;
    if (n > 0) {
      auto [wec, written] = co_await boost::asio::async_write(
          write_half, boost::asio::buffer(data.data() + 1, n), base::use_tuple);
      if (wec) break;
      counters->bytes_received.fetch_add(written);
    }
  }
  write_half.shutdown(tcp::socket::shutdown_send, ec);
  // A pump blocked in a read would otherwise keep its descriptor, and with it the connection,
  // open.
  if (!flow->pump_finished.load()) flow->pump_abort.emit(boost::asio::cancellation_type::all);
  // Frames still buffered get up to kEndDrain to leave before the close.
  co_await wait_channel_drained(channel, kEndDrain, *clock);
  co_await close_channel(channel);
  counters->active_connections.fetch_sub(1);
  write_half.close(ec);
}

}  // namespace

Task<void> wait_channel_drained(std::shared_ptr<Channel> channel, base::Duration limit,
                                base::Clock& clock) {
  const base::TimePoint deadline = clock.now() + limit;
  while (true) {
    // Read before the deadline is looked at, so even a limit of zero checks the amount once. With
    // 10 ms between checks, a limit of 5 s allows about 500 of them.
    auto amount = co_await channel->buffered_amount();
    if (!amount || *amount == 0) co_return;
    if (clock.now() >= deadline) co_return;
    co_await webrtc::sleep_until(clock, clock.now() + kDrainRecheck);
  }
}

Task<void> forward_tunnel_connection(tcp::socket stream, std::shared_ptr<Channel> channel,
                                     std::shared_ptr<TunnelStats> counters, bool wait_for_open,
                                     base::Clock& clock) {
  // The connection task and its pump share one strand, so the socket is never touched from
  // two threads at once. On a connection with a reactor thread of its own the strand is on
  // that thread, beside the driver: socket reads and writes and the channel's sends and
  // events then cross no thread.
  auto strand =
      boost::asio::make_strand(channel->traffic_executor().value_or(stream.get_executor()));
  // A socket keeps the executor it was built with, so the descriptor is released from the old
  // socket and assigned to a new one on the strand. The protocol is read first, while the old
  // socket still owns the descriptor.
  tcp::socket on_strand(strand);
  boost::system::error_code ec;
  if (stream.is_open()) {
    auto protocol = stream.local_endpoint(ec).protocol();
    on_strand.assign(protocol, stream.release(ec), ec);
  }
  // Named before the wait: g++ 12 mishandles temporaries inside a co_await expression.
  auto task =
      bridge(std::move(on_strand), std::move(channel), std::move(counters), wait_for_open, &clock);
  // Resumes the caller only when the bridge has finished, so awaiting this function lasts as long
  // as the connection.
  co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

}  // namespace tq::core::tunnel
