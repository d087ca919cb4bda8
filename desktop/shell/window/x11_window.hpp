#pragma once
// The page's browser window as an X client sees it, through the shell's own xcb connection:
// show and hide are map and withdraw (the page runs on), focus is _NET_ACTIVE_WINDOW, the
// frame goes with _MOTIF_WM_HINTS, the minimum size with WM_NORMAL_HINTS, and the window
// states are read from WM_STATE and _NET_WM_STATE. Calls come from the event loop only.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <memory>
#include <optional>

#include "tq-platform/x11/connection.hpp"

namespace desktop::window {

class X11Window {
 public:
  explicit X11Window(std::shared_ptr<tq::platform::x11::Connection> conn);

  // The top-level window of process `pid` with the WM class "Quorvane"; kept once found, so a
  // withdrawn window (out of the window manager's list) is still known.
  std::optional<xcb_window_t> find(pid_t pid);
  void forget() { window_.reset(); }

  void map(xcb_window_t w);
  // Unmaps and tells the window manager the window is withdrawn (ICCCM 4.1.4).
  void withdraw(xcb_window_t w);
  void activate(xcb_window_t w);
  void set_decorations(xcb_window_t w, bool on);
  void set_min_size(xcb_window_t w, uint32_t width, uint32_t height);
  bool has_min_size(xcb_window_t w, uint32_t width, uint32_t height);
  // Moves the window with the pointer while the first button is held (any client may have
  // the pointer grabbed, so the position is polled).
  void drag(xcb_window_t w);

  bool viewable(xcb_window_t w);
  bool iconic(xcb_window_t w);     // minimized
  bool maximized(xcb_window_t w);  // both ways

 private:
  std::optional<uint32_t> cardinal(xcb_window_t w, xcb_atom_t property, xcb_atom_t type);
  bool has_net_state(xcb_window_t w, const char* state);
  bool ours(xcb_window_t w, pid_t pid);

  std::shared_ptr<tq::platform::x11::Connection> conn_;
  std::optional<xcb_window_t> window_;
};

}  // namespace desktop::window
