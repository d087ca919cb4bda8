#pragma once
// The session side of the lossless tile overlay: the record that the overlay task, the video
// sender, the capture changes and the session loop share, and the operations on it. Records
// leave the StillTileState's outbox here, are numbered and encoded once, wait in two queues
// (one per channel) and go to the viewer with Fence records tying them to the video's RTP
// timestamps.
//
// Lock order: `queues` and `backlog_report` each before the StillTileState mutex; `sinks` is
// only ever held alone. No plain mutex is held while a channel send is awaited.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "tq-base/clock.hpp"
#include "tq-core/async/locked.hpp"
#include "tq-core/async/wake.hpp"
#include "tq-core/async/watch_cell.hpp"
#include "tq-core/lossless/tile_sink.hpp"
#include "tq-platform/still_tiles/still_tiles.hpp"
#include "tq-platform/still_tiles/tile_worker.hpp"
#include "tq-proto/tiles.hpp"

namespace tq::core::lossless {

struct LastFence {
  base::TimePoint at{};
  std::uint32_t epoch = 0, from = 0, rtp = 0;
};

// Under LosslessTiles::queues.
struct TileQueues {
  std::deque<proto::TileRecord> sync_queue;    // Invalidate, Reset, Fence
  std::deque<proto::TileRecord> update_queue;  // Update, Refresh, RefreshEnd
  std::uint64_t update_bytes = 0;
  std::uint32_t seq = 0;   // the last Update stamped
  std::uint32_t cseq = 0;  // the last sync record stamped
  std::optional<LastFence> last_fence;
};

struct TileSinks {
  TileSink tiles_sink;
  TileSink sync_sink;
};

struct BacklogReport {
  std::optional<base::TimePoint> over_since;
  bool over_reported = false;
};

inline constexpr std::uint64_t kNoCaptureSequence = UINT64_MAX;

struct LosslessTiles {
  LosslessTiles(std::shared_ptr<platform::StillTileState> state, std::shared_ptr<async::Wake> w,
                TileSinks pair, std::string viewer, base::Clock& c = base::Clock::steady());
  // The last holder stops the worker and empties the state.
  ~LosslessTiles();
  LosslessTiles(const LosslessTiles&) = delete;
  LosslessTiles& operator=(const LosslessTiles&) = delete;

  const std::shared_ptr<platform::StillTileState> still_tiles;
  const std::shared_ptr<async::Wake> wake;  // the state's notify raises it too
  async::WatchCell<bool> ended{false};
  async::Locked<std::optional<TileSinks>> sinks;
  std::mutex queues_mutex;
  TileQueues queues;  // guarded by queues_mutex
  async::AsyncMutex<std::monostate> sync_flow_lock;
  async::AsyncMutex<std::monostate> update_send_lock;
  std::atomic<std::uint64_t> attached_sequence{kNoCaptureSequence};
  std::atomic<std::uint64_t> sent_bytes{0};
  async::Locked<BacklogReport> backlog_report;
  const std::string viewer_id;
  base::Clock* const clock;
  platform::TileWorkerThread worker;  // joined after the state is stopped
};

// A video frame as the video sender hands it over.
struct FencedFrame {
  std::uint64_t capture_sequence = 0;
  std::uint32_t rtp_timestamp = 0;  // of the frame's first packet
};

// --- Records: numbering, sending, fences, backlog ---

// Numbers `message`, encodes it once and appends its records to one queue. queues_mutex held.
void stamp_and_queue_tile_message(TileQueues& queues, const proto::TileMessage& message);
// Drains the outbox into the queues, offers the sync records, and adds the frame's Fence (or,
// without a frame, repeats the last one every 100 ms). The video sender awaits it before
// writing the frame.
Task<void> send_tile_batch(std::shared_ptr<LosslessTiles> lossless,
                           std::optional<FencedFrame> frame);
// Offers "tiles-sync" the queued sync records without waiting; true when it emptied the queue.
Task<bool> tiles_channel_flow(std::shared_ptr<LosslessTiles> lossless, TileSink sync_sink);
// Sends the queued update records on "tiles", waiting for room. The send loop's only.
Task<void> send_queued_updates(std::shared_ptr<LosslessTiles> lossless, TileSink tiles_sink);
// Measures the backlog bound for "tiles", hands it to the worker and logs long stretches over
// the limit.
void control_tile_backlog(LosslessTiles& lossless);

// --- The overlay's life ---

// A new epoch for the capture `sequence` is starting: answers the state and its new
// generation for attach_still_tiles. The caller holds capture_lock.
std::pair<std::shared_ptr<platform::StillTileState>, std::uint64_t> reset_lossless(
    LosslessTiles& lossless, std::uint64_t sequence);
// Ends the overlay; only the first call does more than set `ended` again.
void signal_lossless(LosslessTiles& lossless);
// The tile budget in bit/s; 0 turns tiles off.
void set_tile_worker_value(platform::StillTileState& state, std::uint64_t budget_bps);
void stop_tile_worker(platform::StillTileState& state);

// The share of the tracked picture covered by tiles marked sent, in percent with one decimal;
// 0 while nothing is tracked.
float lossless_coverage_percent(platform::StillTileState& state);

}  // namespace tq::core::lossless
