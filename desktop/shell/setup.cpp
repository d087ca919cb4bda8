/*
 * Sets up the desktop shell at start and winds it down on quit. setup_app queues the host start,
 * creates the tray icon and its menu, then prepares the window and the link scheme. Tray events
 * come back through on_tray_icon_event and on_tray_menu_event, which lead to show_main or
 * quit_program. The tray callbacks hold the Desktop by reference, so it must outlive them, while
 * they share ownership of the app state.
 */
#include "desktop/shell/setup.hpp"

#include <boost/asio/post.hpp>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/log_setup.hpp"
#include "tq-proto/session.hpp"

namespace desktop {

namespace {
// Upper limit for the wait in quit_program before the loop is told to quit.
constexpr auto kQuitWait = std::chrono::seconds(3);
}

bool started_minimized(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--minimized") return true;
  return false;
}

std::string device_line(const std::string& device_id) {
  return "Device " + tq::proto::format_device_id(device_id);
}

void show_main(Desktop& desktop) {
  if (!desktop.window) return;
  desktop.window->show();
  desktop.window->set_focus();
}

tq::Result<void> setup_app(const std::shared_ptr<AppState>& app, Desktop& desktop) {
  // Posted so that setup does not wait for the host start; the captured pointer keeps the state
  // alive until it has run.
  boost::asio::post(app->services.executor, [app] { initial_host_start(*app); });
  std::string id;
  {
    std::lock_guard lock(app->identity_mutex);
    id = app->identity.device_id;
  }
  std::string line = device_line(id);
  TraySpec spec;
  spec.id = "main";
  // The escaped bytes are a middle dot in UTF-8.
  spec.tooltip = "Quorvane \xC2\xB7 " + line + " \xC2\xB7 ready for connections";
  // The ids show and quit must match those compared in on_tray_menu_event; the others lead to
  // nothing there.
  spec.menu = {{"status", line, false},
               {"", "", false},
               {"show", "Show Quorvane", true},
               {"quit", "Quit Quorvane", true}};
  spec.on_icon = [&desktop](const TrayIconEvent& e) { on_tray_icon_event(desktop, e); };
  spec.on_menu = [app, &desktop](const std::string& entry) {
    on_tray_menu_event(app, desktop, entry);
  };
  if (desktop.tray) {
    // Without a tray host the program runs on with its window alone.
    if (auto ok = desktop.tray->create(std::move(spec)); !ok)
      app_log("no tray icon: " + ok.error().display());
  }
  if (desktop.window) desktop.window->set_decorations(false);
  if (started_minimized(desktop.args) && desktop.window) desktop.window->hide();
  // The hook is optional, and its failure is only logged, so setup still succeeds.
  if (desktop.register_link_scheme) {
    if (auto ok = desktop.register_link_scheme(); !ok)
      app_log("could not register the quorvane:// link scheme: " + ok.error().display());
  }
  return {};
}

void on_tray_icon_event(Desktop& desktop, const TrayIconEvent& e) {
  // Indicators report no left click; the middle click stands in for it.
  bool primary = e.button == TrayButton::kLeft || e.button == TrayButton::kMiddle;
  // Acting on the release alone keeps a press and its release from counting twice.
  if (e.kind != TrayEventKind::kClick || !primary || !e.button_up) return;
  show_main(desktop);
}

void quit_program(const std::shared_ptr<AppState>& app, Desktop& desktop) {
  std::shared_ptr<HostState> stopped;
  {
    std::lock_guard lock(app->running_host_mutex);
    if (app->running_host) {
      // Taken before running_host is reset, so that the thread below can still watch the sessions.
      stopped = app->running_host->shared();
      tq::core::stop_host_service(*stopped);
    }
    app->running_host.reset();
  }
  if (!stopped) {
    desktop.loop->quit(0);
    return;
  }
  // The ended sessions leave the map once EndSession went out; an adapted display mode is
  // put back by the session's end, which may still be running then.
  auto loop = desktop.loop;
  // The detached thread outlives this call, so it gets copies and no reference to the Desktop.
  auto clock = app->services.clock;
  auto settled = app->services.display_modes_settled;
  auto until = clock->now() + kQuitWait;
  std::thread([stopped, loop, clock, until, settled] {
    // Polls every 20 ms, so at most about 150 times in three seconds. The mutex is released
    // between polls so that ending sessions can leave the map.
    while (clock->now() < until) {
      bool gone = false;
      {
        std::lock_guard lock(stopped->sessions_mutex);
        gone = stopped->sessions.empty();
      }
      // Without a settled hook, an empty session map is enough.
      if (gone && (!settled || settled())) break;
      clock->sleep_for(std::chrono::milliseconds(20));
    }
    // Reached on success and at the deadline alike, so a session that hangs cannot block the exit.
    loop->quit(0);
  }).detach();
}

void on_tray_menu_event(const std::shared_ptr<AppState>& app, Desktop& desktop,
                        const std::string& id) {
  if (id == "show") show_main(desktop);
  if (id == "quit") quit_program(app, desktop);
}

}  // namespace desktop
