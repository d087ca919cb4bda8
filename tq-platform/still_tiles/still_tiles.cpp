/*
 * Compares an incoming picture with a stored copy, updates the timing of the tiles that differ and
 * queues records for the viewer. A picture passes a generation check first; then it starts
 * tracking, is compared with the copy, or ends tracking when there is neither budget nor a tile
 * marked as sent. The copy must have the picture's size while it is compared, so a size change
 * drops it beforehand. The planner's mutex is released before the notification, so the callback
 * may take it.
 */
#include "tq-platform/still_tiles/still_tiles.hpp"

#include <algorithm>
#include <cstring>

#include "tq-base/log.hpp"

namespace tq::platform {

namespace {

auto log() { return base::logger("tq_platform::still_tiles"); }

constexpr std::size_t kPieceBytes = kTileSide * 4;

void start_tracking(StillTileFields& f, const BgraView& pic, base::TimePoint now) {
  const std::size_t row_bytes = std::size_t{pic.width} * 4;
  std::vector<std::uint8_t> copy(row_bytes * pic.height);
  for (std::uint32_t y = 0; y < pic.height; ++y) {
    std::memcpy(copy.data() + y * row_bytes, pic.bytes.data() + y * pic.stride, row_bytes);
  }
  f.frame_copy = std::move(copy);
  f.width = pic.width;
  f.height = pic.height;
  // Rounds up so that a partial edge gets its own tile: 130 pixels give (130 + 63) / 64 = 3
  // columns.
  f.columns = (pic.width + kTileSide - 1) / kTileSide;
  f.rows = (pic.height + kTileSide - 1) / kTileSide;
  TileInfo fresh;
  fresh.last_change = fresh.burst_start = fresh.sent_at = now;
  f.tiles.assign(std::size_t{f.columns} * f.rows, fresh);
  // Tracking can stop and start again at one size, and a size already announced in this epoch
  // needs no second Reset.
  if (!(f.size_announced && f.announced_width == pic.width && f.announced_height == pic.height)) {
    f.outbox.push_back(proto::tiles::Reset{f.epoch, static_cast<std::uint16_t>(pic.width),
                                           static_cast<std::uint16_t>(pic.height)});
    f.size_announced = true;
    f.announced_width = pic.width;
    f.announced_height = pic.height;
  }
}

void drop_tracking(StillTileFields& f) {
  f.frame_copy.reset();
  f.tiles.clear();
}

// Step 6: nothing tracked. Returns whether a record counts as queued.
bool nothing_tracked(StillTileFields& f) {
  bool queued = false;
  if (f.current_refresh) {
    if (f.current_refresh->group_open) {
      f.outbox.push_back(proto::tiles::RefreshEnd{f.epoch});
      queued = true;
    }
    f.current_refresh.reset();
  }
  // An owed notification counts as queued although the outbox gains nothing, so the caller still
  // notifies.
  if (f.notify_pending) {
    f.notify_pending = false;
    queued = true;
  }
  return queued;
}

// Needs a frame_copy of the picture's size. It brings the copy up to date for every differing
// piece, but returns true only when it queued an Invalidate.
bool compare(StillTileFields& f, const BgraView& pic, base::TimePoint now) {
  const std::size_t row_bytes = std::size_t{f.width} * 4;
  std::vector<bool> changed(f.tiles.size(), false);
  bool any = false;
  auto& copy = *f.frame_copy;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    const std::uint8_t* src = pic.bytes.data() + y * pic.stride;
    std::uint8_t* dst = copy.data() + y * row_bytes;
    if (std::memcmp(src, dst, row_bytes) == 0) continue;
    const std::size_t base_index = std::size_t{y / kTileSide} * f.columns;
    for (std::size_t off = 0, piece = 0; off < row_bytes; off += kPieceBytes, ++piece) {
      // The last piece may be short: 130 pixels are 520 bytes, split into 256, 256 and 8.
      const std::size_t n = std::min(kPieceBytes, row_bytes - off);
      if (std::memcmp(src + off, dst + off, n) == 0) continue;
      std::memcpy(dst + off, src + off, n);
      changed[base_index + piece] = true;
      any = true;
    }
  }
  if (!any) return false;

  std::vector<bool> invalid(f.tiles.size(), false);
  bool any_invalid = false;
  for (std::size_t i = 0; i < f.tiles.size(); ++i) {
    if (!changed[i]) continue;
    TileInfo& t = f.tiles[i];
    ++t.changes;
    // Reads last_change before the next line overwrites it. A gap of exactly kBurstGap still
    // belongs to the running burst.
    if (since(now, t.last_change) > kBurstGap) t.burst_start = now;
    t.last_change = now;
    t.left_to_video = false;
    if (t.sent) {
      t.sent = false;
      invalid[i] = true;
      any_invalid = true;
      // A change within a second of sending doubles the delay, 300 ms to 600 ms, up to the cap:
      // 2.4 s becomes 4 s, not 4.8 s.
      if (since(now, t.sent_at) >= std::chrono::seconds(1)) {
        t.still_delay = kStillDelay;
      } else {
        t.still_delay = std::min<base::Duration>(2 * t.still_delay, kMaxStillDelay);
      }
    }
  }
  if (!any_invalid) return false;
  for (const TileSpan& s : merge_flagged_tiles(invalid, f.columns, f.rows, 64, 64)) {
    f.outbox.push_back(proto::tiles::Invalidate{tile_span_pixels(f, s), f.epoch});
    ++f.invalidations;
  }
  return true;
}

}  // namespace

void StillTileState::plan_still_tiles(std::uint64_t generation, const BgraView& picture) {
  platform::plan_still_tiles(*this, generation, picture, clock_->now());
}

void StillTileState::wake() {
  {
    // Counting under the mutex keeps the increment from falling between a waiter's check of the
    // counter and its sleep, where the notification would be lost.
    std::lock_guard lock(wake_mutex_);
    wake_counter_.fetch_add(1);
  }
  woken_.notify_all();
}

// A wake that came after `seen` was read makes the predicate true at once, so it is not missed.
void StillTileState::wait_for_wake(std::uint32_t seen, base::TimePoint deadline) {
  std::unique_lock lock(wake_mutex_);
  clock_->wait_until(lock, woken_, deadline, [&] { return wake_counter_.load() != seen; });
}

void plan_still_tiles(StillTileState& state, std::uint64_t generation, const BgraView& pic,
                      base::TimePoint now) {
  bool queued = false;
  {
    std::lock_guard lock(state.mutex);
    StillTileFields& f = state.f;
    if (f.stopped || generation != f.generation) return;
    if (f.frame_copy && (pic.width != f.width || pic.height != f.height)) {
      log()->debug("Lossless tiles: frames are {}x{} now; a new epoch", pic.width, pic.height);
      drop_tracking(f);
      // Announces the new size itself, so start_tracking below adds no second Reset; `queued` has
      // to be set here.
      start_tile_epoch(f, pic.width, pic.height);
      queued = true;
    }
    if (!f.frame_copy) {
      if (f.budget_bps > 0) {
        const std::size_t before = f.outbox.size();
        start_tracking(f, pic, now);
        queued = queued || f.outbox.size() != before;
      } else {
        // The call stands first so that || cannot skip its side effects.
        queued = nothing_tracked(f) || queued;
      }
    } else if (f.budget_bps > 0 || std::any_of(f.tiles.begin(), f.tiles.end(),
                                               [](const TileInfo& t) { return t.sent; })) {
      // Without a budget, sent tiles are still watched because a change must invalidate them. Once
      // none is left, the next branch drops the copy.
      queued = compare(f, pic, now);
    } else {
      drop_tracking(f);
      queued = nothing_tracked(f);
    }
  }
  if (queued) state.notify();
}

void start_tile_epoch(StillTileFields& f, std::uint32_t width, std::uint32_t height) {
  ++f.epoch;
  f.current_refresh.reset();
  f.outbox.clear();
  f.outbox.push_back(proto::tiles::Reset{f.epoch, static_cast<std::uint16_t>(width),
                                         static_cast<std::uint16_t>(height)});
  // A 0 x 0 epoch leaves the size unannounced, so the first tracked picture queues its own Reset.
  f.size_announced = width > 0 && height > 0;
  f.announced_width = width;
  f.announced_height = height;
}

std::vector<TileSpan> merge_flagged_tiles(std::vector<bool>& flags, std::uint32_t columns,
                                          std::uint32_t rows, std::uint32_t max_w,
                                          std::uint32_t max_h) {
  std::vector<TileSpan> out;
  auto at = [&](std::uint32_t c, std::uint32_t r) { return flags[std::size_t{r} * columns + c]; };
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) {
      if (!at(c, r)) continue;
      std::uint32_t w = 1;
      while (w < max_w && c + w < columns && at(c + w, r)) ++w;
      std::uint32_t h = 1;
      while (h < max_h && r + h < rows) {
        bool full = true;
        for (std::uint32_t x = c; x < c + w && full; ++x) full = at(x, r + h);
        if (!full) break;
        ++h;
      }
      // Cleared at once, so the scan starts no second rectangle on a covered tile.
      for (std::uint32_t y = r; y < r + h; ++y) {
        for (std::uint32_t x = c; x < c + w; ++x) flags[std::size_t{y} * columns + x] = false;
      }
      out.push_back({c, r, w, h});
    }
  }
  return out;
}

// In a 130 x 70 picture the tile at column 2, row 1 runs from 128 to min(130, 192) and from 64 to
// min(70, 128), which is 2 x 6 pixels. A span must start inside the picture, or the unsigned
// subtraction wraps.
proto::TileRect tile_span_pixels(const StillTileFields& f, const TileSpan& s) {
  const std::uint32_t x = s.x * kTileSide, y = s.y * kTileSide;
  const std::uint32_t right = std::min(f.width, (s.x + s.w) * kTileSide);
  const std::uint32_t bottom = std::min(f.height, (s.y + s.h) * kTileSide);
  return {static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
          static_cast<std::uint16_t>(right - x), static_cast<std::uint16_t>(bottom - y)};
}

}  // namespace tq::platform
