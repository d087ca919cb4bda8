/*
 * Moves a running stream towards the wanted settings by the cheapest step that will do.
 * `stream_controller` sleeps on `stream_wake` and runs one pass per wake-up; the pass compares
 * wanted with running settings, tries changes in place, then an encoder rebuild, and turns to
 * `restart_stream` for a new size or a failed rebuild. The pass holds `capture_lock` from start to
 * end, so the capture is not swapped by another holder of that lock between two steps. Refusal
 * flags, the last rebuild time and the restart back-off live in the session and carry over from
 * pass to pass.
 */
#include "tq-core/session/stream_controller.hpp"

#include <algorithm>

#include "tq-base/log.hpp"
#include "tq-core/async/blocking.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core::session {

namespace {

using platform::ChangeOutcome;
using namespace std::chrono_literals;

auto log() { return base::logger("tq_core::session"); }

// Runs the call on the blocking pool so that a slow encoder does not hold up the task's strand. An
// error of the pool itself is turned into `kFailed`, which leaves callers one kind of failure to
// handle.
boost::asio::awaitable<ChangeOutcome> encoder_call(std::shared_ptr<SessionShared> shared,
                                                   std::function<ChangeOutcome()> call) {
  auto pending = async::run_blocking<ChangeOutcome>(shared->blocking_pool, std::move(call),
                                                    "the encoder call");
  auto answer = co_await std::move(pending);
  if (!answer) co_return ChangeOutcome{ChangeOutcome::kFailed, answer.error().display()};
  co_return *answer;
}

// Every argument is a named value before the wait: g++ 12 mishandles temporaries that live
// across a co_await.
boost::asio::awaitable<Result<FrameSize>> change_capture(std::shared_ptr<SessionShared> shared,
                                                         platform::CaptureSettings settings) {
  auto change = shared->apply_capture_change(shared, settings);
  auto out = co_await std::move(change);
  co_return out;
}

// True without a back-off, and also at the very instant `not_before` names.
bool restart_allowed(SessionShared& shared) {
  auto b = shared.restart_backoff.lock();
  return !(b->not_before && shared.clock->now() < *b->not_before);
}

// Rounds to the nearest kbps: 2,999,600 bit/s gives 3000, where plain division would give 2999.
// The sum is done in 64 bits because adding 500 could wrap near the top of the 32-bit range.
std::uint32_t kbps_from_bps(std::uint32_t bps) {
  return static_cast<std::uint32_t>((std::uint64_t{bps} + 500) / 1000);
}

}  // namespace

boost::asio::awaitable<std::optional<FrameSize>> restart_stream(
    std::shared_ptr<SessionShared> shared, platform::CaptureSettings fallback) {
  auto& s = *shared;
  auto step1 = change_capture(shared, wanted_settings(s));
  auto first = co_await std::move(step1);
  if (!first) {
    log()->warn("Restarting the stream for {} failed ({}); trying again", s.viewer_id,
                first.error().display());
    const auto deadline = s.clock->now() + 500ms;
    co_await webrtc::sleep_until(*s.clock, deadline);
    // The wanted settings are read again, since they may have moved during the half second of
    // sleep.
    auto step2 = change_capture(shared, wanted_settings(s));
    first = co_await std::move(step2);
  }
  if (first) {
    auto b = s.restart_backoff.lock();
    b->not_before.reset();
    b->backoff = base::Duration::zero();
    co_return *first;
  }
  base::Duration backoff;
  {
    auto b = s.restart_backoff.lock();
    // Failures in a row give 2, 4, 8, 16 and then 30 s, as twice 16 is over the cap. The back-off
    // is set before the fallback is tried and stays when the fallback works; otherwise the next
    // pass would see the same size difference and tear the stream down again at once.
    b->backoff = b->backoff == base::Duration::zero()
                     ? base::Duration(2s)
                     : std::min(2 * b->backoff, base::Duration(30s));
    b->not_before = s.clock->now() + b->backoff;
    // Copied out so that the lock is gone before the log line and the next wait.
    backoff = b->backoff;
  }
  log()->warn(
      "Restarting the stream for {} with new settings failed ({}); back to the ones it ran "
      "with, next try in {} s",
      s.viewer_id, first.error().display(),
      std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
  auto step3 = change_capture(shared, fallback);
  auto back = co_await std::move(step3);
  if (back) co_return *back;
  log()->warn("The stream for {} could not start again either: {}", s.viewer_id,
              back.error().display());
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<FrameSize>> stream_controller_pass(
    std::shared_ptr<SessionShared> shared) {
  auto& s = *shared;
  auto hold = co_await s.capture_lock.lock();
  // Taken after the lock, so a pass that had to queue works from the settings of now and not of
  // when it was woken.
  const auto w = wanted_settings(s);
  std::shared_ptr<SessionCapture> handle;
  platform::CaptureSettings r;
  {
    auto cap = s.capture.lock();
    auto running = s.running_settings.get();
    if (!*cap || !running) co_return std::nullopt;
    // The shared pointer keeps the capture alive through the waits below, after the slot's own
    // lock is released.
    handle = *cap;
    r = *running;
  }
  const auto source = handle->source_size();
  if (rate_control::encoder_matches_wanted(r, w, source)) co_return std::nullopt;

  if (!rate_control::same_stream_size(r, w, source)) {
    // Nothing is recorded here: the size difference remains, and a pass after the back-off finds
    // it again.
    if (!restart_allowed(s)) co_return std::nullopt;
    log()->info("Frame size for {} goes from {}% to {}% of the preset's: restarting the stream",
                s.viewer_id, r.scale_percent, w.scale_percent);
    auto step4 = restart_stream(shared, r);
    auto restarted = co_await std::move(step4);
    co_return restarted;
  }

  // What the stream will be recorded as running. The rates start at the running ones and take a
  // wanted value only after the encoder applied it.
  platform::CaptureSettings n{w.max_long_side, w.scale_percent, r.fps, r.bitrate_kbps};
  const std::uint32_t b = platform::kbps_to_bps(w.bitrate_kbps);

  if (w.fps != r.fps && !s.frame_rate_refused.load()) {
    ChangeOutcome out;
    // With both rates off target, one combined call costs one new encoder instead of a rebuild for
    // the frame rate followed by another change for the bitrate.
    const bool both = rate_control::bitrates_differ(w.bitrate_kbps, r.bitrate_kbps) &&
                      handle->supports_rate_changes();
    if (both) {
      std::function<ChangeOutcome()> call = [handle, fps = w.fps, b] {
        return handle->set_rate(fps, b);
      };
      auto step5 = encoder_call(shared, std::move(call));
      out = co_await std::move(step5);
      if (out.kind == ChangeOutcome::kApplied) {
        log()->info("Frame rate for {}: {} -> {} fps, bitrate {} -> {} kbps (one new encoder)",
                    s.viewer_id, r.fps, w.fps, r.bitrate_kbps, w.bitrate_kbps);
        n.fps = w.fps;
        n.bitrate_kbps = w.bitrate_kbps;
        // A combined change counts as a rebuild, so it also delays the next bitrate rebuild below.
        s.last_rebuild.set(s.clock->now());
      }
    } else {
      std::function<ChangeOutcome()> call = [handle, fps = w.fps] {
        return handle->set_frame_rate(fps);
      };
      auto step6 = encoder_call(shared, std::move(call));
      out = co_await std::move(step6);
      if (out.kind == ChangeOutcome::kApplied) {
        log()->info("Frame rate for {}: {} -> {} fps", s.viewer_id, r.fps, w.fps);
        n.fps = w.fps;
      }
    }
    if (out.kind == ChangeOutcome::kNotYet) {
      log()->debug("Frame rate for {} not changed yet ({}); asking again", s.viewer_id, out.text);
    } else if (out.kind == ChangeOutcome::kFailed) {
      log()->warn("The stream for {} keeps {} fps: {}", s.viewer_id, r.fps, out.text);
      // Stops later passes from asking for a frame rate again while the flag is set. `kNotYet`
      // leaves the flag alone, so the same request is repeated on a later pass.
      s.frame_rate_refused.store(true);
    }
  }

  // Compared with `n`, not `r`: a combined change above may have brought the bitrate over already.
  const bool bitrate_differs = rate_control::bitrates_differ(w.bitrate_kbps, n.bitrate_kbps);
  if (bitrate_differs && !s.bitrate_in_place_refused.load()) {
    std::function<ChangeOutcome()> call = [handle, b] { return handle->set_bitrate_in_place(b); };
    auto step7 = encoder_call(shared, std::move(call));
    auto out = co_await std::move(step7);
    if (out.kind == ChangeOutcome::kApplied) {
      log()->debug("Bitrate for {}: {} -> {} kbps", s.viewer_id, r.bitrate_kbps, w.bitrate_kbps);
      n.bitrate_kbps = w.bitrate_kbps;
    } else if (out.kind == ChangeOutcome::kNotYet) {
      log()->debug("Bitrate for {} not confirmed yet ({}); asking again", s.viewer_id, out.text);
    } else {
      log()->warn(
          "The encoder for {} will not change its bitrate in place ({}); rebuilding it instead",
          s.viewer_id, out.text);
      s.bitrate_in_place_refused.store(true);
    }
  }

  // Not an `else`: a refusal just recorded above leads straight to the rebuild in the same pass.
  if (bitrate_differs && s.bitrate_in_place_refused.load()) {
    const std::uint64_t rk = r.bitrate_kbps, wk = w.bitrate_kbps;
    // True while the two rates are within a factor of 4/3 of each other. With 3000 running, 2251
    // to 3999 is left alone, while 2250 or 4000 is worth a rebuild.
    const bool in_band = 3 * rk < 4 * wk && 3 * wk < 4 * rk;
    bool too_soon = false;
    const auto now = s.clock->now();
    if (auto last = s.last_rebuild.get()) {
      // A rise waits 10 s after the last rebuild, a cut only 2 s. The gap is cut to whole seconds,
      // so 9.9 s still counts as 9 and is too soon for a rise.
      const auto gap = wk >= rk ? 10 : 2;
      too_soon = now < *last ||
                 std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() < gap;
    }
    if (!in_band && !too_soon) {
      // Set before the call, so an attempt that fails or is not confirmed uses up the spacing too.
      s.last_rebuild.set(now);
      std::function<ChangeOutcome()> call = [handle, b] {
        return handle->set_bitrate_or_rebuild(b);
      };
      auto step8 = encoder_call(shared, std::move(call));
      auto out = co_await std::move(step8);
      if (out.kind == ChangeOutcome::kApplied) {
        log()->info("Bitrate for {}: {} -> {} kbps (encoder rebuilt)", s.viewer_id, r.bitrate_kbps,
                    w.bitrate_kbps);
        n.bitrate_kbps = w.bitrate_kbps;
      } else if (out.kind == ChangeOutcome::kNotYet) {
        log()->debug("Bitrate for {} not confirmed yet ({})", s.viewer_id, out.text);
      } else {
        log()->warn("Rebuilding the encoder for {} failed ({}); restarting the stream", s.viewer_id,
                    out.text);
        // During a back-off the pass carries on, and the figures read back below are recorded for
        // the old stream.
        if (restart_allowed(s)) {
          auto step9 = restart_stream(shared, r);
          auto restarted = co_await std::move(step9);
          co_return restarted;
        }
      }
    }
  }

  // The encoder's own figures, where it knows them, win over what was asked for, so the next
  // comparison starts from what really runs.
  if (auto bps = handle->bitrate()) n.bitrate_kbps = kbps_from_bps(*bps);
  if (auto fps = handle->frame_rate()) n.fps = *fps;
  {
    auto cap = s.capture.lock();
    // Recorded only if the slot still holds the capture these figures belong to.
    if (*cap == handle) s.running_settings.set(n);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> stream_controller(std::shared_ptr<SessionShared> shared) {
  while (true) {
    co_await shared->stream_wake.wait();
    // Checked after the wait, so a stop takes effect only when the wake is raised as well.
    if (shared->stop_requested.load()) co_return;
    auto step10 = stream_controller_pass(shared);
    auto restarted = co_await std::move(step10);
    // None covers both a pass without a restart and a restart that left no stream; neither has a
    // size to report. A restart that fell back to the old settings does report one.
    if (!restarted) continue;
    const auto source = shared->source.get();
    proto::control::SourceChanged msg;
    // A window is reported with display 0 and its own id; for a display, `active_window` stays
    // unset.
    const bool window = source.kind == platform::CaptureSource::kWindow;
    msg.active_display = window ? 0 : source.id;
    if (window) msg.active_window = source.id;
    msg.stream_width = restarted->first;
    msg.stream_height = restarted->second;
    proto::ControlMessage message(msg);
    auto step11 = send_control_message(shared, std::move(message));
    co_await std::move(step11);
  }
}

}  // namespace tq::core::session
