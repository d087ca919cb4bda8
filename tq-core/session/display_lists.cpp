/*
 * Gathers the displays and windows a viewer can pick from, and applies a pick to the running
 * session. The listing jobs run on the session's blocking pool over a copy of the hooks; the
 * coroutines wait for them and turn the results into control messages. The greeting goes out on
 * the channel of the given context, while later messages go through the shared session. A switch
 * stores the new source in the shared session before it restarts the capture, and finally touches
 * `viewer_area`, which the adaptation task watches.
 */
#include "tq-core/session/display_lists.hpp"

#include <mutex>
#include <shared_mutex>

#include "tq-base/log.hpp"
#include "tq-core/async/blocking.hpp"
#include "tq-core/session/capture_changes.hpp"
#include "tq-platform/capture/display_lists.hpp"

namespace tq::core::session {
namespace {

namespace control = proto::control;

auto log() { return base::logger("tq_core::session"); }

// A hook that is not set, an error result and an exception give the same empty list, so callers
// cannot tell a failed listing from a computer with nothing to list.
template <class T>
std::vector<T> or_empty(const std::function<Result<std::vector<T>>()>& list) {
  if (!list) return {};
  try {
    auto got = list();
    if (got) return std::move(*got);
  } catch (...) {
  }
  return {};
}

}  // namespace

DisplayLists list_displays_and_windows_job(const ControlHooks& hooks, bool locked) {
  if (locked) return {};
  DisplayLists lists;
  // Each list fails on its own: when list_monitors throws, `displays` stays empty and the windows
  // are still asked for.
  lists.displays = or_empty(hooks.list_monitors);
  lists.windows = or_empty(hooks.list_windows);
  return lists;
}

std::vector<proto::WindowInfo> list_windows_job(const ControlHooks& hooks) {
  return or_empty(hooks.list_windows);
}

std::pair<std::uint32_t, std::optional<std::uint32_t>> active_fields(
    const platform::CaptureSource& source) {
  if (source.kind == platform::CaptureSource::kWindow) return {0, source.id};
  return {source.id, std::nullopt};
}

std::string source_short_text(const platform::CaptureSource& source) {
  return platform::debug_form(source);
}

boost::asio::awaitable<void> send_display_and_window_lists(ControlContext ctx) {
  SessionShared& s = *ctx.shared;
  std::string hostname, platform_text;
  {
    // The lock covers just the two copies and is released before the first co_await, so the
    // settings are not held while the listing runs.
    std::shared_lock lock(ctx.host->settings_mutex);
    hostname = ctx.host->settings.hostname;
    platform_text = ctx.host->settings.platform;
  }
  if (hostname.empty()) hostname = platform::computer_name();
  if (platform_text.empty()) platform_text = "linux";

  const bool locked = s.source_locked.load();
  // The job captures this copy and the flag by value, so the pool thread reads nothing from the
  // session.
  const ControlHooks hooks = s.control_hooks;
  auto listing = async::run_blocking<DisplayLists>(
      s.blocking_pool, [hooks, locked] { return list_displays_and_windows_job(hooks, locked); },
      "listing displays and windows");
  Result<DisplayLists> lists = co_await std::move(listing);
  // A job that failed as a whole also becomes two empty lists; the greeting is sent in either
  // case.
  DisplayLists got = lists ? std::move(*lists) : DisplayLists{};

  // Source, frame size and rights are read after the wait, so a change made while the listing ran
  // is already in the greeting.
  const platform::CaptureSource source = s.source.get();
  const FrameSize size = encoder_frame_size(s);
  const proto::SessionPermissions rights = s.permissions.read();
  const auto [display, window] = active_fields(source);
  control::Hello hello{std::move(hostname),
                       std::move(platform_text),
                       std::move(got.displays),
                       std::move(got.windows),
                       display,
                       window,
                       rights,
                       size.first,
                       size.second};
  auto greeting = send_control_message_on(ctx.channel, std::move(hello));
  co_await std::move(greeting);

  if (s.is_desktop.load()) {
    ResolutionState status;
    {
      auto cached = s.resolution_status.lock();
      // Filled only when nothing is cached. A status cached before the viewer proved its code was
      // not sent then, so it is kept and goes out here.
      if (!*cached) {
        const bool can = s.hooks.display.can_adapt_display && s.hooks.display.can_adapt_display();
        *cached = ResolutionState{can, false, std::nullopt, std::nullopt};
      }
      // Copied while locked, because the sending below waits and must not hold the lock.
      status = **cached;
    }
    auto sending = send_control_message(
        ctx.shared,
        control::ResolutionStatus{status.supported, status.active, status.reason, status.scale});
    co_await std::move(sending);
  }
  log()->info("Control channel ready for {} ({})", ctx.viewer.viewer_id,
              base::peer_text(ctx.viewer.caller_name));
}

boost::asio::awaitable<void> refresh_window_list(std::shared_ptr<SessionShared> shared) {
  const ControlHooks hooks = shared->control_hooks;
  auto listing = async::run_blocking<std::vector<proto::WindowInfo>>(
      shared->blocking_pool, [hooks] { return list_windows_job(hooks); }, "listing windows");
  Result<std::vector<proto::WindowInfo>> windows = co_await std::move(listing);
  auto sending = send_control_message(
      shared,
      control::WindowList{windows ? std::move(*windows) : std::vector<proto::WindowInfo>{}});
  co_await std::move(sending);
}

// Passes false for `locked`, so the platform is asked whatever `source_locked` says. A failed job
// counts as not listed.
boost::asio::awaitable<bool> source_in_current_lists(std::shared_ptr<SessionShared> shared,
                                                     platform::CaptureSource source) {
  const ControlHooks hooks = shared->control_hooks;
  auto listing = async::run_blocking<DisplayLists>(
      shared->blocking_pool, [hooks] { return list_displays_and_windows_job(hooks, false); },
      "listing displays and windows");
  Result<DisplayLists> lists = co_await std::move(listing);
  if (!lists) co_return false;
  if (source.kind == platform::CaptureSource::kWindow)
    co_return platform::window_in_list(lists->windows, source.id);
  co_return platform::display_in_list(lists->displays, source.id);
}

boost::asio::awaitable<void> switch_capture_target(std::shared_ptr<SessionShared> shared,
                                                   platform::CaptureSource source) {
  // restart_capture is given only the session, so the source has to be stored first. When the
  // restart fails the new source stays recorded and the viewer gets no SourceChanged.
  shared->source.set(source);
  auto restarting = restart_capture(shared);
  Result<FrameSize> restarted = co_await std::move(restarting);
  if (!restarted) {
    log()->warn("Switching to {} failed: {}", source_short_text(source),
                restarted.error().display());
  } else {
    const auto [display, window] = active_fields(source);
    auto sending = send_control_message(
        shared, control::SourceChanged{display, window, restarted->first, restarted->second});
    co_await std::move(sending);
  }
  // The display adaptation looks at the new source.
  shared->viewer_area.touch();
}

}  // namespace tq::core::session
