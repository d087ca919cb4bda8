// quorvane: the desktop program. Logging, identity, the application state, hosting from the
// start, the tray, one instance per user, links, and the page in a Chromium window.
//
// Development settings (tests only): QUORVANE_WEBVIEW_HEADLESS=1, QUORVANE_WEBVIEW_SWITCHES
// (extra Chromium switches, space-separated), QUORVANE_DEVTOOLS_PORT (a loopback port beside
// the pipe), QUORVANE_KEEP_DEVTOOLS=1, QUORVANE_UI_FOLDER (serve a folder), QUORVANE_CHROMIUM,
// QUORVANE_UPDATE_CA (a certificate authority the updater trusts besides the system's).
// Settings: QUORVANE_UPDATE_ENDPOINT and QUORVANE_UPDATE_PUBKEY replace the build's.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "desktop/shell/dispatcher.hpp"
#include "desktop/shell/glib_loop.hpp"
#include "desktop/shell/instance.hpp"
#include "desktop/shell/log_setup.hpp"
#include "desktop/shell/opener/opener.hpp"
#include "desktop/shell/setup.hpp"
#include "desktop/shell/tray/sni_tray.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/shell/webview/webview.hpp"
#include "desktop/shell/window/x11_window.hpp"
#include "services/host/system_host.hpp"
#include "services/signal/embedded.hpp"
#include "tq-base/log.hpp"
#include "tq-core/webrtc_util/ice_helpers.hpp"
#include "tq-platform/capture/display_lists.hpp"
#include "tq-platform/x11/x11_capture.hpp"
#include "tq-platform/x11/x11_display_mode.hpp"
#include "tq-platform/x11/x11_monitors.hpp"
#include "tq-proto/session.hpp"

#ifndef QUORVANE_DEFAULT_SIGNAL_URL
// A build may define another address; QUORVANE_SIGNAL_URL replaces either one at run time.
#define QUORVANE_DEFAULT_SIGNAL_URL "wss://signal.quorvane.com/ws"
#endif
#ifndef QUORVANE_UPDATE_ENDPOINT
#define QUORVANE_UPDATE_ENDPOINT "https://quorvane.com/downloads/latest.json"
#endif
#ifndef QUORVANE_UPDATE_PUBKEY
#define QUORVANE_UPDATE_PUBKEY ""
#endif

namespace {

using namespace desktop;
// Global because the detached server thread holds a reference to it and is not joined by anyone.
// The application state gets a pointer to the same flag.
std::atomic<bool> g_embedded_started{false};

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The path serves the desktop entries, the updater and the restart, so the kernel's link to the
// running file is preferred over argv[0], which may be a bare name. readlink adds no terminator,
// so its result is used as the length.
std::string program_path(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

// The window of the page: map, withdraw, focus, frame and minimum size through the shell's
// own X connection (none when headless or without a display), the window states through the
// browser.
class BrowserWindow final : public MainWindow {
 public:
  // `view(true)` starts the web view when it is not running (started minimized, or ended).
  BrowserWindow(std::function<webview::WebView*(bool)> view, std::shared_ptr<window::X11Window> x11)
      : view_(std::move(view)), x11_(std::move(x11)) {}
  // The one method that asks for a view to be started; the others pass false, so asking for a
  // state or hiding the window does not launch a browser.
  void show() override {
    auto* v = view_(true);
    if (!v) return;
    auto w = find(v);
    if (!w) return;                        // a starting browser maps its window by itself
    if (!x11_->iconic(*w)) x11_->map(*w);  // a minimized window stays minimized
  }
  void hide() override {
    if (auto w = find(view_(false))) x11_->withdraw(*w);
  }
  void set_focus() override {
    if (auto w = find(view_(false))) x11_->activate(*w);
  }
  // Remembered even without a window, and applied by apply_look when one appears.
  void set_decorations(bool on) override {
    decorations_ = on;
    if (auto w = find(view_(false))) apply_look(*w);
  }
  void minimize() override { state("minimized"); }
  void toggle_maximize() override { state(is_maximized() ? "normal" : "maximized"); }
  void start_dragging() override {
    if (auto w = find(view_(false))) x11_->drag(*w);
  }
  // The X server is asked first; the browser's own state serves when there is no X connection or
  // no window yet.
  bool is_maximized() override {
    if (auto w = find(view_(false))) return x11_->maximized(*w);
    return current() == "maximized";
  }
  bool is_minimized() override {
    if (auto w = find(view_(false))) return x11_->iconic(*w);
    return current() == "minimized";
  }
  bool is_visible() override {
    if (auto w = find(view_(false))) return x11_->viewable(*w) && !x11_->iconic(*w);
    // Without an X window, any known state but "minimized" counts as visible; an empty state means
    // that no view runs.
    return current() != "minimized" && !current().empty();
  }
  // The frame and the minimum size, once the browser's window is there, and again should the
  // browser rewrite its size hints after us; on the event loop.
  void keep_look() {
    auto w = find(view_(false));
    // The minimum size serves as the sign that the look is still in place, so repeated calls
    // change nothing until the browser has rewritten its hints.
    if (w && !x11_->has_min_size(*w, 900, 620)) apply_look(*w);
  }

 private:
  // Looks the window up by the browser's process id. A window id not met before gets the frame and
  // minimum size here, which covers a browser started again later. With no X connection or no view
  // there is nothing to find, and callers take their other path.
  std::optional<xcb_window_t> find(webview::WebView* v) {
    if (!x11_ || !v) return std::nullopt;
    auto w = x11_->find(v->pid());
    if (w && *w != looked_) apply_look(*w);
    return w;
  }
  void apply_look(xcb_window_t w) {
    looked_ = w;
    x11_->set_decorations(w, decorations_);
    x11_->set_min_size(w, 900, 620);
  }
  void state(const char* s) {
    if (auto* v = view_(false)) v->set_window_state(s);
  }
  std::string current() {
    auto* v = view_(false);
    return v ? v->window_state() : std::string();
  }
  std::function<webview::WebView*(bool)> view_;
  std::shared_ptr<window::X11Window> x11_;
  bool decorations_ = true;
  // The last window that got its look; a different id makes find apply it again.
  xcb_window_t looked_ = XCB_WINDOW_NONE;
};

// What the handlers share, held by reference in the callbacks made below, so it must outlive the
// loop. Window and view work is meant for the event loop; the links have a mutex and the end of
// the view an atomic flag because they are touched from elsewhere too.
struct Program {
  std::shared_ptr<AppState> app;
  Desktop desktop;
  std::unique_ptr<webview::WebView> view;
  webview::WebViewSettings settings;
  std::mutex links_mutex;
  // Empty until a link has come in; the page then gets "null" from get_current.
  std::optional<std::vector<std::string>> current_links;
  std::unique_ptr<SingleInstance> instance;
  // Set by the view's exit handler, which leaves the view object in place; view_for destroys it
  // later on the loop.
  std::atomic<bool> view_ended{false};
  std::optional<boost::asio::any_io_executor> executor;
  std::unique_ptr<updater::Updater> updater;
};

tq::Result<std::unique_ptr<webview::WebView>> start_view(Program& p);

// On the event loop: the running web view, started again on demand when `start`.
webview::WebView* view_for(Program& p, bool start) {
  // The old view is destroyed before a new one starts, as both use the same profile folder. The
  // flag is cleared before the start, not after, so that a new browser that ends at once is still
  // noticed. A failed start leaves no view, and the next show tries again.
  if (start && (!p.view || p.view_ended.load())) {
    p.view.reset();
    p.view_ended.store(false);
    auto view = start_view(p);
    if (view)
      p.view = std::move(*view);
    else
      app_log("the web view did not start: " + view.error().display());
  }
  return p.view_ended.load() ? nullptr : p.view.get();
}

// emit_to_page is handed out as a plain function without a Program argument and finds the program
// here. Set at the start of run and cleared once the loop has ended.
Program* g_program = nullptr;

// Without a view the event is dropped, which is why set_link also stores the link.
void emit_to_page(std::string_view event, std::string payload) {
  if (g_program && g_program->view) g_program->view->emit(event, payload);
}

// The link is stored before it is announced: a page that is not up yet misses the event but finds
// the link through get_current. The lock ends before the page and the window are called. A newer
// link replaces the stored one.
void set_link(Program& p, const std::string& link) {
  {
    std::lock_guard lock(p.links_mutex);
    p.current_links = std::vector<std::string>{link};
  }
  std::string payload = "[" + json_text(link) + "]";
  emit_to_page("deep-link://new-url", payload);
  show_main(p.desktop);  // the link listener brings the window to the front
}

// Answers the page's "plugin:" commands with JSON text. Runs on the event loop, except for
// open_url, which start_view sends to the blocking pool; that branch must therefore keep to its
// arguments. In the window commands the comma runs the call first and then answers "null".
Answer plugin(Program& p, const std::string& name, const Args& args) {
  auto* w = p.desktop.window.get();
  if (name == "plugin:window|show") return w->show(), std::string("null");
  if (name == "plugin:window|set_focus") return w->set_focus(), std::string("null");
  if (name == "plugin:window|start_dragging") return w->start_dragging(), std::string("null");
  if (name == "plugin:window|toggle_maximize") return w->toggle_maximize(), std::string("null");
  if (name == "plugin:window|minimize") return w->minimize(), std::string("null");
  // Closing only hides the window; the program goes on running and can show it again.
  if (name == "plugin:window|close") return w->hide(), std::string("null");
  if (name == "plugin:window|is_maximized")
    return std::string(w->is_maximized() ? "true" : "false");
  if (name == "plugin:window|is_minimized")
    return std::string(w->is_minimized() ? "true" : "false");
  if (name == "plugin:window|is_visible") return std::string(w->is_visible() ? "true" : "false");
  // Accepted without registering anything, since emit_to_page hands events to the view without a
  // list of listeners.
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return std::string("null");
  if (name == "plugin:event|emit") {
    auto event = args.text("event");
    if (!event) return tq::fail(event.error().display());
    auto payload = args.optional<tq::proto::JsonValue>("payload", tq::proto::json::read_json_value);
    if (!payload) return tq::fail(payload.error().display());
    // A missing payload is sent as JSON null.
    emit_to_page(*event, tq::proto::json::json_value_to_text(payload->value_or(nullptr)));
    return std::string("null");
  }
  if (name == "plugin:deep-link|get_current") {
    std::lock_guard lock(p.links_mutex);
    if (!p.current_links) return std::string("null");
    std::string out = "[";
    for (size_t i = 0; i < p.current_links->size(); ++i)
      out += (i ? "," : "") + json_text((*p.current_links)[i]);
    return out + "]";
  }
  if (name == "plugin:opener|open_url") {
    auto url = args.text("url");
    if (!url) return tq::fail(url.error().display());
    // Checked before the system opener is started, so a refused link reaches no other program.
    if (!webview::opener_allowed(*url)) return tq::fail("Not allowed to open url " + *url);
    auto opened = open_with_system(*url, {});
    if (!opened) return tq::fail(opened.error().display());
    return std::string("null");
  }
  if (name == "plugin:process|exit") {
    auto code = args.optional<int64_t>(
        "code", [](const tq::proto::json::Value& v) -> tq::proto::json::Read<int64_t> {
          // Integers arrive as signed or unsigned tokens and both are taken; other kinds are a
          // type error. A missing code means 0.
          if (v.kind() == tq::proto::json::TokenKind::kInt) return v.token().i;
          if (v.kind() == tq::proto::json::TokenKind::kUint)
            return static_cast<int64_t>(v.token().u);
          return tq::Unexpected(tq::proto::json::invalid_type(v, "i32"));
        });
    if (!code) return tq::fail(code.error().display());
    // Only asks the loop to stop; run then closes the view and ends the process with this code.
    p.desktop.loop->quit(static_cast<int>(code->value_or(0)));
    return std::string("null");
  }
  if (name == "plugin:process|restart") {
    if (p.view) p.view->close();  // it holds the profile
    // Joins the listener's thread and removes the socket file, so the new program image finds the
    // name free.
    if (p.instance) p.instance->release();
    // The pointers lead into the strings of p.desktop.args, which stay alive up to the call, and
    // execv needs the null at the end. It replaces the process and returns only on failure, so the
    // error below is reached only then.
    std::vector<char*> argv;
    for (auto& a : p.desktop.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(p.desktop.program.c_str(), argv.data());
    return tq::fail("restart failed");
  }
  if (name == "plugin:autostart|enable") {
    auto ok = autostart_enable(p.desktop.program);
    return ok ? Answer(std::string("null")) : Answer(tq::fail(ok.error().display()));
  }
  if (name == "plugin:autostart|disable") {
    auto ok = autostart_disable();
    return ok ? Answer(std::string("null")) : Answer(tq::fail(ok.error().display()));
  }
  if (name == "plugin:autostart|is_enabled")
    return std::string(autostart_is_enabled(p.desktop.program) ? "true" : "false");
  return tq::fail(name + " not allowed");
}

// Takes the name and the reply by value because the coroutine goes on after its caller has
// returned. The updater is a plain pointer and has to outlive it.
boost::asio::awaitable<void> run_update_command(updater::Updater* u, std::string name,
                                                std::function<void(Answer)> reply) {
  if (name == "plugin:updater|check") {
    auto answer = co_await u->check();
    reply(answer ? Answer(std::move(*answer)) : Answer(tq::fail(answer.error().display())));
    co_return;
  }
  // Anything but "check" is taken as an installation; spawn_update_command lets only these two
  // names through.
  auto done = co_await u->download_and_install({});
  reply(done ? Answer(std::string("null")) : Answer(tq::fail(done.error().display())));
}

// The updater's commands wait on the network, so they run on the runtime, not the loop.
bool spawn_update_command(Program& p, const std::string& name, std::function<void(Answer)>& reply) {
  // The reply is moved from only when the result is true; on false the caller still holds it and
  // must answer itself.
  if (name != "plugin:updater|check" && name != "plugin:updater|download_and_install") return false;
  tq::base::spawn(*p.executor, run_update_command(p.updater.get(), name, std::move(reply)),
                  "updater");
  return true;
}

tq::Result<std::unique_ptr<webview::WebView>> start_view(Program& p) {
  webview::WebView::Handlers h;
  h.call = [&p](std::string name, std::string args, std::function<void(Answer)> reply) {
    // Brings each call from the page onto the event loop, where the window and the view may be
    // used. The name, arguments and reply move along, as the handler has returned by the time they
    // are needed.
    p.desktop.loop->post(
        [&p, name = std::move(name), args = std::move(args), reply = std::move(reply)]() mutable {
          if (name.rfind("plugin:", 0) == 0) {
            // Update and opener commands are picked out first because they may wait; the remaining
            // plugin commands are answered right here on the loop.
            if (spawn_update_command(p, name, reply)) return;
            if (name == "plugin:opener|open_url") {
              // The opener may take a while to answer; the loop goes on meanwhile.
              boost::asio::post(
                  p.app->services.blocking,
                  [&p, name = std::move(name), args = std::move(args), reply = std::move(reply)] {
                    reply(plugin(p, name, Args(name, args)));
                  });
              return;
            }
            reply(plugin(p, name, Args(name, args)));
            return;
          }
          // The name is moved into the invocation, so a copy is kept for the error text. The reply
          // is copied rather than moved for the same reason: it must still work when no handler
          // knows the command.
          std::string shown = name;
          if (!invoke_handler(p.app, Invocation{std::move(name), std::move(args), reply}))
            reply(tq::fail("Command " + shown + " not found"));
        });
  };
  // A refused navigation's link: nobody waits for the answer, so neither does this.
  h.open_url = [](const std::string& url) { (void)launch({"xdg-open", url}, {}); };
  // The window's close button does the same as the page's close command: it hides the window.
  h.close_requested = [&p] { p.desktop.loop->post([&p] { p.desktop.window->hide(); }); };
  h.window_ready = [&p] {
    // The browser maps its window a moment after it reports it, and sets its own size hints
    // as it shows it: look after the window for the first half minute.
    // The thread holds the loop, never the program: what it posts runs only while the loop
    // runs, and the program outlives its loop.
    std::thread([&p, loop = p.desktop.loop] {
      // 300 rounds of 100 ms make the thirty seconds.
      for (int i = 0; i < 300; ++i) {
        loop->post([&p] {
          // The window is held as a MainWindow, which is cast back to reach keep_look.
          if (auto* w = dynamic_cast<BrowserWindow*>(p.desktop.window.get())) w->keep_look();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }).detach();
  };
  // Only marks the view as ended; view_for replaces it on the loop when the window is next shown.
  h.exited = [&p] {
    tq::base::logger("desktop::webview")->warn("the web view ended");
    p.view_ended.store(true);
  };
  return webview::WebView::start(p.settings, std::move(h));
}

// Brings the program up in order: logging, the single-instance check, identity, worker threads,
// services, window and view, then the loop. The instance check comes before the rest so that a
// second start ends without having loaded an identity or started workers.
int run(int argc, char** argv) {
  auto writer = std::make_shared<RotatingLogWriter>(logs_folder());
  init_logging(writer);
  tq::base::logger(kShellTarget)
      ->info("Quorvane {} starting on {} ({})", kVersion, "linux", "x86_64");

  Program p;
  g_program = &p;
  p.desktop.args.assign(argv, argv + argc);
  p.desktop.program = program_path(argv[0]);
  auto loop = std::make_shared<GlibLoop>();
  p.desktop.loop = loop;

  char cwd[PATH_MAX] = ".";
  (void)!::getcwd(cwd, sizeof cwd);
  auto folder = instance_folder();
  if (folder) {
    auto instance =
        SingleInstance::acquire(*folder, SecondStart{p.desktop.args, cwd}, [&p](SecondStart s) {
          // The callback runs on the listener's thread, so the work is posted to the loop. The
          // window comes to the front even when the second start carried no link.
          p.desktop.loop->post([&p, s = std::move(s)] {
            if (auto link = qualifying_link(s.args)) set_link(p, *link);
            show_main(p.desktop);
          });
        });
    // Handing over is success, hence exit code 0. Other errors are only logged, and the program
    // goes on without the single-instance guard.
    if (!instance && instance.error().display() == kHandedOver) return 0;
    if (instance)
      p.instance = std::move(*instance);
    else
      app_log("single instance: " + instance.error().display());
  }

  PersistedIdentity identity = load_or_create_identity(data_folder());
  host_log("Quorvane starting with device_id: " + identity.device_id);

  boost::asio::io_context io;
  // Without the guard, io.run would return as soon as there was no work, and the four workers
  // would end before the first task.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
  // A pool of its own for calls that block, so that they do not hold up the four network workers.
  boost::asio::thread_pool blocking(4);

  ShellServices s;
  s.executor = io.get_executor();
  s.blocking = blocking.get_executor();
  s.emit = emit_to_page;
  s.data_folder = data_folder();
  s.computer_name = tq::platform::computer_name;
  s.list_monitors = tq::host::x11_monitors;
  s.list_windows = tq::host::x11_windows;
  // Each (re)started host gets a session starter over this computer's capture and input, as the
  // host program has; without one an accepted request ends at once.
  s.host_services = [list = s.list_monitors, pool = s.blocking] {
    tq::core::HostServices h;
    h.list_monitors = list;
    if (auto starter = tq::host::system_session_starter(pool))
      h.start_session = std::move(*starter);
    else
      app_log("Screen capture unavailable: " + starter.error().display());
    return h;
  };
  s.embedded_server_started = &g_embedded_started;
  s.start_embedded_server = [] {
    // Detached, so it may use only what outlives run: the global flag and the host_log function.
    std::thread([] {
      tq::signal::run_embedded_signaling_task(g_embedded_started, host_log);
    }).detach();
  };
  s.put_back_after_crash = [] {
    // However often this is called, the display modes are put back once per process, so modes set
    // later in the run are left alone.
    static std::once_flag once;
    std::call_once(once, [] {
      if (auto modes = tq::platform::x11::display_mode_service()) (*modes)->put_back_after_crash();
    });
  };
  s.display_modes_settled = [] {
    auto modes = tq::platform::x11::display_mode_service();
    // Without a display mode service nothing can be outstanding, so that counts as settled;
    // otherwise no change may be pending and no restore under way.
    return !modes || ((*modes)->pending().empty() && !(*modes)->restore_running());
  };
  s.default_signal_url = env_or("QUORVANE_SIGNAL_URL", QUORVANE_DEFAULT_SIGNAL_URL);
  s.stun_hosts = tq::core::kPublicStunHosts;
  s.reveal = [](const std::filesystem::path& path) { return reveal_path(path, {}); };
  p.app = std::make_shared<AppState>(std::move(s), identity);
  p.executor = io.get_executor();
  updater::UpdaterSettings update;
  update.endpoint = env_or("QUORVANE_UPDATE_ENDPOINT", QUORVANE_UPDATE_ENDPOINT);
  update.pubkey = env_or("QUORVANE_UPDATE_PUBKEY", QUORVANE_UPDATE_PUBKEY);
  update.ca_file = env_or("QUORVANE_UPDATE_CA", "");
  update.program = p.desktop.program;
  update.current_version = std::string(kVersion);
  p.updater = std::make_unique<updater::Updater>(std::move(update), tq::base::Clock::steady());

  p.settings.chromium = env_or("QUORVANE_CHROMIUM", "chromium");
  p.settings.profile = data_folder() / "webview";
  p.settings.headless = env_or("QUORVANE_WEBVIEW_HEADLESS", "") == "1";
  std::istringstream switches(env_or("QUORVANE_WEBVIEW_SWITCHES", ""));
  // Split at white space, so a single switch cannot contain a space.
  for (std::string sw; switches >> sw;) p.settings.extra_switches.push_back(sw);
  if (auto port = env_or("QUORVANE_DEVTOOLS_PORT", ""); !port.empty())
    p.settings.devtools_port = static_cast<uint16_t>(std::stoi(port));
  p.settings.keep_devtools = env_or("QUORVANE_KEEP_DEVTOOLS", "") == "1";
  p.settings.dev_folder = env_or("QUORVANE_UI_FOLDER", "");
  // The two escaped bytes are the UTF-8 form of a middle dot between the id and the PIN.
  p.settings.placeholder = "Device ID " + tq::proto::format_device_id(identity.device_id) +
                           " \xC2\xB7 PIN " + identity.pin;
  // The link of this very start is stored, not emitted: no page runs yet, and it asks for the link
  // once loaded. This must come before the view starts.
  if (auto link = qualifying_link(p.desktop.args))
    p.current_links = std::vector<std::string>{*link};

  // Stays null when headless or when no display can be opened; BrowserWindow then works through
  // the browser alone.
  std::shared_ptr<window::X11Window> x11;
  if (!p.settings.headless) {
    if (auto conn = tq::platform::x11::Connection::open())
      x11 = std::make_shared<window::X11Window>(*conn);
    else
      tq::base::logger("desktop::window")->warn("no X display: {}", conn.error().display());
  }
  auto browser_window =
      std::make_shared<BrowserWindow>([&p](bool start) { return view_for(p, start); }, x11);
  p.desktop.window = browser_window;
  p.desktop.tray = std::make_shared<tray::SniTray>();
  p.desktop.register_link_scheme = [&p] { return register_link_scheme(p.desktop.program); };

  // "--minimized": the window is never shown, so the web view starts on the first show.
  if (!started_minimized(p.desktop.args)) {
    // A failed start is not fatal: the next show tries again through view_for.
    auto view = start_view(p);
    if (!view) {
      app_log("the web view did not start: " + view.error().display());
    } else {
      p.view = std::move(*view);
    }
  }
  // Posted so that the setup runs on the loop itself, once run has begun to serve it.
  loop->post([&p] {
    if (auto ok = setup_app(p.app, p.desktop); !ok) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().display().c_str());
      // Ends at once without destructors, since worker threads are running and destroying a
      // joinable std::thread would call std::terminate.
      std::_Exit(101);
    }
  });
  int code = loop->run();
  // The view and the instance are shut down by hand because _Exit below runs no destructors; this
  // is what closes the browser and removes the socket file.
  if (p.view) p.view->close();
  if (p.instance) p.instance->release();
  g_program = nullptr;
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
