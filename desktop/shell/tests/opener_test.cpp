// Reveal and the opener against a real session bus of the test's own (dbus-daemon) with a
// stand-in file manager that records its calls, and stand-in openers that record their
// arguments.
#include "desktop/shell/opener/opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/shell/tests/temp_home.hpp"

extern char** environ;

namespace desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child with its standard input and output on pipes; ended when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  // One line of its output, or empty when none came within `ms` (the step is named by the
  // caller's assertion).
  std::string line(std::chrono::milliseconds ms = 20s) {
    auto end = std::chrono::steady_clock::now() + ms;
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return text;
      text += c;
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file once it holds `lines` lines: a stand-in that runs on writes after the call returns.
std::string read_lines(const fs::path& p, size_t lines) {
  auto end = std::chrono::steady_clock::now() + 20s;
  std::string text = read_all(p);
  while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    text = read_all(p);
  }
  return text;
}

std::string stand_in(const char* name) {
  const char* src = std::getenv("TQ_SOURCE_DIR");
  return std::string(src ? src : ".") + "/desktop/shell/tests/stand_ins/" + name;
}

class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<Child>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile",
        "--address=unix:path=" + (home_.root() / "bus").string(), "--print-address=1"});
    address_ = bus_->line();
    ASSERT_FALSE(address_.empty()) << "the test's dbus-daemon printed no address";
    settings_.bus_address = address_;
    settings_.opener = opener(0);
  }
  // Starts the stand-in file manager and waits until it owns its name.
  void start_file_manager(bool silent = false) {
    std::vector<std::string> argv = {"/usr/bin/python3", stand_in("file_manager.py"), address_,
                                     record().string()};
    if (silent) argv.push_back("silent");
    file_manager_ = std::make_unique<Child>(argv);
    ASSERT_EQ(file_manager_->line(), "ready") << "the stand-in file manager did not start";
  }
  // A stand-in opener that records its arguments and ends with `code`, or stays running.
  std::string opener(int code, bool stays = false) {
    fs::path p = home_.root() / ("opener-" + std::to_string(code) + (stays ? "-stays" : ""));
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened().string() << "'\n"
                     << (stays ? "echo $$ > '" + (home_.root() / "opener.pid").string() +
                                     "'\nexec sleep 60\n"
                               : "exit " + std::to_string(code) + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  fs::path record() const { return home_.root() / "shown.jsonl"; }
  fs::path opened() const { return home_.root() / "opened"; }
  fs::path entry(const std::string& name) {
    fs::path p = home_.root() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }

  TempHome home_;
  std::unique_ptr<Child> bus_, file_manager_;
  std::string address_;
  OpenerSettings settings_;
};

TEST_F(Reveal, ShowItemsGetsTheEntryAsOneEscapedUriAndTheOpenerIsNotRun) {
  start_file_manager();
  // A comma once split the array; '#', '%', '?' and spaces must not change the path.
  fs::path file = entry("a dir, with comma/#1 100%? \xC3\xA9t\xC3\xA9.txt");
  ASSERT_TRUE(reveal_path(file, settings_));
  std::string shown = read_all(record());
  EXPECT_NE(shown.find("\"method\": \"ShowItems\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"paths\": [\"" + home_.root().string() +
                       "/a dir, with comma/#1 100%? \\u00e9t\\u00e9.txt\"]"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("%23"), std::string::npos) << "'#' travels escaped: " << shown;
  EXPECT_NE(shown.find("\"startup\": \"\""), std::string::npos) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
  EXPECT_FALSE(fs::exists(opened())) << read_all(opened());
}

TEST_F(Reveal, WithoutAFileManagerTheHoldingFolderIsOpened) {
  // No name owner on the bus, then no bus at all: both fall back to the opener.
  fs::path file = entry("docs/report.txt");
  ASSERT_TRUE(reveal_path(file, settings_));
  settings_.bus_address = "unix:path=" + (home_.root() / "no-bus").string();
  ASSERT_TRUE(reveal_path(home_.root() / "docs", settings_));
  settings_.bus_address = "";
  ASSERT_TRUE(reveal_path(home_.root() / "docs/", settings_));
  std::string folder = home_.root().string();
  EXPECT_EQ(read_all(opened()), folder + "/docs\n" + folder + "\n" + folder + "\n");
}

TEST_F(Reveal, AFileManagerThatNeverAnswersIsLeftAtTheDeadline) {
  start_file_manager(/*silent=*/true);
  settings_.bus_timeout = 300ms;
  fs::path file = entry("slow/file.txt");
  ASSERT_TRUE(reveal_path(file, settings_));
  EXPECT_NE(read_all(record()).find("ShowItems"), std::string::npos) << "it was asked";
  EXPECT_EQ(read_lines(opened(), 1), (home_.root() / "slow").string() + "\n");
}

TEST_F(Reveal, AFailedFallbackIsAnError) {
  settings_.opener = opener(3);
  auto shown = reveal_path(entry("f.txt"), settings_);
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().display().find("could not show " + (home_.root() / "f.txt").string()),
            std::string::npos)
      << shown.error().display();
  settings_.opener = (home_.root() / "no-such-opener").string();
  EXPECT_FALSE(reveal_path(entry("f.txt"), settings_));
}

TEST_F(Reveal, AnOpenerThatStaysInTheForegroundCountsAsOpened) {
  settings_.opener = opener(0, /*stays=*/true);
  settings_.opener_wait = 200ms;
  EXPECT_TRUE(open_with_system("https://example.invalid/a b", settings_));
  EXPECT_EQ(read_lines(opened(), 1), "https://example.invalid/a b\n");
  pid_t pid = 0;
  std::istringstream(read_lines(home_.root() / "opener.pid", 1)) >> pid;
  if (pid > 0) ::kill(pid, SIGTERM);
  // Ends as soon as the opener does, whatever the wait: a failure is seen as one.
  settings_.opener = opener(4);
  settings_.opener_wait = 60s;
  EXPECT_FALSE(open_with_system("mailto:a@b", settings_));
}

}  // namespace
}  // namespace desktop
