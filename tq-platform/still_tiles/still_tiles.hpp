#pragma once
// The shared state of one session's lossless still tiles and the planner that the capture
// thread runs on every picture. The planner keeps a copy of the last picture, finds the 64 x 64
// tiles that changed, keeps their timing and queues Invalidate records for tiles the viewer shows
// losslessly; the tile worker (tile_worker.hpp) sends what stands still; the session side drains
// the outbox. One mutex guards everything but `notify` and the wake counter.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-platform/capture/capture.hpp"
#include "tq-proto/tiles.hpp"

namespace tq::platform {

inline constexpr std::uint32_t kTileSide = 64;
inline constexpr base::Duration kStillDelay = std::chrono::milliseconds(300);
inline constexpr base::Duration kMaxStillDelay = std::chrono::seconds(4);
inline constexpr base::Duration kBurstGap = std::chrono::milliseconds(150);

struct TileInfo {
  base::TimePoint last_change{};
  base::TimePoint burst_start{};
  base::TimePoint sent_at{};
  base::Duration still_delay = kStillDelay;
  std::uint32_t changes = 0;  // wrapping
  bool sent = false;
  bool left_to_video = false;
};

struct RefreshRect {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tiles;  // (index, changes when planned)
  proto::TileRect rect;                                        // pixels, clipped
};

struct RefreshPlan {
  std::deque<RefreshRect> rects;
  std::uint64_t group_bytes = 0;
  std::uint64_t group_updates = 0;
  bool group_open = false;
};

// A rectangle of tiles: column, row, width and height in tiles.
struct TileSpan {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const TileSpan&) const = default;
};

// The fields under StillTileState::mutex.
struct StillTileFields {
  std::deque<proto::TileMessage> outbox;
  std::optional<std::vector<std::uint8_t>> frame_copy;  // width * 4 bytes a row
  std::vector<TileInfo> tiles;
  std::uint32_t width = 0, height = 0;
  std::uint32_t columns = 0, rows = 0;
  std::optional<RefreshPlan> current_refresh;
  double bucket_bytes = 0.0;
  std::optional<base::TimePoint> bucket_refilled_at;
  std::uint64_t generation = 0;
  std::uint64_t budget_bps = 0;
  std::uint64_t pending_bytes = 0;
  std::uint64_t updates_queued = 0;
  std::uint64_t bytes_queued = 0;
  std::uint64_t invalidations = 0;
  std::uint64_t stale_tiles = 0;
  std::uint64_t tiles_left_to_video = 0;
  bool size_announced = false;
  std::uint32_t announced_width = 0, announced_height = 0;
  std::uint32_t epoch = 0;
  bool stopped = false;
  bool notify_pending = false;
};

// Shared by reference count between the capture thread, the worker thread and the session's
// tasks. `clock` is where the planner reads its time.
class StillTileState final : public StillTilesPlanner {
 public:
  StillTileState(std::function<void()> notify, base::Clock& clock = base::Clock::steady())
      : notify_(std::move(notify)), clock_(&clock) {}

  // The capture thread's call: plan_still_tiles with this state and the clock's now.
  void plan_still_tiles(std::uint64_t generation, const BgraView& picture) override;

  // Calls the notification; never under `mutex`.
  void notify() const {
    if (notify_) notify_();
  }
  base::Clock& clock() const { return *clock_; }

  // Adds 1 to the wake counter and wakes every waiter.
  void wake();
  std::uint32_t wake_count() const { return wake_counter_.load(); }
  // Waits until the wake counter differs from `seen` or `deadline` passes on the clock.
  void wait_for_wake(std::uint32_t seen, base::TimePoint deadline);

  std::mutex mutex;
  StillTileFields f;  // guarded by mutex

 private:
  std::function<void()> notify_;
  base::Clock* clock_;
  std::atomic<std::uint32_t> wake_counter_{0};
  std::mutex wake_mutex_;
  std::condition_variable woken_;
};

// The planner's step for one picture. Returns nothing; calls notify after releasing the mutex
// when it queued anything.
void plan_still_tiles(StillTileState& state, std::uint64_t generation, const BgraView& picture,
                      base::TimePoint now);

// Begins a new epoch: every queued record and the refresh under way go, Reset {epoch, w, h}
// becomes the only record. Mutex held.
void start_tile_epoch(StillTileFields& f, std::uint32_t width, std::uint32_t height);

// Covers every flagged tile with rectangles of at most max_w x max_h tiles, greedily in
// row-major order, and clears the flags it covers.
std::vector<TileSpan> merge_flagged_tiles(std::vector<bool>& flags, std::uint32_t columns,
                                          std::uint32_t rows, std::uint32_t max_w,
                                          std::uint32_t max_h);

// The pixel rectangle of a tile span, clipped to the picture.
proto::TileRect tile_span_pixels(const StillTileFields& f, const TileSpan& span);

// Zero for an instant in the future.
inline base::Duration since(base::TimePoint now, base::TimePoint then) {
  return now > then ? now - then : base::Duration::zero();
}

}  // namespace tq::platform
