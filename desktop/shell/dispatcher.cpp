/*
 * Finds a command by name in one table and runs it in one of two ways, chosen by the function's
 * signature. Plain functions run to their end on the calling thread and reply before
 * invoke_handler returns. Coroutines are spawned on the services' executor, hold a share of the
 * state, and reply when they finish. An unknown name returns false with reply untouched, which
 * leaves the answer to the caller.
 */
#include "desktop/shell/dispatcher.hpp"

#include <variant>

#include "tq-base/async.hpp"

namespace desktop {
namespace {

using Inline = Answer (*)(AppState&, const Args&);
using Spawned = Task<Answer> (*)(std::shared_ptr<AppState>, Args);

struct Command {
  std::string_view name;
  // The alternative held here decides where the command runs, so changing a signature in
  // commands.hpp also moves that command between the calling thread and the executor.
  std::variant<Inline, Spawned> run;
};

const Command kCommands[] = {
    {"help_arm", help_arm},
    {"rotate_pin", rotate_pin},
    {"help_disarm", help_disarm},
    {"get_windows", get_windows},
    {"tunnel_list", tunnel_list},
    {"get_displays", get_displays},
    {"log_ui_event", log_ui_event},
    {"list_sessions", list_sessions},
    {"local_network", local_network},
    {"tunnel_connect", tunnel_connect},
    {"get_host_status", get_host_status},
    {"get_permissions", get_permissions},
    {"get_local_roots", get_local_roots},
    {"open_local_path", open_local_path},
    {"open_log_folder", open_log_folder},
    {"respond_incoming", respond_incoming},
    {"send_call_signal", send_call_signal},
    {"log_update_event", log_update_event},
    {"stop_host_session", stop_host_session},
    {"tunnel_disconnect", tunnel_disconnect},
    {"start_host_session", start_host_session},
    {"request_permission", request_permission},
    {"end_viewer_session", end_viewer_session},
    {"delete_local_entry", delete_local_entry},
    {"set_account_access", set_account_access},
    {"request_ice_servers", request_ice_servers},
    {"get_local_file_size", get_local_file_size},
    {"get_device_identity", get_device_identity},
    {"read_local_directory", read_local_directory},
    {"list_local_directory", list_local_directory},
    {"get_signaling_status", get_signaling_status},
    {"read_local_file_chunk", read_local_file_chunk},
    {"resume_account_access", resume_account_access},
    {"write_local_file_chunk", write_local_file_chunk},
    {"create_local_directory", create_local_directory},
    {"get_available_displays", get_displays},
    {"set_unattended_password", set_unattended_password},
    {"set_session_permissions", set_session_permissions},
    {"viewer_pressed_recently", viewer_pressed_recently},
};
// Counts names, not functions: get_available_displays and get_displays share one function.
static_assert(std::size(kCommands) == 39);

// Takes its arguments by value because the coroutine outlives the invoke_handler call that spawned
// it; references to that call's locals would dangle.
Task<void> run_spawned(Spawned command, std::shared_ptr<AppState> app, Args args,
                       std::function<void(Answer)> reply) {
  Answer answer = co_await command(std::move(app), std::move(args));
  reply(std::move(answer));
}

}  // namespace

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& c : kCommands) out.push_back(c.name);
  return out;
}

bool invoke_handler(const std::shared_ptr<AppState>& app, Invocation inv) {
  for (const auto& c : kCommands) {
    if (c.name != inv.name) continue;
    // inv.name is moved from here on, so the task label below comes from c.name.
    Args args(std::move(inv.name), std::move(inv.args));
    if (auto* run = std::get_if<Inline>(&c.run)) {
      inv.reply((*run)(*app, args));
    } else {
      tq::base::spawn(
          app->services.executor,
          run_spawned(std::get<Spawned>(c.run), app, std::move(args), std::move(inv.reply)),
          std::string(c.name));
    }
    return true;
  }
  return false;
}

}  // namespace desktop
