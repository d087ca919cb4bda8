/*
 * Creates, resets and ends the overlay record, and steers the tile worker through the shared
 * StillTileState. The functions here change that state under its mutex and wake the worker only
 * after letting go of it. `reset_lossless` starts a new epoch when a capture takes over, while
 * `signal_lossless` ends the overlay for good: it stops the worker, drops the sinks and wakes the
 * record's waiters.
 */
#include "tq-core/lossless/lossless_tiles.hpp"

#include <algorithm>
#include <cmath>

namespace tq::core::lossless {

LosslessTiles::LosslessTiles(std::shared_ptr<platform::StillTileState> state,
                             std::shared_ptr<async::Wake> w, TileSinks pair, std::string viewer,
                             base::Clock& c)
    : still_tiles(std::move(state)), wake(std::move(w)), viewer_id(std::move(viewer)), clock(&c) {
  sinks.set(std::move(pair));
}

LosslessTiles::~LosslessTiles() {
  // Stop comes before join: the worker has to be told to end before this thread waits for it.
  stop_tile_worker(*still_tiles);
  ended.close();  // the watchers see the writer gone
  worker.join();
}

std::pair<std::shared_ptr<platform::StillTileState>, std::uint64_t> reset_lossless(
    LosslessTiles& lossless, std::uint64_t sequence) {
  // Held to the end, so that a reset never interleaves with a batch's draining or fence.
  std::lock_guard queues(lossless.queues_mutex);
  lossless.attached_sequence.store(sequence);
  auto& state = *lossless.still_tiles;
  std::uint64_t generation;
  {
    std::lock_guard lock(state.mutex);
    // Read back under the same lock, so the caller gets the number of its own reset; the first
    // reset answers 1.
    ++state.f.generation;
    platform::start_tile_epoch(state.f, 0, 0);
    state.f.frame_copy.reset();
    state.f.tiles.clear();
    generation = state.f.generation;
  }
  state.wake();
  state.notify();
  return {lossless.still_tiles, generation};
}

void signal_lossless(LosslessTiles& lossless) {
  bool was_ended = false;
  // Setting the flag and learning its old value happen in one update, so a repeated call returns
  // below.
  lossless.ended.update([&](bool& v) {
    was_ended = v;
    v = true;
  });
  if (was_ended) return;
  stop_tile_worker(*lossless.still_tiles);
  { auto taken = std::exchange(*lossless.sinks.lock(), std::nullopt); }
  // Last, so that whoever wakes finds `ended` set and the sinks gone.
  lossless.wake->notify();
}

void set_tile_worker_value(platform::StillTileState& state, std::uint64_t budget_bps) {
  {
    std::lock_guard lock(state.mutex);
    if (state.f.budget_bps == budget_bps) return;
    state.f.budget_bps = budget_bps;
  }
  state.wake();
}

void stop_tile_worker(platform::StillTileState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.f.stopped = true;
    state.f.frame_copy.reset();
    state.f.tiles.clear();
    state.f.current_refresh.reset();
    state.f.outbox.clear();
    state.f.pending_bytes = 0;
  }
  state.wake();
}

float lossless_coverage_percent(platform::StillTileState& state) {
  std::lock_guard lock(state.mutex);
  const auto& f = state.f;
  if (!f.frame_copy || f.width == 0 || f.height == 0) return 0.0f;
  std::uint64_t area = 0;
  for (std::uint32_t r = 0; r < f.rows; ++r) {
    for (std::uint32_t c = 0; c < f.columns; ++c) {
      if (!f.tiles[std::size_t{r} * f.columns + c].sent) continue;
      // Edge tiles count only their part inside the picture: with 64-pixel tiles and a width of
      // 100, column 1 adds min(64, 36) = 36.
      const std::uint64_t w = std::min(platform::kTileSide, f.width - c * platform::kTileSide);
      const std::uint64_t h = std::min(platform::kTileSide, f.height - r * platform::kTileSide);
      area += w * h;
    }
  }
  // The leading double keeps width times height out of 32-bit arithmetic, where it could wrap.
  const double share = static_cast<double>(area) * 100.0 / (double{1} * f.width * f.height);
  return static_cast<float>(std::round(share * 10.0) / 10.0);
}

}  // namespace tq::core::lossless
