/*
 * Turns tile messages into numbered records and moves them to the viewer over two channels.
 * send_tile_batch drains the engine's outbox into two queues; tiles_channel_flow then empties the
 * sync queue without waiting for room, while send_queued_updates works through the update queue
 * and does wait. control_tile_backlog adds up the update bytes not yet delivered and wakes the
 * engine once they fall back within its limit. Where queues_mutex and the still-tiles mutex are
 * held together, queues_mutex is taken first.
 */
#include <boost/asio/this_coro.hpp>

#include "tq-base/log.hpp"
#include "tq-core/lossless/lossless_tiles.hpp"

namespace tq::core::lossless {

namespace {

using std::chrono::milliseconds;

auto log() { return base::logger("tq_core::lossless"); }

constexpr milliseconds kFenceRepeat{100};
constexpr milliseconds kBacklogCheck{25};

// These three kinds go through the sync queue and advance cseq; other messages go through the
// update queue.
bool is_sync(const proto::TileMessage& m) {
  return std::holds_alternative<proto::tiles::Invalidate>(m) ||
         std::holds_alternative<proto::tiles::Reset>(m) ||
         std::holds_alternative<proto::tiles::Fence>(m);
}

void channel_failed(LosslessTiles& lossless, const std::string& text) {
  log()->debug("The tiles channel took no more ({}); stopping", text);
  signal_lossless(lossless);
}

std::optional<TileSinks> copy_sinks(LosslessTiles& lossless) { return lossless.sinks.get(); }

}  // namespace

// The caller must hold queues_mutex. An Update advances seq and a sync message advances cseq, and
// the encoder gets both numbers as they stand after that step: from seq 7 and cseq 3, an Update is
// encoded with (8, 3) and a Fence after it with (8, 4).
void stamp_and_queue_tile_message(TileQueues& q, const proto::TileMessage& message) {
  const bool update = std::holds_alternative<proto::tiles::Update>(message);
  const bool sync = is_sync(message);
  const std::uint32_t seq = update ? q.seq + 1 : q.seq;
  const std::uint32_t cseq = sync ? q.cseq + 1 : q.cseq;
  auto records = proto::encode_tile_message(message, seq, cseq);
  if (!records) {
    // Only an update of more than 65,535 pieces; the worker's images never come near it.
    log()->warn("A tile record could not be encoded: {}", records.error().display());
    return;
  }
  // The counters move only once encoding has succeeded, so a failed message leaves no gap in the
  // numbering.
  q.seq = seq;
  q.cseq = cseq;
  auto& queue = sync ? q.sync_queue : q.update_queue;
  for (auto& r : *records) {
    // update_bytes follows the total size of update_queue; send_queued_updates subtracts the same
    // size when it pops a record.
    if (!sync) q.update_bytes += r.size();
    queue.push_back(std::move(r));
  }
}

Task<void> send_tile_batch(std::shared_ptr<LosslessTiles> lossless,
                           std::optional<FencedFrame> frame) {
  auto sinks = copy_sinks(*lossless);
  if (!sinks) co_return;
  std::uint32_t epoch;
  {
    // Held from the drain to the last stamp, so that two batches running at once cannot number
    // messages in a different order from the outbox.
    std::lock_guard queues(lossless->queues_mutex);
    std::deque<proto::TileMessage> drained;
    {
      auto& state = *lossless->still_tiles;
      std::lock_guard lock(state.mutex);
      epoch = state.f.epoch;
      // The swap keeps the still-tiles mutex held only briefly; encoding happens after it is
      // released.
      drained.swap(state.f.outbox);
    }
    for (const auto& m : drained) stamp_and_queue_tile_message(lossless->queues, m);
    if (!lossless->queues.update_queue.empty()) lossless->wake->notify();
  }
  const bool flowed = co_await tiles_channel_flow(lossless, sinks->sync_sink);
  if (!flowed) co_return;  // no fence while sync records wait

  bool fenced = false;
  {
    std::lock_guard queues(lossless->queues_mutex);
    auto& q = lossless->queues;
    const base::TimePoint now = lossless->clock->now();
    const bool attached = frame && frame->capture_sequence == lossless->attached_sequence.load();
    std::optional<proto::tiles::Fence> fence;
    // Within one epoch a fence keeps its starting point and moves its end. If the first frame had
    // timestamp 1000, a later one at 4000 gives from 1000 and rtp 4000. Without a frame the last
    // fence is repeated after 100 ms at the earliest. A new epoch gets its first fence only from
    // an attached frame, which supplies both ends.
    if (q.last_fence && q.last_fence->epoch == epoch) {
      if (attached) {
        fence = proto::tiles::Fence{epoch, q.last_fence->from, frame->rtp_timestamp};
      } else if (!frame && platform::since(now, q.last_fence->at) >= kFenceRepeat) {
        fence = proto::tiles::Fence{epoch, q.last_fence->from, q.last_fence->rtp};
      }
    } else if (attached) {
      fence = proto::tiles::Fence{epoch, frame->rtp_timestamp, frame->rtp_timestamp};
    }
    if (fence) {
      stamp_and_queue_tile_message(q, *fence);
      q.last_fence = LastFence{now, epoch, fence->from, fence->rtp};
      fenced = true;
    }
  }
  // The result can be ignored, because a fence refused for lack of room stays in sync_queue for
  // the next flow.
  if (fenced) (void)co_await tiles_channel_flow(lossless, sinks->sync_sink);
}

// Returns true once the sync queue is empty, and false when the channel has no room or fails. The
// flow lock admits one caller at a time; without it, two flows could take neighbouring records and
// send or put them back in the wrong order.
Task<bool> tiles_channel_flow(std::shared_ptr<LosslessTiles> lossless, TileSink sync_sink) {
  auto guard = co_await lossless->sync_flow_lock.lock();
  while (true) {
    proto::TileRecord record;
    {
      std::lock_guard queues(lossless->queues_mutex);
      auto& sq = lossless->queues.sync_queue;
      if (sq.empty()) co_return true;
      record = std::move(sq.front());
      sq.pop_front();
    }
    auto taken = sync_sink.try_send(record);
    if (!taken) {
      channel_failed(*lossless, taken.error().display());
      co_return false;
    }
    if (!*taken) {
      std::lock_guard queues(lossless->queues_mutex);
      // Goes back to the front, ahead of records queued during the attempt, so the order is kept.
      lossless->queues.sync_queue.push_front(std::move(record));
      co_return false;
    }
    lossless->sent_bytes.fetch_add(record.size());
  }
}

Task<void> send_queued_updates(std::shared_ptr<LosslessTiles> lossless, TileSink tiles_sink) {
  auto guard = co_await lossless->update_send_lock.lock();
  base::TimePoint last_check = lossless->clock->now();
  while (true) {
    proto::TileRecord head;
    {
      std::lock_guard queues(lossless->queues_mutex);
      if (lossless->queues.update_queue.empty()) break;
      // A copy is sent while the original stays queued, so its bytes count as backlog during the
      // wait and a failed send does not remove it.
      head = lossless->queues.update_queue.front();
    }
    auto sent = co_await tiles_sink.send(head);
    if (!sent) {
      channel_failed(*lossless, sent.error().display());
      break;
    }
    {
      std::lock_guard queues(lossless->queues_mutex);
      auto& q = lossless->queues;
      // Only this loop takes from the queue, so the head is still the record sent.
      q.update_queue.pop_front();
      q.update_bytes -= head.size();
    }
    lossless->sent_bytes.fetch_add(head.size());
    const base::TimePoint now = lossless->clock->now();
    // Checking during the loop, at most once every 25 ms, lets the engine be woken before the
    // whole queue has gone.
    if (platform::since(now, last_check) >= kBacklogCheck) {
      control_tile_backlog(*lossless);
      last_check = now;
    }
  }
}

// The backlog is the sum of what the channel has buffered, the queued update records and the
// encoded size of updates still in the outbox.
void control_tile_backlog(LosslessTiles& lossless) {
  auto sinks = copy_sinks(lossless);
  if (!sinks) return;
  const std::uint64_t buffered = sinks->tiles_sink.pending_bytes();
  std::uint64_t backlog;
  {
    std::lock_guard queues(lossless.queues_mutex);
    backlog = buffered + lossless.queues.update_bytes;
  }
  auto& state = *lossless.still_tiles;
  std::uint64_t limit, old;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& m : state.f.outbox) {
      if (!is_sync(m)) backlog += proto::tile_message_encoded_size(m);
    }
    limit = platform::tile_chunk_bytes(state.f.budget_bps);
    old = state.f.pending_bytes;
    state.f.pending_bytes = backlog;
  }
  // Wakes only when the limit is crossed downwards: with a limit of 60,000 bytes, going from
  // 80,000 to 50,000 wakes the engine, but going on to 40,000 does not.
  if (old > limit && backlog <= limit) state.wake();

  const base::TimePoint now = lossless.clock->now();
  auto report = lossless.backlog_report.lock();
  {
    std::lock_guard lock(state.mutex);
    // The mutex was released in between, so the budget may have changed and the limit is computed
    // again.
    limit = platform::tile_chunk_bytes(state.f.budget_bps);
  }
  auto seconds = [&](base::TimePoint since) {
    return std::chrono::duration<double>(platform::since(now, since)).count();
  };
  if (backlog <= limit) {
    if (report->over_since && report->over_reported) {
      report->over_reported = false;
      log()->info("Lossless tiles: {}",
                  fmt::format("the updates waiting are back under {} kB after {:.1f} s",
                              limit / 1000, seconds(*report->over_since)));
    }
    report->over_since.reset();
    return;
  }
  if (!report->over_since) report->over_since = now;
  // Each stretch over the limit is logged once, after a full second, and its end is logged only if
  // the stretch itself was.
  if (!report->over_reported &&
      platform::since(now, *report->over_since) >= std::chrono::seconds(1)) {
    report->over_reported = true;
    log()->info("Lossless tiles: {}",
                fmt::format("{} kB of updates waiting to be delivered, over the {} kB the engine "
                            "allows, for {:.1f} s; it encodes no more until they go",
                            backlog / 1000, limit / 1000, seconds(*report->over_since)));
  }
}

}  // namespace tq::core::lossless
