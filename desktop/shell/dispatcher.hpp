#pragma once
// The command dispatcher: matches the 39 names byte for byte, reads nothing itself, and runs
// each command where it belongs. Exactly one answer goes back per recognised call.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/commands.hpp"

namespace desktop {

struct Invocation {
  std::string name;
  std::string args;  // the JSON object of arguments
  std::function<void(Answer)> reply;
};

// False when the name is not a command (the bridge answers "Command <name> not found").
// Call on the event-loop thread.
bool invoke_handler(const std::shared_ptr<AppState>& app, Invocation invocation);

// The names, in catalogue order.
std::vector<std::string_view> command_names();

}  // namespace desktop
