#pragma once
// The page in Chromium: the app origin served from memory, the bridge injected before any page
// script, calls accepted only from the main frame's default context on the app origin, and
// every other navigation or window refused.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/webview/assets.hpp"
#include "desktop/shell/webview/cdp_pipe.hpp"

namespace desktop::webview {

// One origin no server can answer: a secure context, and the key of the page's storage.
inline constexpr std::string_view kAppOrigin = "https://app.quorvane.invalid";

struct WebViewSettings {
  std::string chromium = "chromium";
  std::filesystem::path profile;
  bool headless = false;
  std::vector<std::string> extra_switches;  // development: fake media devices and the like
  std::optional<uint16_t> devtools_port;    // development: a loopback port beside the pipe
  bool keep_devtools = false;               // development
  std::string dev_folder;   // development: serve this folder, not the embedded files
  std::string placeholder;  // shown when no interface was embedded
};

// The plug-in commands the page may call; every other "plugin:" name is refused.
bool plugin_allowed(std::string_view command);
// Only http, https, mailto and tel go to the system's handler.
bool opener_allowed(std::string_view url);

class WebView {
 public:
  struct Handlers {
    // A call from the page (a command or an allowed plug-in command) on the reader thread.
    std::function<void(std::string name, std::string args_json, std::function<void(Answer)>)> call;
    std::function<void(const std::string& url)> open_url;  // an allowed link or navigation
    std::function<void()> close_requested;                 // the window manager's close
    std::function<void()> exited;                          // Chromium ended by itself
    std::function<void()> window_ready;  // the browser has the page's window (reader thread)
  };
  static tq::Result<std::unique_ptr<WebView>> start(WebViewSettings settings, Handlers handlers);
  ~WebView();

  // Sends an event to the page; in call order; any thread.
  void emit(std::string_view event, const std::string& payload_json);
  // Window state through the browser: "normal", "minimized", "maximized".
  void set_window_state(const std::string& state);
  // The current window state, or empty when unknown.
  std::string window_state();
  pid_t pid() const;
  void close();

 private:
  WebView() = default;
  void on_event(const std::string& method, const JsonValue& params, const std::string& session);
  void attach(const std::string& target_id);
  void on_binding(const JsonValue& params);
  void deliver(const std::string& args_json);
  void on_request(const JsonValue& params, const std::string& session);

  WebViewSettings settings_;
  Handlers handlers_;
  std::unique_ptr<CdpPipe> pipe_;
  std::mutex mutex_;
  std::string session_;
  std::string main_frame_;
  int64_t main_context_ = 0;
  std::optional<int64_t> window_id_;
  std::shared_future<std::optional<PageScript>> script_;
};

}  // namespace desktop::webview
