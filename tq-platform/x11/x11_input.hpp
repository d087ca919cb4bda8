#pragma once
// The XTest input sink: pointer, buttons, wheel and keys through XTest fake input; characters
// through spare keycodes remapped for the moment (put back when input goes idle and when the
// sink goes away); the screen lock through a fixed locker command run without a shell.

#include <memory>
#include <string>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-platform/input/input_injector.hpp"
#include "tq-platform/sys/input_sink.hpp"

namespace tq::platform::x11 {

struct X11InputOptions {
  const char* display = nullptr;  // null: DISPLAY
  // Locker commands tried in order; the first whose program exists runs. Never through a shell.
  std::vector<std::vector<std::string>> lock_commands = {
      {"/usr/bin/loginctl", "lock-session"},
      {"/usr/bin/xdg-screensaver", "lock"},
  };
};

// Fails when the X server cannot be reached or lacks XTest.
Result<std::unique_ptr<sys::InputSink>> open_x11_input_sink(X11InputOptions options = {});

// The session's input thread over the X server in DISPLAY. Fails (and logs "Input injection
// unavailable: ...") when the server cannot be reached or the thread cannot start.
Result<InputInjector> start_input_injector(X11InputOptions options = {});

// Runs the first existing command of `commands` (argv[0] an absolute path) without a shell;
// a failure text when none exists or it failed.
Result<void> run_fixed_command(const std::vector<std::vector<std::string>>& commands);

}  // namespace tq::platform::x11
