#pragma once
// The tray icon as a StatusNotifierItem on the session bus, its menu as a dbusmenu object:
// what tray hosts of the free desktops show. Runs on the GLib main loop's thread (the
// event loop), which dispatches the bus's calls.

#include <gio/gio.h>

#include <memory>

#include "desktop/shell/desktop_seams.hpp"

namespace desktop::tray {

class SniTray final : public Tray {
 public:
  SniTray();
  ~SniTray() override;
  // An error when there is no session bus or no StatusNotifierWatcher on it.
  tq::Result<void> create(TraySpec spec) override;

  // For the bus's handlers.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace desktop::tray
