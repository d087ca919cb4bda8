#pragma once
// One program per user: the first start listens on a Unix socket of this user; a second start
// hands it its arguments and working folder and ends. Links of the "quorvane" scheme, and the
// desktop entries that make this program their handler and its autostart.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tq-base/result.hpp"

namespace desktop {

inline constexpr std::string_view kAppIdentifier = "com.quorvane.desktop";
inline constexpr std::string_view kLinkScheme = "quorvane";

// Where the socket and its lock live: $XDG_RUNTIME_DIR, else a 0700 folder of ours in the
// temporary folder (refused when another user owns it).
tq::Result<std::filesystem::path> instance_folder();

struct SecondStart {
  std::vector<std::string> args;  // the program path first
  std::string working_folder;
};

class SingleInstance {
 public:
  // The first instance listens; `on_second` runs on the listener's thread for each later
  // start. A later start gets an error whose text is "handed over" after passing its
  // arguments on (the caller then exits 0).
  static tq::Result<std::unique_ptr<SingleInstance>> acquire(
      const std::filesystem::path& folder, const SecondStart& self,
      std::function<void(SecondStart)> on_second);
  ~SingleInstance();
  // Stops listening and frees the name (before a restart execs the program again).
  void release();

 private:
  SingleInstance() = default;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::thread thread_;
};

inline constexpr std::string_view kHandedOver = "handed over";

// A link as the URL standard writes it back: the scheme lower-cased; nullopt when the text
// does not start with a valid scheme and ":".
std::optional<std::string> parse_link(std::string_view text);
// The link of a command line of exactly two entries whose argument is of our scheme.
std::optional<std::string> qualifying_link(const std::vector<std::string>& args);

// "$XDG_DATA_HOME/applications/com.quorvane.desktop.desktop" (else ~/.local/share/...).
std::filesystem::path desktop_entry_path();
// "$XDG_CONFIG_HOME/autostart/com.quorvane.desktop.desktop" (else ~/.config/...).
std::filesystem::path autostart_entry_path();
// The Exec value: the program path quoted by the desktop entry rules, then the arguments.
std::string desktop_exec(const std::string& program, std::string_view args);
// Writes the handler entry and makes it the default for x-scheme-handler/quorvane.
tq::Result<void> register_link_scheme(const std::string& program);

tq::Result<void> autostart_enable(const std::string& program);
tq::Result<void> autostart_disable();
bool autostart_is_enabled(const std::string& program);

// Runs a program with an argument vector (no shell); its exit status, or an error.
tq::Result<int> run_program(const std::vector<std::string>& argv);

}  // namespace desktop
