#pragma once
// The lists a viewer chooses what it sees from: the greeting (Hello, then the resolution
// status in desktop sessions), the window-list refresh, and the switch of the capture target.
// Listing runs on the blocking pool; a listing that fails gives an empty list.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tq-core/session/control_channel.hpp"

namespace tq::core::session {

struct DisplayLists {
  std::vector<proto::MonitorInfo> displays;
  std::vector<proto::WindowInfo> windows;
};

// Blocking. With `locked` both lists are empty and the platform is not asked.
DisplayLists list_displays_and_windows_job(const ControlHooks& hooks, bool locked);
std::vector<proto::WindowInfo> list_windows_job(const ControlHooks& hooks);

// (active_display, active_window) of a source: a display's number and null, or 0 and the
// window's id.
std::pair<std::uint32_t, std::optional<std::uint32_t>> active_fields(
    const platform::CaptureSource& source);
// "Display(1)", "Window(4194305)".
std::string source_short_text(const platform::CaptureSource& source);

boost::asio::awaitable<void> send_display_and_window_lists(ControlContext ctx);
// WindowList with the current windows.
boost::asio::awaitable<void> refresh_window_list(std::shared_ptr<SessionShared> shared);
// Records `source`, restarts the capture and tells the viewer (SourceChanged) on success;
// wakes the display adaptation either way.
boost::asio::awaitable<void> switch_capture_target(std::shared_ptr<SessionShared> shared,
                                                   platform::CaptureSource source);
// Whether the viewer's choice is on the current lists (taken afresh on the blocking pool).
boost::asio::awaitable<bool> source_in_current_lists(std::shared_ptr<SessionShared> shared,
                                                     platform::CaptureSource source);

}  // namespace tq::core::session
