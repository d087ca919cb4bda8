/*
 * Joins the X11 monitor and window lists, screen capture, display modes and input into the one
 * environment that a session starter is built from. The two list functions can be called on their
 * own and are also handed to that environment as callbacks.
 */
#include "services/host/system_host.hpp"

#include <utility>

#include "tq-core/session/host_session.hpp"
#include "tq-core/session/platform_hooks.hpp"
#include "tq-core/session/viewer_channels.hpp"
#include "tq-platform/capture/display_lists.hpp"
#include "tq-platform/x11/x11_capture.hpp"
#include "tq-platform/x11/x11_display_mode.hpp"
#include "tq-platform/x11/x11_input.hpp"
#include "tq-platform/x11/x11_monitors.hpp"

namespace tq::host {

// Opens a connection for this call alone, so callers share no X11 state and a failed open affects
// only the call that made it.
Result<std::vector<proto::MonitorInfo>> x11_monitors() {
  auto conn = platform::x11::Connection::open();
  if (!conn) return fail(conn.error().display());
  platform::x11::X11MonitorSource source(*conn);
  return platform::list_monitors(source);
}

Result<std::vector<proto::WindowInfo>> x11_windows() {
  auto conn = platform::x11::Connection::open();
  if (!conn) return fail(conn.error().display());
  platform::x11::X11WindowSource source(*conn);
  return platform::list_windows(source);
}

Result<core::SessionStarter> system_session_starter(boost::asio::any_io_executor blocking_pool) {
  auto capture = platform::system_capture_environment();
  // Capture comes first because without it there is no starter; the caller gets the reason
  // instead.
  if (!capture) return Unexpected(capture.error());
  core::session::SessionEnvironment env;
  env.hooks = core::session::platform_hooks(std::move(*capture), nullptr);
  // Must follow the assignment of `env.hooks`, which would overwrite it.
  env.hooks.display = platform::x11::platform_display_mode_control();
  env.blocking_pool = std::move(blocking_pool);
  env.control.list_monitors = x11_monitors;
  env.control.list_windows = x11_windows;
  env.control.shared_roots = [] { return core::session::shared_roots(); };
  env.control.open_input_sink = [] { return platform::x11::open_x11_input_sink(); };
  return core::session::host_session_starter(std::move(env));
}

}  // namespace tq::host
