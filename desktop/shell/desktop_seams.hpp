#pragma once
// The desktop around the page: the event loop, the main window and the tray. Each has a
// Linux backend and a recording one for tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tq-base/result.hpp"

namespace desktop {

// The thread that runs set-up, tray, instance and link handlers and the event-loop commands.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs `f` on the loop's thread, in call order; any thread.
  virtual void post(std::function<void()> f) = 0;
  // Ends run() with `code`; any thread.
  virtual void quit(int code) = 0;
};

// The window "main". Requests; failures are ignored by the callers.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void set_decorations(bool on) = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void start_dragging() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_visible() = 0;
};

struct TrayEntry {
  std::string id;  // empty: a separator
  std::string text;
  bool enabled = true;
};

enum class TrayButton { kLeft, kRight, kMiddle };
enum class TrayEventKind { kClick, kDoubleClick, kEnter, kMove, kLeave };
struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::kClick;
  TrayButton button = TrayButton::kLeft;
  bool button_up = true;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayEntry> menu;
  bool menu_on_left_click = false;
  std::function<void(const TrayIconEvent&)> on_icon;
  std::function<void(const std::string& entry_id)> on_menu;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Puts the icon up; an error when there is no way to show one.
  virtual tq::Result<void> create(TraySpec spec) = 0;
};

}  // namespace desktop
