/*
 * Fits the mode of the captured display to the area the viewer reports, and brings the capture
 * back after a mode change. adapt_display_resolution waits for a new area or a retry time, takes
 * `display_adapt_lock` and runs one evaluate, which switches or restores the mode, restarts the
 * capture where needed and reports the result. The report is cached in `resolution_status`, which
 * keeps an unchanged one from being sent twice. A restart that fails lengthens the session's
 * shared `restart_backoff`.
 */
#include "tq-core/session/display_adaptation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "tq-base/log.hpp"
#include "tq-core/async/blocking.hpp"
#include "tq-core/session/capture_changes.hpp"
#include "tq-core/session/session_end.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core::session {
namespace {

namespace adapt = platform::adapt;
using namespace std::chrono_literals;

auto log() { return base::logger("tq_core::session"); }

// An unset hook counts as a display that cannot adapt, and the first test keeps it from being
// called.
bool can_adapt(const platform::DisplayModeControl& control) {
  return control.can_adapt_display && control.can_adapt_display();
}

// Waits for a change of the viewer's area, or until `retry_at` when one is given; false when
// the cell is closed.
boost::asio::awaitable<bool> next_round(SessionShared* s, ViewerAreaWatcher* watcher,
                                        std::optional<base::TimePoint> retry_at) {
  if (!retry_at) {
    auto waiting = watcher->changed();
    co_return co_await std::move(waiting);
  }
  using namespace boost::asio::experimental::awaitable_operators;
  // The first of the two to finish cancels the other. Index 0 is the watcher, whose answer says
  // whether the cell is still open; index 1 is the timer, which counts as open so that the same
  // area is evaluated again.
  auto outcome = co_await (watcher->changed() || webrtc::sleep_until(*s->clock, *retry_at));
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return true;
}

// One evaluation of the viewer's area against the display; answers when to try again after a
// refusal as too soon.
boost::asio::awaitable<std::optional<base::TimePoint>> evaluate(
    std::shared_ptr<SessionShared> shared, std::optional<platform::ViewerArea> area) {
  SessionShared& s = *shared;
  // Hooks, source and permission are read once at the start of the round, so all decisions below
  // rest on the same values even if the session changes during an await.
  const platform::DisplayModeControl control = s.hooks.display;
  const platform::CaptureSource source = s.source.get();
  const bool keyboard_mouse = s.permissions.read().keyboard_mouse;
  const bool can = can_adapt(control);
  const bool is_display = source.kind == platform::CaptureSource::kDisplay;

  // If one of these is missing, no adapted mode may remain. The capture restarts only if
  // restore_display_mode reports that it put something back.
  if (!(area && is_display && keyboard_mouse && can && control.switch_display_mode_for_viewer)) {
    auto restoring = restore_display_mode(shared);
    const bool put_back = co_await std::move(restoring);
    if (put_back) {
      auto restarting = restart_after_mode_change(shared);
      co_await std::move(restarting);
    }
    std::optional<std::string> reason;
    // The viewer gets a reason only if it asked for adaptation and the host is able to adapt. A
    // window source is named first, even when the input permission is missing as well.
    if (area && can) reason = is_display ? kViewOnly : kWindowDoesNotAdapt;
    auto sending = send_resolution_status(shared, reason, std::nullopt);
    co_await std::move(sending);
    co_return std::nullopt;
  }

  const std::string viewer_id = s.viewer_id;
  const std::uint32_t display = source.id;
  const platform::ViewerArea wanted = *area;
  // The mode switch blocks, so it runs on the blocking pool; the lambda holds copies and does not
  // depend on this frame.
  auto switching = async::run_blocking<platform::DisplayAdaptOutcome>(
      s.blocking_pool,
      [control, viewer_id, display, wanted] {
        return control.switch_display_mode_for_viewer(viewer_id, display, wanted);
      },
      "switching the display");
  Result<platform::DisplayAdaptOutcome> job = co_await std::move(switching);
  // A job that itself fails becomes adapt::Failed, so the branches below handle it like a refusal
  // by the platform.
  const platform::DisplayAdaptOutcome outcome =
      job ? std::move(*job) : platform::DisplayAdaptOutcome(adapt::Failed{job.error().display()});

  std::optional<std::string> reason;
  std::optional<std::uint32_t> scale;
  if (const auto* changed = std::get_if<adapt::Switched>(&outcome)) {
    log()->info("Display {} runs {}x{} for {} now; restarting the stream", display, changed->width,
                changed->height, viewer_id);
    auto restarting = restart_after_mode_change(shared);
    const bool running = co_await std::move(restarting);
    if (running) {
      // `scale` is set only once the stream runs, because send_resolution_status derives "active"
      // from it: a multiplier of 2 reports active with scale 2, an empty one reports inactive.
      scale = changed->multiplier;
    } else {
      // The viewer is not left without a picture: the display's own mode comes back.
      auto restoring = restore_display_mode(shared);
      const bool put_back = co_await std::move(restoring);
      if (put_back) {
        // This is the second start in the round. If it fails too, the backoff has grown twice:
        // from zero to 2 s, then to 4 s.
        auto again = restart_after_mode_change(shared);
        co_await std::move(again);
      }
      reason = kPutBackAfterFailure;
    }
  } else if (const auto* already = std::get_if<adapt::AlreadySuitable>(&outcome)) {
    // The mode did not change, so the running capture is left alone and only the status goes out.
    scale = already->multiplier;
  } else if (const auto* none = std::get_if<adapt::PutBack>(&outcome)) {
    if (none->changed) {
      auto restarting = restart_after_mode_change(shared);
      co_await std::move(restarting);
    }
    reason = kNothingSuitsBetter;
  } else if (const auto* soon = std::get_if<adapt::TooSoon>(&outcome)) {
    // Returns without a status, so the viewer keeps the last one. With 3 s remaining, next_round
    // wakes 3 s from now unless a new area arrives earlier.
    co_return s.clock->now() + soon->remaining;
  } else if (const auto* failed = std::get_if<adapt::Failed>(&outcome)) {
    log()->warn("Adapting display {} for {} failed: {}", display, viewer_id, failed->reason);
    reason = failed->reason;
  } else {
    // Refusals that leave the mode as it is: another viewer adapts, or the display is gone.
    reason = platform::refusal_text(outcome);
  }
  auto sending = send_resolution_status(shared, reason, scale);
  co_await std::move(sending);
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> adapt_display_resolution(std::shared_ptr<SessionShared> shared,
                                                      ViewerAreaWatcher watcher) {
  SessionShared& s = *shared;
  std::optional<base::TimePoint> retry_at;
  while (true) {
    auto waiting = next_round(&s, &watcher, retry_at);
    const bool open = co_await std::move(waiting);
    // A retry time serves for one wait only; evaluate sets a new one if it is refused as too soon
    // again.
    retry_at.reset();
    if (!open || s.stop_requested.load()) co_return;
    // Read after the wait, so a round started by the timer also works with the area that stands
    // now, not the one that was refused.
    const std::optional<ViewerResolutionRequest> request = watcher.borrow_and_update();
    std::optional<platform::ViewerArea> area;
    if (request && request->adapt) area = request->area;
    // The guard lasts to the end of this pass, so evaluate runs wholly under the lock and the next
    // wait does not hold it.
    auto guard = co_await s.display_adapt_lock.lock();
    // Waiting for the lock can take long; a session stopped meanwhile must not switch the display
    // once more.
    if (s.stop_requested.load()) co_return;
    auto evaluating = evaluate(shared, area);
    retry_at = co_await std::move(evaluating);
  }
}

boost::asio::awaitable<void> send_resolution_status(std::shared_ptr<SessionShared> shared,
                                                    std::optional<std::string> reason,
                                                    std::optional<std::uint32_t> scale) {
  SessionShared& s = *shared;
  ResolutionState status{can_adapt(s.hooks.display), scale.has_value(), std::move(reason), scale};
  {
    // The inner block frees the cache before the send suspends. The first status always passes,
    // since the cell is still empty then.
    auto cached = s.resolution_status.lock();
    if (*cached && **cached == status) co_return;
    *cached = status;
  }
  // Before the proof the status waits in the cache for the greeting.
  if (!s.code_proven.load()) co_return;
  auto sending = send_control_message(
      shared, proto::control::ResolutionStatus{status.supported, status.active,
                                               std::move(status.reason), status.scale});
  co_await std::move(sending);
}

boost::asio::awaitable<bool> restart_after_mode_change(std::shared_ptr<SessionShared> shared) {
  SessionShared& s = *shared;
  auto restarting = restart_capture(shared);
  Result<FrameSize> restarted = co_await std::move(restarting);
  if (restarted) {
    // The new mode can change the frame size, so the viewer is told the size the restarted capture
    // reported.
    auto telling = send_stream_update(shared, restarted->first, restarted->second);
    co_await std::move(telling);
    co_return true;
  }
  base::Duration backoff;
  {
    auto b = s.restart_backoff.lock();
    // Repeated failures from zero give 2, 4, 8, 16 and then 30 s, since the doubled 32 is capped.
    // `not_before` counts from the end of the failed start, not from its beginning.
    b->backoff = b->backoff == base::Duration::zero()
                     ? base::Duration(2s)
                     : std::min<base::Duration>(2 * b->backoff, base::Duration(30s));
    b->not_before = s.clock->now() + b->backoff;
    // Copied out so that the log line below is written without holding the backoff's lock.
    backoff = b->backoff;
  }
  log()->warn(
      "The stream for {} did not start after the display mode changed ({}); next try in "
      "{} s",
      s.viewer_id, restarted.error().display(),
      std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
  co_return false;
}

}  // namespace tq::core::session
