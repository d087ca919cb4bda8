/*
 * Carries out what a proven viewer asks for: dispatch_control_message picks the handler by the
 * message's type and awaits it, and StopSession alone makes it answer false. start_after_proof and
 * greet_viewer do the start-up before that. Several handlers only store a wish in SessionShared
 * and wake another task, as with `viewer_area` for the display adaptation or `lossless_notify`. A
 * refused source or an implausible area is logged and gets no answer.
 */
#include "tq-core/session/control_dispatch.hpp"

#include <cmath>

#include "tq-base/log.hpp"
#include "tq-core/session/capture_changes.hpp"
#include "tq-core/session/display_lists.hpp"
#include "tq-core/session/keyframes.hpp"
#include "tq-core/session/pointer_forward.hpp"
#include "webrtc/data_channel/data_channel.hpp"

namespace tq::core::session {
namespace {

namespace control = proto::control;

auto log() { return base::logger("tq_core::session"); }

void set_viewer_area(SessionShared& s, std::optional<ViewerResolutionRequest> request) {
  // Only a real change wakes the display adaptation.
  if (s.viewer_area.get() == request) return;
  s.viewer_area.set(request);
}

// Switching adaptation off stores an empty area, which makes the display adaptation put the mode
// back. An implausible report stores nothing, so the area reported before it stays in force.
boost::asio::awaitable<void> on_viewer_resolution(ControlContext ctx, control::ViewerResolution r) {
  SessionShared& s = *ctx.shared;
  if (!r.adapt) {
    set_viewer_area(s, std::nullopt);
  } else if (plausible_area(r.width, r.height, r.dpr)) {
    set_viewer_area(s,
                    ViewerResolutionRequest{platform::ViewerArea{r.width, r.height, r.dpr}, true});
  } else {
    log()->debug("Viewer {} reported an implausible area, {}x{} at {}", ctx.viewer.viewer_id,
                 r.width, r.height, r.dpr);
  }
  co_return;
}

boost::asio::awaitable<void> on_quality_change(ControlContext ctx, control::QualityChange q) {
  // The new preset has to be in the session before the bitrate change runs; the result is passed
  // on to it as its keyframe argument.
  const bool keyframe = apply_quality_change(*ctx.shared, q.preset, q.adaptive);
  auto changing = change_bitrate_in_place(ctx.shared, keyframe);
  Result<FrameSize> changed = co_await std::move(changing);
  if (!changed) {
    log()->warn("Quality change failed: {}", changed.error().display());
    co_return;
  }
  const auto [display, window] = active_fields(ctx.shared->source.get());
  // The size is asked for afresh and the one inside `changed` is not used; that result only tells
  // success from failure. After a failure the viewer gets no SourceChanged.
  const FrameSize size = encoder_frame_size(*ctx.shared);
  auto sending = send_control_message(
      ctx.shared, control::SourceChanged{display, window, size.first, size.second});
  co_await std::move(sending);
}

// The id comes from the viewer, so it is switched to only after it was found in the host's current
// lists. The lock is tested first, which spares a locked session that lookup.
boost::asio::awaitable<void> on_select(ControlContext ctx, platform::CaptureSource source) {
  SessionShared& s = *ctx.shared;
  if (s.source_locked.load()) {
    log()->warn("Viewer {} asked to change the shared source; the host locked it",
                ctx.viewer.viewer_id);
    co_return;
  }
  auto checking = source_in_current_lists(ctx.shared, source);
  const bool listed = co_await std::move(checking);
  if (!listed) {
    log()->warn("Viewer {} asked for {}, which the host does not list", ctx.viewer.viewer_id,
                source_short_text(source));
    co_return;
  }
  auto switching = switch_capture_target(ctx.shared, source);
  co_await std::move(switching);
}

boost::asio::awaitable<void> on_capabilities(ControlContext ctx, control::ViewerCapabilities c) {
  SessionShared& s = *ctx.shared;
  // A capability that is false switches nothing off; a later message can only add to what an
  // earlier one enabled.
  if (c.cursor) {
    auto starting = start_pointer_forwarding(ctx.shared);
    co_await std::move(starting);
  }
  if (c.lossless && s.is_desktop.load()) {
    // exchange returns the old value, so only the first request wakes the waiting task; repeated
    // capability messages do not notify again.
    if (!s.lossless_requested.exchange(true)) s.lossless_notify.notify();
  }
}

boost::asio::awaitable<void> send_file_roots(ControlContext ctx) {
  SessionShared& s = *ctx.shared;
  std::shared_ptr<webrtc::DataChannel> files = s.files_channel.get();
  if (!files || !s.control_hooks.shared_roots) co_return;
  // The permission is read at the moment of sending, so a viewer without file transfer never
  // learns the names of the shared roots from here.
  if (!s.permissions.read().file_transfer) co_return;
  proto::FileTransferMessage roots = proto::files::Roots{s.control_hooks.shared_roots()};
  auto sending = files->send_text(proto::file_transfer_message_to_json(roots));
  auto sent = co_await std::move(sending);
  (void)sent;
}

}  // namespace

// Both ends of each range count: 200x16384 at 8.0 passes, while 199x1080 at 1.0 fails on its width
// and 1920x1080 at 0.4 on its ratio.
bool plausible_area(std::uint32_t width, std::uint32_t height, double dpr) {
  auto side = [](std::uint32_t v) { return v >= 200 && v <= 16'384; };
  return side(width) && side(height) && std::isfinite(dpr) && dpr >= 0.5 && dpr <= 8.0;
}

boost::asio::awaitable<void> greet_viewer(ControlContext ctx) {
  auto greeting = send_display_and_window_lists(ctx);
  co_await std::move(greeting);
  // The host's call signals that waited for the greeting may go now.
  ctx.shared->greeted.store(true);
  // Raised after the flag, so that a waiter which wakes and tests `greeted` finds it true.
  ctx.shared->greeting_sent.notify();
}

boost::asio::awaitable<void> start_after_proof(ControlContext ctx) {
  SessionShared& s = *ctx.shared;
  if (s.is_desktop.load()) {
    auto starting = restart_capture(ctx.shared);
    Result<FrameSize> started = co_await std::move(starting);
    if (started) {
      log()->info("Capture started for {} at {}x{}", ctx.viewer.viewer_id, started->first,
                  started->second);
    } else {
      // A capture that does not start is not fatal: the viewer still gets its lists and file
      // roots, and can pick another source from them.
      log()->warn("Capture unavailable for {}: {}", ctx.viewer.viewer_id,
                  started.error().display());
    }
  }
  auto greeting = greet_viewer(ctx);
  co_await std::move(greeting);
  auto roots = send_file_roots(ctx);
  co_await std::move(roots);
}

// Each handler is awaited in its branch, so its effect is complete when the result goes back to
// the control loop. `ctx` is passed by value, which gives every handler its own share in the
// session and the host.
boost::asio::awaitable<bool> dispatch_control_message(ControlContext ctx,
                                                      proto::ControlMessage message) {
  SessionShared& s = *ctx.shared;
  if (std::holds_alternative<control::RefreshWindows>(message)) {
    // With the source locked the viewer could not select a window anyway, so the list is not
    // refreshed.
    if (!s.source_locked.load()) {
      auto refreshing = refresh_window_list(ctx.shared);
      co_await std::move(refreshing);
    }
  } else if (const auto* d = std::get_if<control::SelectDisplay>(&message)) {
    auto selecting = on_select(ctx, platform::CaptureSource::display(d->display_id));
    co_await std::move(selecting);
  } else if (const auto* w = std::get_if<control::SelectWindow>(&message)) {
    auto selecting = on_select(ctx, platform::CaptureSource::window(w->window_id));
    co_await std::move(selecting);
  } else if (auto* q = std::get_if<control::QualityChange>(&message)) {
    if (s.is_desktop.load()) {
      auto changing = on_quality_change(ctx, std::move(*q));
      co_await std::move(changing);
    }
  } else if (std::holds_alternative<control::RequestKeyframe>(message)) {
    request_viewer_keyframe(s, true);
  } else if (const auto* r = std::get_if<control::ViewerResolution>(&message)) {
    if (s.is_desktop.load()) {
      auto storing = on_viewer_resolution(ctx, *r);
      co_await std::move(storing);
    }
  } else if (const auto* c = std::get_if<control::CallSignal>(&message)) {
    // Passed to the host's event receiver within this call; without a receiver the signal is
    // dropped.
    if (ctx.host->events) ctx.host->events->call_signal(ctx.viewer.viewer_id, c->data);
  } else if (std::holds_alternative<control::StopSession>(message)) {
    s.stop_requested.store(true);
    s.viewer_stopped.store(true);
    s.viewer_stop.notify();
    // false makes handle_control_channel return, so messages queued behind the StopSession are not
    // read.
    co_return false;
  } else if (const auto* caps = std::get_if<control::ViewerCapabilities>(&message)) {
    auto enabling = on_capabilities(ctx, *caps);
    co_await std::move(enabling);
  }
  // Every other variant is the host's own or not acted on.
  co_return true;
}

}  // namespace tq::core::session
