// Set-up and tray, single instance and links, desktop entries, local files, and the web view's
// allow-lists and assets.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <future>

#include "desktop/shell/instance.hpp"
#include "desktop/shell/setup.hpp"
#include "desktop/shell/tests/shell_fixture.hpp"
#include "desktop/shell/webview/assets.hpp"
#include "desktop/shell/webview/cdp_pipe.hpp"
#include "desktop/shell/webview/webview.hpp"
#include "tq-base/base64.hpp"

namespace desktop {
namespace {
using namespace desktop::testing;
namespace fs = std::filesystem;

// Keeps the calls in order as short texts, so that a test can compare the whole sequence at once.
// Maximizing and dragging leave no trace, and the state queries answer as an ordinary visible
// window would.
class RecordingWindow final : public MainWindow {
 public:
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void set_focus() override { calls.push_back("focus"); }
  void set_decorations(bool on) override {
    calls.push_back(on ? "decorations on" : "decorations off");
  }
  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override {}
  void start_dragging() override {}
  bool is_maximized() override { return false; }
  bool is_minimized() override { return false; }
  bool is_visible() override { return true; }
  std::vector<std::string> calls;
};

// Keeps the spec that set-up hands over, so the menu and tooltip can be read without a desktop
// tray. Creation succeeds whatever the spec holds.
class SyntheticTray final : public Tray {
 public:
  tq::Result<void> create(TraySpec s) override {
    spec = std::move(s);
    return {};
  }
  TraySpec spec;
};

// Runs posted work at once on the caller's thread, so no loop has to turn before a test looks at
// the effect.
class RecordingLoop final : public EventLoop {
 public:
  void post(std::function<void()> f) override { f(); }
  void quit(int c) override { code = c; }
  // Stays at -1 until quit is called, which tells "not yet" apart from an exit with 0. Atomic, so
  // the test can read it whichever thread calls quit.
  std::atomic<int> code{-1};
};

// The doubles are shared between the fixture and the Desktop, so a test can still read what they
// recorded after set-up has used them. The args begin with the program's own path, as in argv.
struct SetupFixture {
  Shell shell;
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  std::shared_ptr<SyntheticTray> tray = std::make_shared<SyntheticTray>();
  std::shared_ptr<RecordingLoop> loop = std::make_shared<RecordingLoop>();
  Desktop desktop;
  explicit SetupFixture(std::vector<std::string> args) {
    desktop.loop = loop;
    desktop.window = window;
    desktop.tray = tray;
    desktop.args = std::move(args);
    // Registration fails in each test built on this fixture, so nothing is registered on the
    // machine that runs the tests, and set-up has to get past the refusal to succeed.
    desktop.register_link_scheme = [] { return tq::Result<void>(tq::fail("refused")); };
  }
};

TEST(Setup, TrayMenuTooltipAndMinimizedStart) {
  // Just the exact spelling hides the window: another case or an added value is ignored, and the
  // window then only loses its decorations.
  for (const char* arg : {"--minimized", "--Minimized", "--minimized=1"}) {
    // A new fixture for each argument, so the recorded calls start out empty.
    SetupFixture f({"/usr/bin/quorvane", arg});
    ASSERT_TRUE(setup_app(f.shell.app, f.desktop));
    bool hidden = std::string(arg) == "--minimized";
    std::vector<std::string> expected{"decorations off"};
    if (hidden) expected.push_back("hide");
    EXPECT_EQ(f.window->calls, expected) << arg;
    const auto& s = f.tray->spec;
    // The escapes are the two UTF-8 bytes of a middle dot. The space after each one also ends it,
    // since a hex digit there would be read as part of the escape. The nine-digit ID is shown in
    // groups of three.
    EXPECT_EQ(s.tooltip, "Quorvane \xC2\xB7 Device 123 456 789 \xC2\xB7 ready for connections");
    // An assertion that stops the test, because the lines below index into the menu and would read
    // past a shorter one.
    ASSERT_EQ(s.menu.size(), 4u);
    EXPECT_EQ(s.menu[0].text, "Device 123 456 789");
    EXPECT_FALSE(s.menu[0].enabled);
    EXPECT_EQ(s.menu[2].text, "Show Quorvane");
    EXPECT_EQ(s.menu[3].text, "Quit Quorvane");
    EXPECT_FALSE(s.menu_on_left_click);
  }
}

TEST(Setup, ARefusedLinkSchemeIsLoggedAndSetUpGoesOn) {
  SetupFixture f({"/usr/bin/quorvane"});
  ASSERT_TRUE(setup_app(f.shell.app, f.desktop));
  std::ifstream in(f.shell.home.path() / "host.log");
  std::stringstream text;
  text << in.rdbuf();
  // The log line ends with the error text that the fixture's registration gives back, so the cause
  // reaches the log although set-up reports success.
  EXPECT_NE(text.str().find("[HOST] [APP] could not register the quorvane:// link scheme: refused"),
            std::string::npos);
}

TEST(Tray, OnlyAPrimaryClickReleasedShowsTheWindow) {
  SetupFixture f({"/usr/bin/quorvane"});
  // The third value of an event tells a release (true) from a press (false). Acting on both would
  // show the window twice for one click. The middle button counts like the left one, while a
  // double click or the pointer entering does nothing.
  struct Case {
    TrayIconEvent event;
    bool shows;
  } cases[] = {
      {{TrayEventKind::kClick, TrayButton::kLeft, true}, true},
      {{TrayEventKind::kClick, TrayButton::kMiddle, true}, true},
      {{TrayEventKind::kClick, TrayButton::kLeft, false}, false},
      {{TrayEventKind::kClick, TrayButton::kRight, true}, false},
      {{TrayEventKind::kDoubleClick, TrayButton::kLeft, true}, false},
      {{TrayEventKind::kEnter, TrayButton::kLeft, true}, false},
  };
  for (const auto& c : cases) {
    // The cases share one window, so what the last case recorded has to go first.
    f.window->calls.clear();
    on_tray_icon_event(f.desktop, c.event);
    std::vector<std::string> expected;
    if (c.shows) expected = {"show", "focus"};
    // Comparing the whole list also fixes the order, show before focus, and catches calls beyond
    // these two.
    EXPECT_EQ(f.window->calls, expected);
  }
}

TEST(Tray, QuitEndsSessionsAndExitsZero) {
  SetupFixture f({"/usr/bin/quorvane"});
  std::atomic<bool> mode_back{false};
  // Set before the host goes online. It holds the exit back until the test flips the flag, as a
  // display that has not yet returned to its own mode would.
  f.shell.app->services.display_modes_settled = [&mode_back] { return mode_back.load(); };
  f.shell.start_online();
  auto q = std::make_shared<tq::core::CommandQueue>();
  {
    std::lock_guard lock(f.shell.host().sessions_mutex);
    // The entry is put in by hand, with a command queue the test also holds, so the test can read
    // what the host tells this session. The map may be touched only under sessions_mutex.
    f.shell.host().sessions["viewer-1"] = std::make_shared<tq::core::SessionEntry>(
        tq::core::CommandSender(q),
        tq::core::QueueSender(std::make_shared<tq::core::MessageQueue>()),
        session_info("viewer-1", "pin", "desktop"));
  }
  // Taken before quitting, because the quit empties app->host() and the test still has to reach
  // the session map afterwards.
  auto host = f.shell.app->host()->shared();
  on_tray_menu_event(f.shell.app, f.desktop, "quit");
  EXPECT_FALSE(f.shell.app->host());
  // The End command is already in the queue when the menu handler returns, so one try is enough
  // and no wait is needed.
  auto end = q->try_pop();
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<tq::core::command::End>(*end).reason, "Host stopped sharing");
  EXPECT_EQ(f.loop->code.load(), -1);  // waits for the session to go
  {
    // Stands in for the session removing itself after it has handled End.
    std::lock_guard lock(host->sessions_mutex);
    host->sessions.clear();
  }
  // The sessions are gone but mode_back is still false, so 100 ms on the test clock must not bring
  // the exit.
  f.shell.loop.clock.advance(100ms);
  EXPECT_EQ(f.loop->code.load(), -1);  // and for the display mode it adapted
  mode_back = true;
  // Moves the clock a little on each try instead of once, so the result does not depend on a
  // single advance coming after the wait has been set up.
  EXPECT_TRUE(eventually([&] {
    f.shell.loop.clock.advance(20ms);
    return f.loop->code.load() == 0;
  }));

  // This app never went online, so there is no session to end and no display mode to wait for: the
  // exit code is there as soon as the handler returns.
  SetupFixture idle({"/usr/bin/quorvane"});
  on_tray_menu_event(idle.shell.app, idle.desktop, "quit");
  EXPECT_EQ(idle.loop->code.load(), 0);
}

TEST(Links, SchemeLowerCasedAndOnlyASingleArgumentOfOurs) {
  // Lower-casing stops at the scheme, since the rest of a link may depend on case: "AbC" comes
  // through unchanged.
  EXPECT_EQ(parse_link("QUORVANE://help/AbC"), "quorvane://help/AbC");
  // White space at the ends is dropped, while a space inside is kept as %20.
  EXPECT_EQ(parse_link(" quorvane://help/a b\n"), "quorvane://help/a%20b");
  // A scheme has to start with a letter, so the leading digit rules this out although a colon
  // follows.
  EXPECT_EQ(parse_link("1abc:x"), std::nullopt);
  EXPECT_EQ(parse_link("no scheme"), std::nullopt);
  // The first argument is the program itself and is skipped. The link comes back in its normalized
  // form, not as typed.
  EXPECT_EQ(qualifying_link({"/q", "Quorvane://help/t"}), "quorvane://help/t");
  EXPECT_EQ(qualifying_link({"/q", "https://example.com"}), std::nullopt);
  EXPECT_EQ(qualifying_link({"/q", "--minimized"}), std::nullopt);
  // A good link does not count once another argument follows it.
  EXPECT_EQ(qualifying_link({"/q", "quorvane://help/t", "x"}), std::nullopt);
}

TEST(Instance, ASecondStartHandsOverItsArgumentsAndWorkingFolder) {
  TempHome home;
  fs::path folder = home.root() / "run";
  fs::create_directories(folder);
  // Carries the hand-over from the first instance's callback to the test. A promise takes one
  // value only, so this callback may run just once.
  std::promise<SecondStart> got;
  auto first = SingleInstance::acquire(folder, {{"/q"}, "/"},
                                       [&](SecondStart s) { got.set_value(std::move(s)); });
  ASSERT_TRUE(first) << first.error().display();
  // Failing is the expected outcome here: the arguments go to the holder of the folder, and the
  // error text kHandedOver tells the second start that this has happened.
  auto second =
      SingleInstance::acquire(folder, {{"/q", "quorvane://help/x"}, "/work"}, [](SecondStart) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), kHandedOver);
  // Blocks until the first instance's callback has delivered the arguments, on whichever thread
  // that runs.
  auto s = got.get_future().get();
  EXPECT_EQ(s.args, (std::vector<std::string>{"/q", "quorvane://help/x"}));
  EXPECT_EQ(s.working_folder, "/work");
  (*first)->release();
  // The first instance object still exists here, so it is release() and not its destruction that
  // frees the folder.
  auto again = SingleInstance::acquire(folder, {{"/q"}, "/"}, [](SecondStart) {});
  EXPECT_TRUE(again);  // the name is free once released
}

TEST(Entries, ExecQuotingAndAutostart) {
  // The space forces quotes around the program. The field code stays outside them, because the
  // desktop entry standard does not allow field codes inside a quoted argument.
  EXPECT_EQ(desktop_exec("/opt/My App/quorvane", "%u"), "\"/opt/My App/quorvane\" %u");
  EXPECT_EQ(desktop_exec("/usr/bin/quorvane", "%u"), "/usr/bin/quorvane %u");
  // A percent sign starts a field code in an Exec line, so a literal one is doubled. It does not
  // call for quotes by itself.
  EXPECT_EQ(desktop_exec("/opt/100%/quorvane", ""), "/opt/100%%/quorvane");
  // Two layers of escaping add up. Quoting puts a backslash before $, the double quote and the
  // backslash, then the rules for string values double every backslash. So $ becomes \\$, a quote
  // becomes \\", a single backslash becomes four, and % becomes %%.
  EXPECT_EQ(desktop_exec("/a$b\"c\\d%e", "--minimized"),
            "\"/a\\\\$b\\\\\"c\\\\\\\\d%%e\" --minimized");
  // Points HOME at an empty folder. With XDG_CONFIG_HOME gone as well, the autostart entry falls
  // under that folder and not among the real user's settings.
  TempHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_FALSE(autostart_is_enabled("/usr/bin/quorvane"));
  ASSERT_TRUE(autostart_enable("/usr/bin/quorvane"));
  EXPECT_TRUE(autostart_is_enabled("/usr/bin/quorvane"));
  // Enabled means that the entry starts this very program. An entry for another path does not
  // count.
  EXPECT_FALSE(autostart_is_enabled("/other/quorvane"));
  // The desktop entry standard treats an entry with Hidden=true as deleted. The line is appended
  // so that the Exec line still matches and only the new key can change the answer. The temporary
  // stream closes at the end of the statement, so the text is on disk before the next check.
  std::ofstream(autostart_entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(autostart_is_enabled("/usr/bin/quorvane"));
  ASSERT_TRUE(autostart_disable());
  EXPECT_FALSE(fs::exists(autostart_entry_path()));
}

TEST(LocalFiles, ChunksPathsAndTheWritePolicy) {
  Shell shell;
  fs::path dir = shell.home.root() / "files";
  fs::create_directories(dir);
  // Both lambdas below capture this string by reference, so assigning a new path later points
  // their next calls at that file.
  std::string file = (dir / "a.bin").string();
  // The path goes into the JSON unescaped, so it may hold no quotes or backslashes. Without
  // append, the file is started afresh.
  auto write = [&](const std::string& data, bool append) {
    return shell.call("write_local_file_chunk",
                      R"({"path":")" + file + R"(","dataBase64":")" +
                          tq::base::base64_encode(std::string_view(data)) + R"(","append":)" +
                          (append ? "true" : "false") + "}");
  };
  // The answer is the size of the file after the write, not of the chunk: 6 bytes, then 6 + 5 =
  // 11.
  EXPECT_EQ(error_of(write("hello ", false)), "(ok) 6");
  EXPECT_EQ(error_of(write("world", true)), "(ok) 11");
  auto read = [&](uint64_t offset, uint32_t length) {
    return shell.call("read_local_file_chunk", R"({"path":")" + file + R"(","offset":)" +
                                                   std::to_string(offset) + R"(,"length":)" +
                                                   std::to_string(length) + "}");
  };
  // Asking for 100 bytes at offset 6 of an 11-byte file gives the 5 that are left. A short read is
  // not an error.
  EXPECT_EQ(error_of(read(6, 100)),
            "(ok) \"" + tq::base::base64_encode(std::string_view("world")) + "\"");
  EXPECT_EQ(error_of(read(0, 0)), "(ok) \"\"");
  // An offset past the end gives an empty chunk, so a caller can read on until nothing comes back.
  EXPECT_EQ(error_of(read(50, 10)), "(ok) \"\"");
  // One byte over 4 MiB (4 * 1024 * 1024 = 4194304) is refused outright, not cut down to the
  // limit.
  EXPECT_EQ(error_of(read(0, 4 * 1024 * 1024 + 1)), "A chunk may hold at most 4194304 bytes");
  // An empty chunk without append still truncates: the 11 bytes are gone, as the size query after
  // it confirms.
  EXPECT_EQ(error_of(write("", false)), "(ok) 0");
  EXPECT_EQ(error_of(shell.call("get_local_file_size", R"({"path":")" + file + "\"}")), "(ok) 0");
  // The ".." path is refused although it would resolve to a place inside the shared folder: the
  // spelling decides, not the target.
  struct Case {
    const char* command;
    std::string path;
    const char* error;
  } cases[] = {
      {"create_local_directory", "Documents", "Only absolute paths are accepted"},
      {"create_local_directory", (dir / "x/../y").string(), "Paths may not contain '..'"},
      {"create_local_directory", (dir / ".config").string(),
       "Hidden files and folders are not shared"},
      {"delete_local_entry", (dir / "nothing").string(), "No such file or directory"},
      {"open_local_path", (dir / "nothing").string(), "path doesn't exist"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(shell.call(c.command, R"({"path":")" + c.path + "\"}")), c.error)
        << c.command << " " << c.path;
  // The link's target is an ordinary file in a shared folder, so the refusal can only come from
  // the path being a link.
  fs::create_symlink(dir / "a.bin", dir / "link");
  file = (dir / "link").string();
  EXPECT_EQ(error_of(write("x", false)), "Links cannot be written through");
  // A write does not create missing parent folders.
  file = (dir / "missing/f").string();
  EXPECT_EQ(error_of(write("x", false)), "The folder does not exist");
  EXPECT_EQ(error_of(shell.call("create_local_directory",
                                R"({"path":")" + (dir / "sub").string() + "\"}")),
            "(ok) null");
  // Makes the folder non-empty. Deleting is not recursive, so both the folder and its file have to
  // survive.
  std::ofstream(dir / "sub" / "f") << "x";
  EXPECT_EQ(
      error_of(shell.call("delete_local_entry", R"({"path":")" + (dir / "sub").string() + "\"}")),
      "Directory not empty");
  EXPECT_TRUE(fs::exists(dir / "sub" / "f"));

  // What creates, replaces or removes stays inside the shared folders.
  fs::path outside = fs::path(::testing::TempDir()) / "quorvane-outside";
  // The folder really exists, so a refusal comes from the policy and not from a missing path.
  fs::create_directories(outside);
  fs::create_directories(shell.home.path() / "logs");
  // The logs folder lies under the hidden .quorvane, yet the answer is the read-only text, so the
  // check for logs has to come before the one for hidden names. A link cannot be deleted either,
  // even when its target is shared.
  struct WriteCase {
    const char* command;
    std::string path;
    const char* error;
  } writes[] = {
      {"create_local_directory", (outside / "d").string(),
       "Only the home folder and external drives are shared"},
      {"delete_local_entry", outside.string(),
       "Only the home folder and external drives are shared"},
      {"create_local_directory", (shell.home.root() / ".config").string(),
       "Hidden files and folders are not shared"},
      {"delete_local_entry", (shell.home.path() / "logs").string(),
       "The Quorvane logs folder is read-only"},
      {"delete_local_entry", (dir / "link").string(), "Links cannot be written through"},
  };
  for (const auto& c : writes)
    EXPECT_EQ(error_of(shell.call(c.command, R"({"path":")" + c.path + "\"}")), c.error)
        << c.command << " " << c.path;
  file = (shell.home.root() / ".profile").string();
  EXPECT_EQ(error_of(write("x", false)), "Hidden files and folders are not shared");
  // The error text alone would not show whether the file had been created before the refusal.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(outside));
  fs::remove_all(outside);
}

TEST(LocalFiles, ListingsGoThroughTheSharedPathPolicy) {
  Shell shell;
  // Resolved first, because the answers are compared with it letter by letter and the temporary
  // folder may itself be reached through a link.
  fs::path home = fs::canonical(shell.home.root());
  for (const char* d : {"Desktop", "Downloads", "Music", ".cache"})
    fs::create_directories(home / d);
  std::ofstream(home / "a.txt") << "abc";

  auto roots = shell.call("get_local_roots");
  ASSERT_TRUE(roots);
  auto at = [&](const std::string& name) { return roots->find(R"("name":")" + name + "\""); };
  // Position 2 is right behind the opening "[{", so Home is the first name in the array.
  EXPECT_EQ(at("Home"), 2u) << *roots;  // the first entry
  EXPECT_LT(at("Home"), at("Desktop"));
  EXPECT_LT(at("Desktop"), at("Downloads"));
  // This folder was not created above, and a standard folder that does not exist is left out of
  // the roots.
  EXPECT_EQ(at("Documents"), std::string::npos);

  // A null path stands for the home folder.
  auto listed = shell.call("list_local_directory", R"({"path":null})");
  ASSERT_TRUE(listed) << listed.error().display();
  std::string expect_head = R"({"path":")" + home.string() + R"(","parent":")" +
                            home.parent_path().string() + R"(","entries":[)";
  // rfind with a start of 0 tests for a prefix. It fixes the order of the fields as well as their
  // values.
  EXPECT_EQ(listed->rfind(expect_head, 0), 0u) << *listed;
  // Folders first, hidden entries left out.
  auto pos = [&](const std::string& name) { return listed->find(R"("name":")" + name + "\""); };
  EXPECT_LT(pos("Desktop"), pos("Downloads"));
  EXPECT_LT(pos("Music"), pos("a.txt"));
  EXPECT_EQ(pos(".cache"), std::string::npos);
  EXPECT_EQ(pos(".quorvane"), std::string::npos);

  auto entries = shell.call("read_local_directory", R"({"path":")" + home.string() + "\"}");
  ASSERT_TRUE(entries);
  // The other command answers with the bare array. The expected head ends in "[", so starting one
  // character before its end keeps that bracket, and a length of the total minus the head leaves
  // off the closing brace. With a head of 5 and a total of 10, characters 4 to 8 remain.
  EXPECT_EQ(*entries, listed->substr(expect_head.size() - 1, listed->size() - expect_head.size()));

  // This has to run before the logs folder is made below, as the first case expects that there are
  // no logs yet.
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {"quorvane-logs:", "There are no Quorvane logs on this computer yet"},
      {"/etc", "Only the home folder and external drives are shared"},
      {(home / ".cache").string(), "Hidden files and folders are not shared"},
      {"Music", "Only absolute paths are accepted"},
      {(home / "Music/../Desktop").string(), "Paths may not contain '..'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(shell.call("list_local_directory", R"({"path":")" + c.path + "\"}")),
              c.error)
        << c.path;

  fs::create_directories(shell.home.path() / "logs");
  std::ofstream(shell.home.path() / "logs" / "quorvane.log") << "x";
  // The special name opens the logs for reading although they lie in a hidden folder that a plain
  // path could not reach.
  auto logs = shell.call("read_local_directory", R"({"path":"quorvane-logs:"})");
  ASSERT_TRUE(logs) << logs.error().display();
  EXPECT_NE(logs->find(R"("name":"quorvane.log")"), std::string::npos) << *logs;
}

TEST(WebView, AllowListsAndPolicy) {
  for (const char* ok : {"plugin:window|show", "plugin:event|emit", "plugin:deep-link|get_current",
                         "plugin:opener|open_url", "plugin:process|restart", "plugin:updater|check",
                         "plugin:autostart|is_enabled"})
    EXPECT_TRUE(webview::plugin_allowed(ok)) << ok;
  // Names are matched exactly: the last one differs from an allowed name only by its trailing
  // space.
  for (const char* no : {"plugin:window|set_title", "plugin:opener|reveal_item_in_dir",
                         "plugin:shell|execute", "plugin:window|show "})
    EXPECT_FALSE(webview::plugin_allowed(no)) << no;
  EXPECT_TRUE(webview::opener_allowed("https://example.com"));
  EXPECT_TRUE(webview::opener_allowed("mailto:a@b"));
  EXPECT_FALSE(webview::opener_allowed("file:///etc/passwd"));
  EXPECT_FALSE(webview::opener_allowed("javascript:alert(1)"));
  // The hash is given with its quotes and takes its place right after 'self' in script-src.
  std::string csp = webview::content_security_policy("'sha256-abc'");
  EXPECT_NE(csp.find("script-src 'self' 'sha256-abc'"), std::string::npos);
  EXPECT_EQ(csp.find("ipc:"), std::string::npos);
  EXPECT_EQ(csp.find("asset:"), std::string::npos);
}

TEST(WebView, PlaceholderOrDevelopmentFolder) {
  TempHome home;
  // The placeholder page exists only in a build without an embedded interface, so other builds
  // skip this part. The text is put into HTML and must be escaped, or <b> would become a tag.
  if (webview::embedded_assets().empty()) {
    auto page = webview::find_asset("/", "", "Device ID 1 <b>");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("Device ID 1 &lt;b&gt;"), std::string::npos);
  }
  fs::create_directories(home.root() / "ui");
  // The type has no quotes while the source has them, and page_script has to find the script in
  // that form.
  std::ofstream(home.root() / "ui" / "index.html") << "<script type=module src=\"/m.js\"></script>";
  std::ofstream(home.root() / "ui" / "m.js") << "1";
  auto page = webview::find_asset("/index.html", (home.root() / "ui").string(), "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  EXPECT_FALSE(webview::find_asset("/../secret", (home.root() / "ui").string(), ""));
  // SHA-256 of "1", and "1" as served.
  auto script = webview::page_script(page->body, (home.root() / "ui").string());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->path, "/m.js");
  EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
  // The hash comes in the form a policy expects, single quotes included, so it can go straight to
  // content_security_policy.
  EXPECT_EQ(script->hash, "'sha256-a4ayc/80/OGda4BO/1o/V0etpOqiLx1JwB5S3beHW0s='");
  EXPECT_EQ(script->body_base64, "MQ==");
  // The build's relative source names the same file.
  std::ofstream(home.root() / "ui" / "index.html")
      << "<script type=module src=\"./m.js\"></script>";
  // Loaded again, because the index file has just been rewritten and the page from before still
  // holds the old source.
  page = webview::find_asset("/index.html", (home.root() / "ui").string(), "");
  ASSERT_TRUE(page);
  script = webview::page_script(page->body, (home.root() / "ui").string());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->path, "/m.js");
  EXPECT_EQ(script->body_base64, "MQ==");
  EXPECT_FALSE(webview::page_script("<p>no script</p>", (home.root() / "ui").string()));
}

// A message many times the pipe's capacity, given in pieces, reaches the other end whole: a
// stand-in browser answers each command with its params' SHA-256.
TEST(WebView, APipeMessageLargerThanThePipeArrivesWhole) {
  // Commands come in on descriptor 3 and answers leave on 4, each ended by a zero byte. One read
  // gives at most 65536 bytes, often just part of a message, so the script collects them until it
  // sees the zero. The compact separators rebuild the params exactly as sent; with Python's
  // default spaces the hash would differ.
  const char* echo = R"(
import hashlib, json, os
buffer = b""
while True:
    chunk = os.read(3, 1 << 16)
    if not chunk:
        break
    buffer += chunk
    while b"\0" in buffer:
        message, buffer = buffer.split(b"\0", 1)
        m = json.loads(message)
        body = json.dumps(m["params"], separators=(",", ":")).encode()
        answer = {"id": m["id"], "result": {"sha256": hashlib.sha256(body).hexdigest()}}
        os.write(4, json.dumps(answer).encode() + b"\0")
)";
  auto pipe = webview::CdpPipe::start({"/usr/bin/python3", "-c", echo}, {}, {}, {});
  ASSERT_TRUE(pipe) << pipe.error().display();
  // 3 << 20 is 3145728 bytes, so the sender has to wait many times while the reader empties the
  // pipe.
  std::string body(3 << 20, 'A');
  // Letters at uneven places make a lost, repeated or swapped stretch change the hash. Position 0
  // gets 'a' and position 7919 gets 'p', as 7919 % 26 is 15.
  for (size_t i = 0; i < body.size(); i += 7919) body[i] = static_cast<char>('a' + i % 26);
  // Has to equal the four pieces sent below, joined without a gap, since the hash is taken over
  // this text.
  const std::string params = R"({"requestId":"7","body":")" + body + R"("})";
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(params.data()), params.size(), digest);
  std::string hex;
  // Two digits for each byte, with a leading zero, to match Python's hexdigest.
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  std::promise<tq::Result<webview::JsonValue>> answered;
  (*pipe)->send_pieces("Fetch.fulfillRequest",
                       {R"({"requestId":"7")", R"(,"body":")", body, R"("})"}, "session-1",
                       [&](tq::Result<webview::JsonValue> r) { answered.set_value(std::move(r)); });
  auto reply = answered.get_future();
  // A limited wait, so that a stalled pipe fails the test instead of hanging it.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto result = reply.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(webview::text_of(webview::member(*result, "sha256")), hex);
  (*pipe)->close();
}

}  // namespace
}  // namespace desktop
