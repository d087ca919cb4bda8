#pragma once
// The set-up step the event loop runs once: hosting in the background, the tray, the window's
// frameless look, "--minimized", the link scheme; and the tray's two handlers.

#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/app_state.hpp"
#include "desktop/shell/desktop_seams.hpp"

namespace desktop {

struct Desktop {
  std::shared_ptr<EventLoop> loop;
  std::shared_ptr<MainWindow> window;  // none: there is no window
  std::shared_ptr<Tray> tray;
  std::vector<std::string> args;  // the program path first
  std::string program;            // the program file, for entries and links
  std::function<tq::Result<void>()> register_link_scheme;
};

// "--minimized" among the arguments, exactly.
bool started_minimized(const std::vector<std::string>& args);
// "Device " and the device ID in groups of three.
std::string device_line(const std::string& device_id);

tq::Result<void> setup_app(const std::shared_ptr<AppState>& app, Desktop& desktop);

void on_tray_icon_event(Desktop& desktop, const TrayIconEvent& event);
void on_tray_menu_event(const std::shared_ptr<AppState>& app, Desktop& desktop,
                        const std::string& id);

// Shows and focuses the main window.
void show_main(Desktop& desktop);

// Ends every session and stops hosting; exits 0 once the ended sessions are gone or 3 s
// have passed on the clock.
void quit_program(const std::shared_ptr<AppState>& app, Desktop& desktop);

}  // namespace desktop
