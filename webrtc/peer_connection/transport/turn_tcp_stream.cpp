// A TURN stream's queues and its writer task. The writer tries a non-blocking write first and
// waits for the socket only when it takes nothing more; every wait is bounded by the stall
// time-out counted from the last progress, so a server that stops reading fails the stream.
#include "webrtc/peer_connection/transport/turn_tcp_stream.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include "webrtc/peer_connection/transport/turn_relayer_log.hpp"
#include "webrtc/runtime/sockets.hpp"

namespace webrtc {

namespace asio = boost::asio;
namespace errc = boost::system::errc;
using namespace asio::experimental::awaitable_operators;

namespace {

// Carries packets from their senders to a TURN server's stream through two queues under one mutex.
// enqueue sorts each packet with is_relayed_data: control messages have no age limit, while
// relayed data is dropped when there is too much of it or it is too old. The writer task takes one
// message at a time and, when idle, sleeps on a timer that the wake callback cancels. After close
// it drains the queues and shuts the sending side down. On a write error or a stall,
// fail_turn_stream empties the queues and makes enqueue refuse further packets.
IoError io_error(errc::errc_t code, std::string text) {
  return IoError{IoErrorKind::Other, errc::make_error_code(code), std::move(text)};
}

// A queue time later than now counts as age zero, so slightly older clock readings cannot produce
// a negative age.
Duration age(Instant now, Instant queued_at) {
  return now > queued_at ? now - queued_at : Duration::zero();
}

}  // namespace

bool is_relayed_data(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  // Top bits 01 cover first bytes 0x40 to 0x7F, which is ChannelData.
  if ((p[0] & 0xC0) == 0x40) return true;
  // The two class bits are bit 0x01 of the first byte and bit 0x10 of the second. A Send
  // indication, 0x0016, has the first clear and the second set, so it is data. An Allocate
  // request, 0x0003, lacks the second and counts as control, as does its success response, 0x0103,
  // because of the first.
  return p.size() >= 2 && (p[0] & 0xC0) == 0 && (p[0] & 0x01) == 0 && (p[1] & 0x10) != 0;
}

std::string TurnStreamStats::to_string() const {
  return fmt::format(
      "TurnStreamStats {{ data_written: {}, dropped_full: {}, dropped_stale: {}, "
      "queued_data_bytes: {}, max_data_delay: {} }}",
      data_written, dropped_full, dropped_stale, queued_data_bytes,
      std::chrono::duration_cast<std::chrono::microseconds>(max_data_delay));
}

void TurnStreamShared::report_drop_locked() {
  const uint64_t total = dropped_full + dropped_stale;
  // Logs only when the total is a power of two, so 1000 drops give ten warnings (1, 2, 4 up to
  // 512). Both counters grow by one per call, so no power is stepped over.
  if (!std::has_single_bit(total)) return;
  turn_tcp_log().warn(
      "TURN stream {} -> {} is slower than what is sent: {} relayed packets dropped so far ({} "
      "for a full queue, {} after waiting over {}); {} written",
      four_tuple.local_addr, four_tuple.peer_addr, total, dropped_full, dropped_stale,
      std::chrono::duration_cast<std::chrono::milliseconds>(max_data_age), data_written);
}

void TurnStreamShared::drop_stale_locked(Instant now) {
  // Packets stand in the order they were queued, so the loop can stop at the first fresh one. A
  // packet aged exactly max_data_age stays.
  while (!data_queue.empty() && age(now, data_queue.front().queued_at) > max_data_age) {
    queued_data_bytes -= data_queue.front().bytes.size();
    data_queue.pop_front();
    ++dropped_stale;
    report_drop_locked();
  }
}

IoResult<size_t> TurnStreamShared::enqueue(std::span<const uint8_t> packet, Instant now) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex);
    if (closing || failed) return io_fail(io_error(errc::not_connected, "TURN stream closed"));
    if (is_relayed_data(packet)) {
      // Stale packets leave first, so their bytes do not take room from the new one.
      drop_stale_locked(now);
      // The limit itself is allowed: with 1,048,000 bytes queued, a packet of 576 still fits the
      // default and one of 577 is dropped.
      if (queued_data_bytes + packet.size() > max_queued_data) {
        ++dropped_full;
        report_drop_locked();
        return packet.size();
      }
      queued_data_bytes += packet.size();
      data_queue.push_back({{packet.begin(), packet.end()}, now});
    } else {
      // A full control queue gives up its oldest message for the new one. This touches neither the
      // byte count nor the drop counters, which cover relayed data only.
      if (control_queue.size() >= kTurnMaxControlQueue) control_queue.pop_front();
      control_queue.emplace_back(packet.begin(), packet.end());
    }
    // Copied under the lock because the writer clears the member when it ends; the copy stays
    // callable after the lock is released.
    notify = wake;
  }
  if (notify) notify();
  return packet.size();
}

void TurnStreamShared::close() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex);
    // The queues are left alone, since the writer ends only once it finds them empty. The wake-up
    // below gets it out of an idle wait so that it sees the flag.
    closing = true;
    notify = wake;
  }
  if (notify) notify();
}

TurnStreamStats TurnStreamShared::stats() const {
  std::lock_guard lock(mutex);
  return {data_written, dropped_full, dropped_stale, queued_data_bytes, max_data_delay};
}

Task<void> fail_turn_stream(std::shared_ptr<TurnStreamShared> shared, IoError error,
                            std::function<Task<void>(FourTuple)> report_failed) {
  bool was_closing;
  {
    std::lock_guard lock(shared->mutex);
    shared->failed = true;
    shared->control_queue.clear();
    shared->data_queue.clear();
    shared->queued_data_bytes = 0;
    // Read in the same locked section that sets failed, so a close() arriving later does not
    // change whether this failure is reported.
    was_closing = shared->closing;
  }
  const auto& key = shared->four_tuple;
  if (was_closing) {
    turn_tcp_log().debug("TURN stream {} -> {} ended while closing: {}", key.local_addr,
                         key.peer_addr, error.display());
    co_return;
  }
  turn_tcp_log().warn("TURN stream {} -> {} failed: {}", key.local_addr, key.peer_addr,
                      error.display());
  if (report_failed) co_await report_failed(key);
}

namespace {

struct Next {
  std::vector<uint8_t> bytes;
  bool data = false;
  Instant queued_at{};
};

// The oldest control message, else the first fresh data message.
std::optional<Next> take_next(TurnStreamShared& s, Instant now) {
  std::lock_guard lock(s.mutex);
  if (!s.control_queue.empty()) {
    Next n{std::move(s.control_queue.front()), false, {}};
    s.control_queue.pop_front();
    return n;
  }
  // Needed here as well as in enqueue, because packets go on ageing while no new ones arrive.
  s.drop_stale_locked(now);
  if (s.data_queue.empty()) return std::nullopt;
  auto& d = s.data_queue.front();
  Next n{std::move(d.bytes), true, d.queued_at};
  // The size comes from n, since the move above has emptied the queued packet's vector.
  s.queued_data_bytes -= n.bytes.size();
  s.data_queue.pop_front();
  return n;
}

void put_back(TurnStreamShared& s, Next n) {
  std::lock_guard lock(s.mutex);
  if (n.data) {
    // The message returns to the head with its first queue time, so the order is kept and the wait
    // for the socket counts towards its age.
    s.queued_data_bytes += n.bytes.size();
    s.data_queue.push_front({std::move(n.bytes), n.queued_at});
  } else {
    s.control_queue.push_front(std::move(n.bytes));
  }
}

IoError stalled() { return io_error(errc::timed_out, "write stalled"); }

std::atomic<uint64_t> writers{0};

// Counting by lifetime covers every way the writer can end, including its frame being destroyed
// during a wait.
struct CountedWriter {
  CountedWriter() { writers.fetch_add(1); }
  ~CountedWriter() { writers.fetch_sub(1); }
  CountedWriter(const CountedWriter&) = delete;
  CountedWriter& operator=(const CountedWriter&) = delete;
};

}  // namespace

uint64_t running_turn_stream_writers() { return writers.load(); }

Task<void> turn_stream_writer(std::shared_ptr<Runtime> runtime, std::shared_ptr<TcpStream> stream,
                              std::shared_ptr<TurnStreamShared> shared,
                              std::function<Task<void>(FourTuple)> report_failed) {
  const CountedWriter counted;
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(executor);
  auto notified = std::make_shared<bool>(false);  // touched on the writer's strand only
  {
    std::lock_guard lock(shared->mutex);
    shared->wake = [wake, notified, executor] {
      // Senders may call this from another thread, so the timer is touched only by a handler
      // posted to the writer's executor. The handler shares ownership of the timer, which stays
      // valid even if the writer has ended by then.
      asio::post(executor, [wake, notified] {
        *notified = true;
        wake->cancel();
      });
    };
  }
  const auto& key = shared->four_tuple;
  Instant progress = runtime->now();
  // What is left of the stall time-out, never negative: with the default 10 s and the last
  // progress 7 s ago, this gives 3 s.
  auto rest = [&]() -> Duration {
    const Instant deadline = progress + shared->stall_timeout;
    const Instant now = runtime->now();
    return deadline > now ? deadline - now : Duration::zero();
  };
  // A socket operation raced against the stall deadline: the deadline's win is a stall.
  auto stall_or_error = [](const auto& raced) -> std::optional<IoError> {
    if (raced.index() == 1) return stalled();
    if (const auto& r = std::get<0>(raced); !r) return r.error();
    return std::nullopt;
  };
  std::optional<IoError> failure;
  for (;;) {
    // Wait for work; a wake-up posted after this look is still seen, as it runs on this strand
    // only once the wait below has begun.
    bool work = false, closing = false;
    {
      std::lock_guard lock(shared->mutex);
      work = !shared->control_queue.empty() || !shared->data_queue.empty();
      closing = shared->closing;
    }
    if (!work) {
      // Both facts were read under one lock and enqueue refuses packets once closing is set, so
      // nothing can follow the empty queues.
      if (closing) break;
      *notified = false;
      // The timer does not expire by itself; a cancel ends the wait, and as_tuple returns that
      // cancellation as a value instead of throwing.
      wake->expires_at(asio::steady_timer::time_point::max());
      co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
      // Idle time is no stall. Without this reset, a message arriving after a quiet minute would
      // find its deadline already past.
      progress = runtime->now();
      continue;
    }
    // Write first and wait for the socket only once it takes nothing more: a wait before
    // every message hands the thread back per message, and while the driver on that thread
    // is busy the queue ages past the data limit and is dropped.
    auto next = take_next(*shared, runtime->now());
    // The work seen above may have been stale data only, which take_next has just dropped.
    if (!next) continue;
    auto n = stream->try_write(next->bytes);
    if (!n && n.error().kind == IoErrorKind::WouldBlock) {
      // Nothing of this message was written, so it can go back: a control message queued during
      // the wait then overtakes it, and data that grows stale is dropped. Progress stays as it
      // was, so repeated refusals still run into the deadline.
      put_back(*shared, std::move(*next));
      failure = stall_or_error(co_await (stream->writable() || runtime->sleep(rest())));
      if (failure) break;
      continue;
    }
    // A stream that has no non-blocking write is no failure: written stays 0 and write_all below
    // sends the whole message.
    const bool unsupported = !n && n.error().code == errc::operation_not_supported;
    if (!n && !unsupported) {
      failure = n.error();
      break;
    }
    const size_t written = n ? *n : 0;
    if (written < next->bytes.size()) {
      if (written > 0) progress = runtime->now();
      auto remaining = std::span<const uint8_t>(next->bytes).subspan(written);
      // Once some bytes are out, the rest must follow before any other message, or the server
      // would lose the message boundaries. So the remainder is not put back, and it gets a single
      // deadline for its whole length.
      failure = stall_or_error(co_await (stream->write_all(remaining) || runtime->sleep(rest())));
      if (failure) break;
    }
    const Instant now = runtime->now();
    progress = now;
    if (next->data) {
      std::lock_guard lock(shared->mutex);
      ++shared->data_written;
      shared->max_data_delay = std::max(shared->max_data_delay, age(now, next->queued_at));
    }
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->wake = nullptr;
  }
  // stats() takes the mutex itself, so it must be called after the block above has released it.
  turn_tcp_log().debug("TURN stream {} -> {}: its writer ends; {}", key.local_addr, key.peer_addr,
                       shared->stats().to_string());
  if (failure) {
    co_await fail_turn_stream(shared, std::move(*failure), std::move(report_failed));
    co_return;
  }
  if (auto r = stream->shutdown(1); !r)
    turn_tcp_log().trace("TURN stream {} -> {}: shutdown after the last write: {}", key.local_addr,
                         key.peer_addr, r.error().display());
}

}  // namespace webrtc
