/*
 * Replaces a viewer's running capture with a new one and decides when a dead, stalled or resized
 * stream is started again. apply_capture_change() does the replacement: it takes the old capture
 * out of the session, starts the new one on the blocking pool and records the settings in effect.
 * Callers must hold capture_lock, which keeps replacements from overlapping. The three tasks add a
 * running flag against duplicates and a shared backoff between attempts, and tell the viewer the
 * new size after releasing both lock and flag.
 */
#include "tq-core/session/capture_changes.hpp"

#include <algorithm>
#include <functional>

#include "tq-base/log.hpp"
#include "tq-core/async/blocking.hpp"
#include "tq-core/lossless/lossless_tiles.hpp"
#include "tq-core/session/video_path.hpp"

namespace tq::core::session {

namespace {

using std::chrono::seconds;

auto log() { return base::logger("tq_core::session"); }

constexpr seconds kPreviousStopLimit{3};
// Successive attempts wait 2, 4, 8, 16 and then 30 s, where the delay stays until the backoff is
// cleared.
constexpr seconds kFirstBackoff{2};
constexpr seconds kMaxBackoff{30};

std::optional<platform::DesktopRect> place_of(std::int64_t left, std::int64_t top,
                                              std::int64_t right, std::int64_t bottom) {
  // Empty or inverted edges give no rectangle. Negative coordinates are accepted, since only the
  // order of the edges matters.
  if (left >= right || top >= bottom) return std::nullopt;
  return platform::DesktopRect{static_cast<double>(left), static_cast<double>(top),
                               static_cast<double>(right - left),
                               static_cast<double>(bottom - top)};
}

// The capture's own area is preferred; the hooks are asked only when it has none. A missing hook,
// an unknown display or a window without a positive size gives no place, which does not make the
// start fail.
std::optional<platform::DesktopRect> find_place(SessionShared& s, SessionCapture& capture,
                                                platform::CaptureSource source) {
  if (auto area = capture.desktop_area()) return area;
  if (source.kind == platform::CaptureSource::kWindow) {
    if (!s.hooks.window_rect) return std::nullopt;
    auto r = s.hooks.window_rect(source.id);
    if (!r || r->width <= 0 || r->height <= 0) return std::nullopt;
    return r;
  }
  if (!s.hooks.list_monitor_entries) return std::nullopt;
  auto chosen = platform::sys::choose_display(s.hooks.list_monitor_entries(), source.id);
  if (!chosen) return std::nullopt;
  return place_of(chosen->rect.left, chosen->rect.top, chosen->rect.right, chosen->rect.bottom);
}

std::uint64_t whole_seconds(base::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(d).count());
}

// The blocking jobs are made outside the coroutine frames: g++ 12 mishandles lambdas with
// init-captures built inside a coroutine.
std::function<Result<std::shared_ptr<SessionCapture>>()> start_job_fn(
    std::shared_ptr<SessionShared> session, platform::CaptureSource source,
    platform::CaptureSettings settings, std::uint64_t sequence,
    std::shared_ptr<SessionCapture> previous) {
  CaptureStartJob job;
  job.viewer_id = session->viewer_id;
  job.source = source;
  job.settings = settings;
  job.sequence = sequence;
  // The session pointer is moved only after viewer_id has been read through it.
  job.session = std::move(session);
  job.previous = std::move(previous);
  return [job = std::move(job)]() { return start_video_writer_job(job); };
}

std::function<platform::ChangeOutcome()> frame_rate_fn(std::shared_ptr<SessionCapture> capture,
                                                       std::uint32_t fps) {
  // The job owns a reference, so the capture stays alive through the call even if the session
  // replaces it meanwhile.
  return [capture = std::move(capture), fps] { return capture->set_frame_rate(fps); };
}

}  // namespace

// Runs on the blocking pool because waiting for the previous capture can take up to 3 s. When that
// limit passes it only logs a warning and starts the new capture anyway, so a stuck predecessor
// does not block the stream for good.
Result<std::shared_ptr<SessionCapture>> start_video_writer_job(CaptureStartJob job) {
  SessionShared& s = *job.session;
  if (job.previous) {
    const base::TimePoint asked = s.clock->now();
    if (!job.previous->wait_stopped(kPreviousStopLimit)) {
      log()->warn(
          "The previous stream for {} has not let go of its capture after {:.1f} s; starting "
          "the new one anyway",
          job.viewer_id,
          std::chrono::duration<double>(platform::since(s.clock->now(), asked)).count());
    }
    job.previous.reset();
  }
  auto sink = make_frame_sink(job.session, job.sequence);
  if (!s.hooks.start_capture) return fail("no capture can be started");
  auto capture = s.hooks.start_capture(job.source, job.settings, std::move(sink));
  if (!capture) return capture;
  // Written only after a successful start. An empty result is stored too, so the area of an
  // earlier stream does not remain.
  s.desktop_area.write(find_place(s, **capture, job.source));
  return capture;
}

// Requires capture_lock to be held by the caller. The old capture is gone before the new one
// starts, so a failed start leaves the session with neither a capture nor running settings.
boost::asio::awaitable<Result<FrameSize>> apply_capture_change(
    std::shared_ptr<SessionShared> session, platform::CaptureSettings wanted) {
  SessionShared& s = *session;
  const platform::CaptureSource source = s.source.get();
  platform::CaptureSettings start = wanted;
  // The stream starts at the preset's frame rate, and a lower wanted rate is applied to the
  // running encoder afterwards. With a preset of 60 and 30 wanted, it starts at 60 and is then
  // asked for 30.
  start.fps = preset_settings(s).fps;
  // fetch_add returns the earlier value, so adding 1 gives this stream's own number. The lossless
  // reset and the frame sink must receive the same one.
  const std::uint64_t sequence = s.capture_sequence.fetch_add(1) + 1;

  std::optional<std::pair<std::shared_ptr<platform::StillTileState>, std::uint64_t>> tiles;
  if (auto lossless = s.lossless.get()) tiles = lossless::reset_lossless(*lossless, sequence);

  // The lock on the capture slot lasts only for this statement, so stop() below runs without it.
  // From here on other readers find no capture.
  std::shared_ptr<SessionCapture> old = std::exchange(*s.capture.lock(), nullptr);
  s.running_settings.set(std::nullopt);
  if (old) old->stop();

  auto started = co_await async::run_blocking<Result<std::shared_ptr<SessionCapture>>>(
      s.blocking_pool, start_job_fn(session, source, start, sequence, std::move(old)),
      "capture task");
  // There are two layers of failure: the outer result says whether the blocking call itself
  // worked, the inner one whether the capture started.
  if (!started) co_return fail(started.error().display());
  if (!*started) {
    s.last_video_error.set(started->error().display());
    co_return fail(started->error().display());
  }
  std::shared_ptr<SessionCapture> capture = std::move(**started);
  const FrameSize size = capture->frame_size();
  s.capture.set(capture);
  install_pointer_listener(s, *capture);
  // A capture that refuses the tiles is kept, and the stream goes on with video alone.
  if (tiles && !capture->attach_still_tiles(tiles->first, tiles->second)) {
    log()->debug("The stream for {} cannot feed lossless tiles; video alone", s.viewer_id);
  }
  tiles.reset();
  // Refusals belonged to the old encoder. They must be cleared before the frame-rate request
  // below, which may set one of them again for the new encoder.
  s.bitrate_in_place_refused.store(false);
  s.frame_rate_refused.store(false);
  // Set after a successful start; capture_restart_task() does nothing until this is true.
  s.capture_wanted.store(true);
  s.last_video_error.set(std::nullopt);

  platform::CaptureSettings in_effect = start;
  if (wanted.fps < start.fps) {
    auto outcome = co_await async::run_blocking<platform::ChangeOutcome>(
        s.blocking_pool, frame_rate_fn(capture, wanted.fps), "the encoder call");
    // Only an applied change alters the settings in effect. "Not yet" leaves them at the starting
    // rate without marking a refusal, while any other outcome, including a failed call, marks the
    // frame rate as refused.
    if (outcome && outcome->kind == platform::ChangeOutcome::kApplied) {
      in_effect.fps = wanted.fps;
    } else if (outcome && outcome->kind == platform::ChangeOutcome::kNotYet) {
      log()->debug("The new stream for {} not at {} fps yet: {}", s.viewer_id, wanted.fps,
                   outcome->text);
    } else {
      log()->warn("The new stream for {} keeps {} fps: {}", s.viewer_id, start.fps,
                  outcome ? outcome->text : outcome.error().display());
      s.frame_rate_refused.store(true);
    }
  }
  // Converts bit/s to the nearest kbit/s: 4,499,600 becomes 4500. The sum is formed in 64 bits so
  // that adding 500 cannot wrap near the 32-bit limit.
  if (auto bps = capture->bitrate()) {
    in_effect.bitrate_kbps = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{*bps} + 500, UINT32_MAX) / 1000);
  }
  // What the capture reports takes precedence over the rate assumed from the request.
  if (auto fps = capture->frame_rate()) in_effect.fps = *fps;
  s.running_settings.set(in_effect);
  co_return size;
}

boost::asio::awaitable<Result<FrameSize>> restart_capture(std::shared_ptr<SessionShared> session) {
  auto guard = co_await session->capture_lock.lock();
  // The wanted settings are read after the lock is held, so changes made during the wait are
  // included. This path does not consult the backoff.
  co_return co_await apply_capture_change(session, wanted_settings(*session));
}

bool restart_due(SessionShared& s, base::TimePoint now) {
  auto b = s.restart_backoff.lock();
  // Without a stored time an attempt is due at once, and the exact moment itself also counts as
  // due.
  return !b->not_before || now >= *b->not_before;
}

void lengthen_restart_backoff(SessionShared& s, base::TimePoint now) {
  auto b = s.restart_backoff.lock();
  b->backoff = b->backoff == base::Duration::zero()
                   ? base::Duration(kFirstBackoff)
                   : std::min<base::Duration>(2 * b->backoff, kMaxBackoff);
  b->not_before = now + b->backoff;
}

void clear_restart_backoff(SessionShared& s) { s.restart_backoff.set(RestartBackoff{}); }

boost::asio::awaitable<void> send_stream_update(std::shared_ptr<SessionShared> session,
                                                std::uint32_t width, std::uint32_t height) {
  const platform::CaptureSource source = session->source.get();
  proto::control::SourceChanged changed;
  const bool window = source.kind == platform::CaptureSource::kWindow;
  // A window stream reports display 0 and fills active_window instead.
  changed.active_display = window ? 0 : source.id;
  if (window) changed.active_window = source.id;
  changed.stream_width = width;
  changed.stream_height = height;
  co_await send_control_message(session, proto::ControlMessage(changed));
}

boost::asio::awaitable<void> capture_restart_task(std::shared_ptr<SessionShared> session) {
  SessionShared& s = *session;
  if (!s.capture_wanted.load()) co_return;
  // The flag is shared with capture_watch_task(), so while either one runs, a further call to
  // either returns at once instead of queueing for the lock.
  if (s.capture_restart_running.exchange(true)) co_return;
  std::optional<FrameSize> restarted;
  {
    auto guard = co_await s.capture_lock.lock();
    // Checked under the lock, because another change may have started a capture while this task
    // waited.
    if (!s.capture.get() && restart_due(s, s.clock->now())) {
      auto result = co_await apply_capture_change(session, wanted_settings(s));
      if (result) {
        log()->info("The stream for {} runs again at {}x{}", s.viewer_id, result->first,
                    result->second);
        clear_restart_backoff(s);
        restarted = *result;
      } else {
        lengthen_restart_backoff(s, s.clock->now());
        log()->warn("The stream for {} is still not running ({}); next try in {} s", s.viewer_id,
                    result.error().display(), whole_seconds(s.restart_backoff.get().backoff));
      }
    }
  }
  s.capture_restart_running.store(false);
  if (restarted) co_await send_stream_update(session, restarted->first, restarted->second);
}

boost::asio::awaitable<void> capture_watch_task(std::shared_ptr<SessionShared> session) {
  SessionShared& s = *session;
  if (s.capture_restart_running.exchange(true)) co_return;
  std::optional<FrameSize> restarted;
  {
    auto guard = co_await s.capture_lock.lock();
    auto capture = s.capture.get();
    if (capture && capture->is_stalled() && restart_due(s, s.clock->now())) {
      log()->warn("The stream for {} sends no frames although it has a picture; starting it again",
                  s.viewer_id);
      // This task's own reference is dropped first, so it does not keep the stalled capture alive
      // during the replacement.
      capture.reset();
      auto result = co_await apply_capture_change(session, wanted_settings(s));
      // The backoff grows even after a successful start, so a stream that stalls again and again
      // is restarted at widening intervals. After a failure no capture is left, and
      // capture_restart_task() can take over once the delay has passed.
      lengthen_restart_backoff(s, s.clock->now());
      if (result) {
        restarted = *result;
      } else {
        log()->warn("The stalled stream for {} did not start again: {}", s.viewer_id,
                    result.error().display());
      }
    }
  }
  s.capture_restart_running.store(false);
  if (restarted) co_await send_stream_update(session, restarted->first, restarted->second);
}

boost::asio::awaitable<void> capture_refresh_task(std::shared_ptr<SessionShared> session) {
  SessionShared& s = *session;
  // This flag is separate from the one of the other two tasks, so a refresh may overlap with them;
  // capture_lock then puts the replacements in order.
  if (s.capture_refresh_running.exchange(true)) co_return;
  std::optional<FrameSize> restarted;
  {
    auto guard = co_await s.capture_lock.lock();
    bool changed = false;
    std::optional<FrameSize> old_source;
    // The reference ends with this block, before the replacement begins; only the old source size
    // is kept for the comparison afterwards.
    if (auto capture = s.capture.get()) {
      changed = capture->size_changed();
      old_source = capture->source_size();
    }
    if (changed && restart_due(s, s.clock->now())) {
      auto result = co_await apply_capture_change(session, wanted_settings(s));
      if (result) {
        restarted = *result;
        auto now_running = s.capture.get();
        auto new_source = now_running ? now_running->source_size() : std::nullopt;
        // If the new stream finds the same source size, say 1920x1080 before and after, the
        // reported change was not real, and restarting at once could loop. When either size is
        // unknown, the change counts as real and the backoff is cleared.
        if (old_source && new_source && *old_source == *new_source) {
          lengthen_restart_backoff(s, s.clock->now());
          log()->warn(
              "The display for {} reported a new size, but a new stream finds the one it had "
              "({}x{}); next try in {} s at the earliest",
              s.viewer_id, old_source->first, old_source->second,
              whole_seconds(s.restart_backoff.get().backoff));
        } else {
          clear_restart_backoff(s);
          log()->info("The display for {} changed size; streaming {}x{} now", s.viewer_id,
                      result->first, result->second);
        }
      } else {
        lengthen_restart_backoff(s, s.clock->now());
        log()->warn(
            "The stream for {} did not start at the display's new size ({}); next try in "
            "{} s",
            s.viewer_id, result.error().display(), whole_seconds(s.restart_backoff.get().backoff));
      }
    }
  }
  s.capture_refresh_running.store(false);
  if (restarted) co_await send_stream_update(session, restarted->first, restarted->second);
}

}  // namespace tq::core::session
