#pragma once
// Screen capture on an X server: a display (a RandR monitor's part of the root window) read
// after DAMAGE reports a change within it, with MIT-SHM GetImage where the server offers it and
// plain GetImage where it does not; or one window, read from its Composite pixmap after DAMAGE
// reports a change of the window. The pointer from XFixes (shape and name) and QueryPointer
// (position).

#include <memory>
#include <string>

#include "tq-platform/sys/capture_source.hpp"
#include "tq-platform/sys/windows.hpp"
#include "tq-platform/x11/connection.hpp"
#include "tq-platform/x11/x11_monitors.hpp"

namespace tq::platform::x11 {

class X11CaptureBackend final : public sys::CaptureBackend {
 public:
  // `display` as in DISPLAY; every source opens a connection of its own.
  static Result<std::shared_ptr<X11CaptureBackend>> open(std::string display);

  sys::MonitorSource& monitors() override { return monitors_; }
  std::optional<sys::MonitorRect> window_rect(std::uint32_t id) override;
  Result<std::unique_ptr<sys::CaptureSourceState>> open(const sys::CaptureTarget& target) override;

 private:
  X11CaptureBackend(std::string display, std::shared_ptr<Connection> conn)
      : display_(std::move(display)), conn_(conn), monitors_(std::move(conn)) {}
  std::string display_;
  std::shared_ptr<Connection> conn_;
  X11MonitorSource monitors_;
};

// A window's rectangle in root coordinates, none when it is gone or unmapped.
std::optional<sys::MonitorRect> window_rect(Connection& conn, xcb_window_t window);

// Top-level windows: the window manager's _NET_CLIENT_LIST, else the root's mapped children.
class X11WindowSource final : public sys::WindowSource {
 public:
  explicit X11WindowSource(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  Result<std::vector<sys::WindowProbe>> windows() override;
  std::optional<std::string> process_image_name(std::uint32_t pid) override;

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace tq::platform::x11
