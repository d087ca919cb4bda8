/*
 * Runs a viewer's lossless tiles over two channels, from opening to teardown. run_lossless_tiles
 * waits for both channels, starts a tile worker, attaches it to the session's capture if there is
 * one, and then sends in rounds until the session stops or the record has ended. Two spawned
 * watch_tile_channel tasks signal that end when a channel closes. The tasks meet in the
 * LosslessTiles record, which the main task and the session hold and the watchers refer to weakly.
 */
#include "tq-core/lossless/lossless_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core::lossless {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

auto session_log() { return base::logger("tq_core::session"); }

constexpr milliseconds kSendRound{25};
constexpr milliseconds kStopCheck{250};

Task<void> wait_wake(std::shared_ptr<async::Wake> wake) { co_await wake->wait(); }

Task<void> timer_wait(boost::asio::any_io_executor ex, base::Clock& clock, base::Duration d) {
  webrtc::ClockTimer timer(ex, clock);
  timer.expires_after(d);
  (void)co_await timer.async_wait();
}

Task<std::optional<TileChannelEvent>> next_event(std::shared_ptr<TileChannel> channel) {
  co_return co_await channel->poll_event();
}

// True once `ended` holds true or its writer is gone.
Task<void> wait_ended(async::WatchCell<bool>::Watcher watcher) {
  // Tests the value before waiting, so a flag set earlier ends the wait at once.
  while (!watcher.borrow_and_update()) {
    const bool changed = co_await watcher.changed();
    if (!changed) co_return;
  }
}

}  // namespace

Task<bool> wait_channel_open(std::shared_ptr<TileChannel> channel,
                             std::shared_ptr<session::SessionShared> session) {
  auto ex = co_await boost::asio::this_coro::executor;
  base::Clock& clock = *session->clock;
  base::TimePoint tick = clock.now();  // the first tick at once
  while (true) {
    if (clock.now() >= tick) {
      if (session->stop_requested.load()) co_return false;
      // Advances from the planned tick, not from now: a check due at 1000 ms but run at 1010 is
      // followed by one at 1250.
      tick += kStopCheck;
    }
    const base::Duration left = tick > clock.now() ? tick - clock.now() : base::Duration{};
    auto outcome = co_await (next_event(channel) || timer_wait(ex, clock, left));
    if (outcome.index() == 1) continue;
    const auto event = std::get<0>(outcome);
    // A missing event counts as a close. Other events loop again, and because `tick` is a fixed
    // time they don't push the next stop check back.
    if (!event || *event == TileChannelEvent::kClose) co_return false;
    if (*event == TileChannelEvent::kOpen) co_return true;
  }
}

Task<void> close_tile_channels(std::shared_ptr<TileChannel> tiles,
                               std::shared_ptr<TileChannel> sync) {
  (void)co_await tiles->close();
  (void)co_await sync->close();
}

Task<void> watch_tile_channel(std::shared_ptr<TileChannel> channel,
                              std::weak_ptr<LosslessTiles> lossless) {
  // The strong reference is held just long enough to get the watcher, so this task doesn't keep
  // the record alive while it waits.
  std::optional<async::WatchCell<bool>::Watcher> watcher;
  {
    auto record = lossless.lock();
    if (!record) co_return;
    watcher.emplace(record->ended.watch());
  }
  while (true) {
    auto outcome = co_await (wait_ended(*watcher) || next_event(channel));
    if (outcome.index() == 0) break;
    const auto event = std::get<1>(outcome);
    if (!event || *event == TileChannelEvent::kClose) break;
  }
  if (auto record = lossless.lock()) signal_lossless(*record);
}

Task<void> run_lossless_tiles(std::optional<std::uint32_t> measured_rtt_ms,
                              std::shared_ptr<session::SessionShared> session,
                              std::shared_ptr<TileChannel> tiles,
                              std::shared_ptr<TileChannel> sync) {
  auto ex = co_await boost::asio::this_coro::executor;
  base::Clock& clock = *session->clock;
  bool opened = co_await wait_channel_open(tiles, session);
  if (opened) opened = co_await wait_channel_open(sync, session);
  if (!opened) {
    // One channel may be open although the other failed, so both are closed.
    co_await close_tile_channels(tiles, sync);
    co_return;
  }

  auto wake = std::make_shared<async::Wake>();
  // The callback holds its own reference to `wake`, so notifying stays valid for as long as the
  // state keeps the callback.
  auto state = std::make_shared<platform::StillTileState>([wake] { wake->notify(); }, clock);
  auto worker = platform::start_tile_worker_thread(state);
  if (!worker) {
    session_log()->warn("Lossless tiles for {} unavailable: {}", session->viewer_id,
                        worker.error().display());
    co_await close_tile_channels(tiles, sync);
    co_return;
  }
  auto record = std::make_shared<LosslessTiles>(
      state, wake, TileSinks{TileSink(tiles), TileSink(sync)}, session->viewer_id, clock);
  record->worker = std::move(*worker);
  base::spawn(ex, watch_tile_channel(tiles, record), "watch_tile_channel tiles");
  base::spawn(ex, watch_tile_channel(sync, record), "watch_tile_channel tiles-sync");

  {
    // One lock spans the stop check, the publishing in session->lossless and the attach, so
    // another holder of it sees none or all of these steps.
    auto capture_guard = co_await session->capture_lock.lock();
    if (session->stop_requested.load()) {
      // No return here: the loop below leaves at its first check and goes through the shared
      // teardown.
      signal_lossless(*record);
    } else {
      set_tile_worker_value(*state, session::lossless_budget_bps(*session, measured_rtt_ms));
      session->lossless.set(record);
      // Stays true when there is no capture: nothing refused the tiles, and the record is already
      // in the session.
      bool fed = true;
      if (auto capture = session->capture.get()) {
        auto [attached, generation] = reset_lossless(*record, session->capture_sequence.load());
        fed = capture->attach_still_tiles(attached, generation);
      }
      if (fed) {
        session_log()->info("Viewer {} takes lossless tiles of what stands still",
                            session->viewer_id);
      } else {
        session_log()->info(
            "Viewer {} takes lossless tiles, but this stream cannot feed them; video alone",
            session->viewer_id);
      }
    }
  }

  // A round starts on a wake or after 25 ms, whichever is first, so sending goes on without a
  // notify. Stop is checked after the wait, before the round sends.
  while (true) {
    (void)co_await (wait_wake(wake) || timer_wait(ex, clock, kSendRound));
    if (session->stop_requested.load() || record->ended.get()) break;
    co_await send_tile_batch(record, std::nullopt);
    if (auto sinks = record->sinks.get()) co_await send_queued_updates(record, sinks->tiles_sink);
    control_tile_backlog(*record);
  }

  signal_lossless(*record);
  {
    auto slot = session->lossless.lock();
    // Clears the slot if it still holds this record; a different one put there meanwhile stays.
    if (*slot == record) slot->reset();
  }
  co_await close_tile_channels(tiles, sync);
  session_log()->debug("Lossless tiles for {} ended", session->viewer_id);
}

}  // namespace tq::core::lossless
