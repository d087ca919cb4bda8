/*
 * Turns tiles that have stopped changing into PNG update records, at a pace the byte budget and
 * the backlog allow. Each cycle decides under the state's mutex, copies one rectangle's pixels
 * out, encodes them with the mutex free, then locks again to queue the result. Since the picture
 * can change meanwhile, planned tiles carry their change counts, and a rectangle whose counts no
 * longer match is replanned or thrown away. The plan, bucket and group counters live in the shared
 * fields, and the loop passes each encoded job to finish before it prepares the next.
 */
#include "tq-platform/still_tiles/tile_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "tq-base/log.hpp"

namespace tq::platform {

namespace {

using std::chrono::milliseconds;

auto log() { return base::logger("tq_platform::still_tiles"); }

constexpr milliseconds kIdleWait{100};
constexpr milliseconds kBacklogWait{25};
constexpr std::uint32_t kMaxGroupUpdates = 64;
constexpr int kSharpDifference = 65;
constexpr int kEdgesToPass = 8;

// The 1 ms floor keeps a nearly reached deadline from making the loop spin. The ceiling cuts a
// wait of 250 ms to 100 ms, after which prepare works out the rest.
base::Duration clamp_wait(base::Duration d) {
  return std::clamp<base::Duration>(d, milliseconds(1), kIdleWait);
}

// Mutex held. Moves the owed notify into the step and clears it, so it goes out once. The wake
// count is read before unlocking, so a wake that arrives between this decision and the wait can be
// told from an older one.
WorkerStep wait_step(StillTileFields& f, const StillTileState& state, base::Duration d) {
  WorkerStep step;
  step.kind = WorkerStep::kWait;
  step.wait = d;
  step.notify = f.notify_pending;
  f.notify_pending = false;
  step.wake_seen = state.wake_count();
  return step;
}

// The plan may be older than the tile grid, hence the bounds check. A match means the tile has not
// changed since it was planned and still needs sending.
bool tile_valid(const StillTileFields& f, std::uint64_t index, std::uint32_t changes) {
  if (index >= f.tiles.size()) return false;
  const TileInfo& t = f.tiles[index];
  return t.changes == changes && !t.sent && !t.left_to_video;
}

// Drops the rectangles that are left; their tiles stay unsent, so a later plan can pick them up.
// RefreshEnd is queued just for an open group, as a lone update has no Refresh to match.
void end_refresh(StillTileFields& f) {
  if (f.current_refresh && f.current_refresh->group_open) {
    f.outbox.push_back(proto::tiles::RefreshEnd{f.epoch});
    f.notify_pending = true;
  }
  f.current_refresh.reset();
}

// Moving: a run of changes that has lasted 300 ms and goes on.
bool moving(const TileInfo& t, base::TimePoint now) {
  return since(now, t.last_change) <= kBurstGap && since(now, t.burst_start) >= kStillDelay;
}

// Text, lines and flat colour pass; smooth, photo-like content stays with the video.
bool passes_content_test(const StillTileFields& f, std::uint32_t col, std::uint32_t row) {
  const std::uint32_t x0 = col * kTileSide, y0 = row * kTileSide;
  const std::uint32_t w = std::min(kTileSide, f.width - x0);
  const std::uint32_t h = std::min(kTileSide, f.height - y0);
  const std::size_t stride = std::size_t{f.width} * 4;
  const std::uint8_t* base = f.frame_copy->data() + y0 * stride + std::size_t{x0} * 4;
  auto sharp = [](const std::uint8_t* a, const std::uint8_t* b) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(int{a[i]} - int{b[i]}) >= kSharpDifference) return true;
    }
    return false;
  };
  // Edges are counted across and down, equal pairs only across. A difference that is neither equal
  // nor sharp adds to no count and so weighs against the tile.
  int edges = 0;
  std::uint64_t equal = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* r = base + y * stride;
    if (w >= 2) {
      for (std::uint32_t x = 1; x < w; ++x) {
        const std::uint8_t* p = r + x * 4;
        const std::uint8_t* l = p - 4;
        if (p[0] == l[0] && p[1] == l[1] && p[2] == l[2]) {
          ++equal;
        } else if (sharp(p, l)) {
          ++edges;
        }
      }
    }
    if (y > 0) {
      for (std::uint32_t x = 0; x < w; ++x) {
        if (sharp(r + x * 4, r + x * 4 - stride)) ++edges;
      }
    }
    if (edges >= kEdgesToPass) return true;
  }
  // At least half the side-by-side pairs must be equal: 2,016 of 63 * 64 = 4,032 in a full tile.
  return 2 * equal >= std::uint64_t{w - 1} * h;
}

// Steps "choosing", "content test" and "planning a refresh". Answers the earliest still
// deadline seen when nothing was planned.
std::optional<base::TimePoint> plan_refresh(StillTileFields& f, base::TimePoint now) {
  // Chooses by time first, so pixels are read for the remaining candidates alone. An empty answer
  // means either that a plan was made or that no deadline exists; the caller tells them apart by
  // current_refresh.
  std::optional<base::TimePoint> earliest;
  std::vector<bool> candidates(f.tiles.size(), false);
  bool any = false;
  auto moving_at = [&](std::uint32_t c, std::uint32_t r) {
    return moving(f.tiles[std::size_t{r} * f.columns + c], now);
  };
  for (std::uint32_t r = 0; r < f.rows; ++r) {
    for (std::uint32_t c = 0; c < f.columns; ++c) {
      const std::size_t i = std::size_t{r} * f.columns + c;
      const TileInfo& t = f.tiles[i];
      if (t.sent || t.left_to_video) continue;
      const base::TimePoint still_at = t.last_change + t.still_delay;
      if (now < still_at) {
        if (!earliest || still_at < *earliest) earliest = still_at;
        continue;
      }
      // Both neighbours of a pair must be moving, so an edge tile is not held by a pair it lacks.
      // A tile held here adds no deadline to the answer.
      if (c > 0 && c + 1 < f.columns && moving_at(c - 1, r) && moving_at(c + 1, r)) continue;
      if (r > 0 && r + 1 < f.rows && moving_at(c, r - 1) && moving_at(c, r + 1)) continue;
      candidates[i] = true;
    }
  }
  for (std::uint32_t r = 0; r < f.rows; ++r) {
    for (std::uint32_t c = 0; c < f.columns; ++c) {
      const std::size_t i = std::size_t{r} * f.columns + c;
      if (!candidates[i]) continue;
      if (passes_content_test(f, c, r)) {
        any = true;
      } else {
        candidates[i] = false;
        f.tiles[i].left_to_video = true;
        ++f.tiles_left_to_video;
      }
    }
  }
  if (!any) return earliest;
  RefreshPlan plan;
  for (const TileSpan& s : merge_flagged_tiles(candidates, f.columns, f.rows, 4, 4)) {
    plan.rects.push_back(plan_refresh_rect(f, s.x, s.y, s.w, s.h));
  }
  f.current_refresh = std::move(plan);
  return std::nullopt;
}

}  // namespace

std::uint64_t tile_chunk_bytes(std::uint64_t budget_bps) {
  return std::clamp<std::uint64_t>(budget_bps / 8 / 20, 16384, 262144);
}

// The span is in tiles and must lie inside the grid, as the indexes are not checked; out.rect is
// in pixels. The change counts noted here are what settle_refresh and tile_worker_finish compare
// later.
RefreshRect plan_refresh_rect(const StillTileFields& f, std::uint32_t x, std::uint32_t y,
                              std::uint32_t w, std::uint32_t h) {
  RefreshRect out;
  for (std::uint32_t r = y; r < y + h; ++r) {
    for (std::uint32_t c = x; c < x + w; ++c) {
      const std::uint64_t i = std::uint64_t{r} * f.columns + c;
      out.tiles.emplace_back(i, f.tiles[i].changes);
    }
  }
  out.rect = tile_span_pixels(f, {x, y, w, h});
  return out;
}

// Keeps intact rectangles in order and cuts a broken one down to its valid tiles, regrouped in the
// same place. A tile that changed is dropped here and can return through plan_refresh once it is
// still again. Without a frame copy the plan is left alone.
void settle_refresh(StillTileFields& f) {
  if (!f.current_refresh || !f.frame_copy) return;
  auto& rects = f.current_refresh->rects;
  std::deque<RefreshRect> kept;
  for (RefreshRect& rr : rects) {
    bool valid = std::all_of(rr.tiles.begin(), rr.tiles.end(),
                             [&](const auto& t) { return tile_valid(f, t.first, t.second); });
    if (valid) {
      kept.push_back(std::move(rr));
      continue;
    }
    ++f.stale_tiles;
    std::vector<bool> flags(f.tiles.size(), false);
    for (const auto& [index, changes] : rr.tiles) {
      if (tile_valid(f, index, changes)) flags[index] = true;
    }
    for (const TileSpan& s : merge_flagged_tiles(flags, f.columns, f.rows, 4, 4)) {
      kept.push_back(plan_refresh_rect(f, s.x, s.y, s.w, s.h));
    }
  }
  rects = std::move(kept);
  // Also reached when the last rectangle has just been taken and queued, which is how the final
  // group gets its RefreshEnd.
  if (rects.empty()) end_refresh(f);
}

WorkerStep tile_worker_prepare(StillTileState& state, base::TimePoint now) {
  std::lock_guard lock(state.mutex);
  StillTileFields& f = state.f;
  if (f.stopped) {
    // Leaving at once rather than after the idle wait lets the owner join without delay.
    WorkerStep stop;
    stop.kind = WorkerStep::kStop;
    return stop;
  }
  // Must come before a rectangle is taken: with a frame copy present, a plan that survives this
  // has at least one rectangle, and its tiles are current.
  settle_refresh(f);
  if (f.budget_bps == 0) {
    end_refresh(f);
    return wait_step(f, state, kIdleWait);
  }
  if (!f.frame_copy) return wait_step(f, state, kIdleWait);

  const double rate = static_cast<double>(f.budget_bps) / 8.0;
  if (f.pending_bytes > tile_chunk_bytes(f.budget_bps)) return wait_step(f, state, kBacklogWait);

  // The bucket starts full with 100 ms of budget and may go negative, since an update's size is
  // known only after encoding. At 1 Mbit/s the rate is 125,000 bytes a second and the bucket holds
  // 12,500; a 20,000-byte update from full leaves -7,500, which takes 60 ms to pay off.
  if (!f.bucket_refilled_at) {
    f.bucket_bytes = rate / 10.0;
  } else {
    const double secs = std::chrono::duration<double>(since(now, *f.bucket_refilled_at)).count();
    f.bucket_bytes = std::min(rate / 10.0, f.bucket_bytes + rate * secs);
  }
  f.bucket_refilled_at = now;
  if (f.bucket_bytes < 0) {
    const auto owed = std::chrono::duration<double>(-f.bucket_bytes / rate);
    return wait_step(f, state, clamp_wait(std::chrono::duration_cast<base::Duration>(owed)));
  }

  if (!f.current_refresh) {
    auto earliest = plan_refresh(f, now);
    if (!f.current_refresh) {
      return wait_step(f, state, earliest ? clamp_wait(*earliest - now) : kIdleWait);
    }
  }

  WorkerStep step;
  step.kind = WorkerStep::kEncode;
  TileJob job;
  job.rect = std::move(f.current_refresh->rects.front());
  f.current_refresh->rects.pop_front();
  const auto& r = job.rect.rect;
  const std::size_t stride = std::size_t{f.width} * 4;
  bgra_to_rgb(f.frame_copy->data() + r.y * stride + std::size_t{r.x} * 4, stride, r.w, r.h,
              job.rgb);
  job.epoch = f.epoch;
  step.job = std::move(job);
  return step;
}

std::optional<base::Duration> tile_worker_finish(StillTileState& state, TileJob job,
                                                 Result<std::vector<std::uint8_t>> png,
                                                 base::TimePoint now) {
  // The state is untouched, so the tiles stay unsent and can be planned again. The pause stops a
  // lasting fault from being retried at full speed.
  if (!png) {
    log()->warn("Encoding a lossless tile failed: {}", png.error().display());
    return kIdleWait;
  }
  {
    std::lock_guard lock(state.mutex);
    StillTileFields& f = state.f;
    bool fresh = f.frame_copy && f.epoch == job.epoch && !f.stopped;
    if (fresh) {
      for (const auto& [index, changes] : job.rect.tiles) {
        if (index >= f.tiles.size() || f.tiles[index].changes != changes || f.tiles[index].sent) {
          fresh = false;
          break;
        }
      }
    }
    if (!fresh) {
      ++f.stale_tiles;
      settle_refresh(f);
      return std::nullopt;  // nothing queued by this update; a pending notify waits for a wait
    }
    for (const auto& entry : job.rect.tiles) {
      TileInfo& t = f.tiles[entry.first];
      t.sent = true;
      t.sent_at = now;
    }
    auto& plan = f.current_refresh;
    // The job's rectangle is already out of the plan, so this asks whether more will follow; a
    // lone update goes unframed. The box spans all that remains, even if the group closes before
    // reaching it.
    if (plan && !plan->rects.empty() && !plan->group_open) {
      plan->group_open = true;
      plan->group_bytes = plan->group_updates = 0;
      std::uint32_t x0 = job.rect.rect.x, y0 = job.rect.rect.y;
      std::uint32_t x1 = x0 + job.rect.rect.w, y1 = y0 + job.rect.rect.h;
      for (const RefreshRect& rr : plan->rects) {
        x0 = std::min<std::uint32_t>(x0, rr.rect.x);
        y0 = std::min<std::uint32_t>(y0, rr.rect.y);
        x1 = std::max<std::uint32_t>(x1, rr.rect.x + rr.rect.w);
        y1 = std::max<std::uint32_t>(y1, rr.rect.y + rr.rect.h);
      }
      f.outbox.push_back(proto::tiles::Refresh{
          {static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0),
           static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0)},
          f.epoch});
    }
    proto::TileMessage update = proto::tiles::Update{std::move(*png), job.rect.rect, f.epoch};
    const std::uint64_t size = proto::tile_message_encoded_size(update);
    f.bucket_bytes -= static_cast<double>(size);
    // Stops at the maximum, since wrapping round would make a huge backlog look small.
    f.pending_bytes = f.pending_bytes > UINT64_MAX - size ? UINT64_MAX : f.pending_bytes + size;
    ++f.updates_queued;
    f.bytes_queued += size;
    f.outbox.push_back(std::move(update));
    if (plan && plan->group_open) {
      plan->group_bytes += size;
      ++plan->group_updates;
      const double group_limit = static_cast<double>(f.budget_bps) / 8.0 * 0.15;
      // Closes the group here just when rectangles are left. With none left, settle_refresh below
      // queues the RefreshEnd, so the group gets one and not two.
      if ((static_cast<double>(plan->group_bytes) >= group_limit ||
           plan->group_updates >= kMaxGroupUpdates) &&
          !plan->rects.empty()) {
        plan->group_open = false;
        f.outbox.push_back(proto::tiles::RefreshEnd{f.epoch});
      }
    }
    settle_refresh(f);
    // Cleared after settle_refresh, which may have set it; otherwise the notify below would be
    // followed by a needless second one.
    f.notify_pending = false;  // this notify covers everything queued so far
  }
  // Outside the mutex, so the callback can take it without blocking on this thread.
  state.notify();
  return std::nullopt;
}

void lossless_tile_worker(StillTileState& state) {
  PngWriter writer;
  base::Clock& clock = state.clock();
  while (true) {
    WorkerStep step = tile_worker_prepare(state, clock.now());
    if (step.kind == WorkerStep::kEncode) {
      TileJob& job = *step.job;
      auto png = writer.encode_rgb(job.rgb, job.rect.rect.w, job.rect.rect.h);
      auto pause = tile_worker_finish(state, std::move(job), std::move(png), clock.now());
      if (pause) clock.sleep_for(*pause);
      continue;
    }
    if (step.kind == WorkerStep::kStop) break;
    if (step.notify) state.notify();
    // Rounded up, so 1.2 ms becomes 2 ms instead of waking short of the deadline for an extra
    // cycle.
    const auto wait = std::chrono::ceil<milliseconds>(step.wait);
    state.wait_for_wake(step.wake_seen, clock.now() + wait);
    std::lock_guard lock(state.mutex);
    if (state.f.stopped) break;
  }
  log()->debug("Lossless tile worker stopped");
}

TileWorkerThread::TileWorkerThread(TileWorkerThread&& other) noexcept
    : thread_(std::exchange(other.thread_, 0)), started_(std::exchange(other.started_, false)) {}

TileWorkerThread& TileWorkerThread::operator=(TileWorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::exchange(other.thread_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

TileWorkerThread::~TileWorkerThread() { join(); }

// Blocks until the loop ends but does not stop it, so the state must be stopped first. Clearing
// started_ makes a second call return at once.
void TileWorkerThread::join() {
  if (!started_) return;
  started_ = false;
  pthread_join(static_cast<pthread_t>(thread_), nullptr);
}

namespace {
void* worker_main(void* arg) {
  std::unique_ptr<std::shared_ptr<StillTileState>> state(
      static_cast<std::shared_ptr<StillTileState>*>(arg));
  // Linux keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), std::string("quorvane-still-tiles").substr(0, 15).c_str());
  lossless_tile_worker(**state);
  return nullptr;
}
}  // namespace

Result<TileWorkerThread> start_tile_worker_thread(std::shared_ptr<StillTileState> state) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  // On the heap because the new thread may read it after this function has returned. worker_main
  // takes ownership, which keeps the state alive until the loop ends.
  auto* arg = new std::shared_ptr<StillTileState>(std::move(state));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, worker_main, arg);
  pthread_attr_destroy(&attr);
  // pthread_create returns the error number itself, not through errno. No thread took over arg, so
  // it is freed here.
  if (rc != 0) {
    delete arg;
    return fail("Failed to start the lossless tile worker: " + std::string(std::strerror(rc)));
  }
  TileWorkerThread out;
  out.thread_ = static_cast<unsigned long>(thread);
  out.started_ = true;
  return out;
}

}  // namespace tq::platform
