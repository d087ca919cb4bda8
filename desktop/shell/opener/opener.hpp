#pragma once
// How the shell asks the desktop to open a link or show a file: the system's opener with an
// argument vector, and the file manager's ShowItems on the session bus.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tq-base/result.hpp"

namespace desktop {

struct OpenerSettings {
  // The bus to ask the file manager on; nullopt: the session bus of this environment
  // ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), empty: no bus.
  std::optional<std::string> bus_address;
  // Connecting and ShowItems' answer together.
  std::chrono::milliseconds bus_timeout{5000};
  std::string opener = "xdg-open";
  // How long an opener's exit status is waited for. Some openers run the handler in the
  // foreground and end only with it: one still running then counts as opened.
  std::chrono::milliseconds opener_wait{3000};
};

// Starts `argv` (no shell, the program looked up on PATH): the child's pid, or an error when
// it cannot start. The caller reaps it.
tq::Result<pid_t> spawn_program(const std::vector<std::string>& argv);

// Starts `argv` (no shell) and waits up to `wait` for it to end: its exit status, or nullopt
// when it still runs (it is reaped whenever it ends); an error when it cannot start.
tq::Result<std::optional<int>> launch(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds wait);

// Opens `target` (a URL or a folder) with the opener; an error when the opener cannot start
// or ends with a failure status.
tq::Result<void> open_with_system(const std::string& target, const OpenerSettings& settings);

// Asks the file manager on the bus to show `path` selected (a file: URI of its own); an
// error without a bus, without a file manager there, on its error or past the timeout.
tq::Result<void> show_items(const std::filesystem::path& path, const OpenerSettings& settings);

// Shows an absolute `path` in the file manager, else opens the folder that holds it.
tq::Result<void> reveal_path(const std::filesystem::path& path, const OpenerSettings& settings);

}  // namespace desktop
