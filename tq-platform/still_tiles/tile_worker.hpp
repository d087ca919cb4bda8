#pragma once
// The lossless tile worker: the body of the thread "quorvane-still-tiles". It picks the tiles
// that have stood still long enough and pass the content test, groups them into rectangles of
// up to 4 x 4 tiles, encodes each as a PNG outside the state's mutex and queues Update records
// framed by Refresh and RefreshEnd, within the byte budget and the backlog the session allows.
//
// One cycle is split in two so that tests can step it on a manual clock: tile_worker_prepare
// decides (mutex held) and hands out a rectangle to encode or a time to wait;
// tile_worker_finish queues the encoded rectangle.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-platform/still_tiles/png_writer.hpp"
#include "tq-platform/still_tiles/still_tiles.hpp"

namespace tq::platform {

// The backlog the worker lets pile up: 50 ms of budget, within 16 KiB and 256 KiB.
std::uint64_t tile_chunk_bytes(std::uint64_t budget_bps);

struct TileJob {
  RefreshRect rect;
  std::vector<std::uint8_t> rgb;  // the rectangle's pixels, R, G, B
  std::uint32_t epoch = 0;
};

struct WorkerStep {
  enum Kind : std::uint8_t { kWait, kEncode, kStop } kind = kWait;
  base::Duration wait{};        // kWait: how long at most
  std::uint32_t wake_seen = 0;  // kWait: the wake counter when deciding to wait
  bool notify = false;          // kWait: records were queued and notify is owed
  std::optional<TileJob> job;   // kEncode
};

// Steps of one cycle up to taking a rectangle and its pixels.
WorkerStep tile_worker_prepare(StillTileState& state, base::TimePoint now);

// Queues the encoded rectangle (or drops it after a failed encode) and calls notify. Answers
// the pause after a failed encode.
std::optional<base::Duration> tile_worker_finish(StillTileState& state, TileJob job,
                                                 Result<std::vector<std::uint8_t>> png,
                                                 base::TimePoint now);

// Checks the refresh under way and replans rectangles whose tiles changed. Mutex held.
void settle_refresh(StillTileFields& f);
RefreshRect plan_refresh_rect(const StillTileFields& f, std::uint32_t x, std::uint32_t y,
                              std::uint32_t w, std::uint32_t h);

// The thread body; returns once `stopped` is set.
void lossless_tile_worker(StillTileState& state);

// The worker thread. The owner stops the state (which ends the loop) before letting go; the
// destructor then joins.
class TileWorkerThread {
 public:
  TileWorkerThread() = default;
  TileWorkerThread(TileWorkerThread&& other) noexcept;
  TileWorkerThread& operator=(TileWorkerThread&& other) noexcept;
  ~TileWorkerThread();
  bool running() const { return started_; }
  void join();

 private:
  friend Result<TileWorkerThread> start_tile_worker_thread(std::shared_ptr<StillTileState>);
  unsigned long thread_ = 0;  // pthread_t
  bool started_ = false;
};

// Starts "quorvane-still-tiles" with a 2 MiB stack; the error text names the system's error.
Result<TileWorkerThread> start_tile_worker_thread(std::shared_ptr<StillTileState> state);

}  // namespace tq::platform
