// quorvane-host: one host service on this computer, decided on the terminal, until the
// desktop program takes its place.
//
//   quorvane-host [--device-id ID] [--pin PIN] [--signal-url URL]
//
// The unattended-access password comes from QUORVANE_UNATTENDED_PASSWORD and the device key
// from QUORVANE_DEVICE_KEY (a drawn one otherwise), never from the command line, which
// every user of the computer can read.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "services/host/host_program.hpp"
#include "services/host/system_host.hpp"
#include "services/signal/embedded.hpp"
#include "tq-core/host/admission.hpp"
#include "tq-core/host/connection_manager.hpp"
#include "tq-platform/capture/display_lists.hpp"
#include "tq-platform/x11/x11_display_mode.hpp"

namespace {

namespace core = tq::core;
std::atomic<bool> g_embedded_server_started{false};

std::filesystem::path data_folder() {
  for (const char* var : {"HOME", "USERPROFILE"})
    if (const char* v = std::getenv(var)) return std::filesystem::path(v) / ".quorvane";
  return std::filesystem::path(".quorvane");
}

void host_log(const std::string& text) {
  std::fprintf(stderr, "[host] %s\n", text.c_str());
  std::error_code ec;
  std::filesystem::create_directories(data_folder(), ec);
  std::ofstream out(data_folder() / "host.log", std::ios::app);
  if (out) out << "[HOST] " << text << '\n';
}

// "permissions <viewer> <rights|none>": the rights of a running session change.
bool change_permissions(core::HostState& state, const std::string& line) {
  std::istringstream in(line);
  std::string verb, viewer, rights_text;
  in >> verb >> viewer >> rights_text;
  std::optional<core::SessionPermissions> rights =
      rights_text == "none" ? core::SessionPermissions{} : tq::host::parse_rights(rights_text);
  if (!rights) return false;
  std::shared_ptr<core::SessionEntry> entry;
  {
    std::lock_guard lock(state.sessions_mutex);
    auto it = state.sessions.find(viewer);
    if (it == state.sessions.end()) return false;
    entry = it->second;
  }
  entry->send_command(core::command::Permissions{*rights});
  return true;
}

std::optional<std::string> option(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return std::string(argv[i + 1]);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  auto print = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  std::string device_id = option(argc, argv, "--device-id").value_or(tq::host::draw_device_id());
  std::string pin = option(argc, argv, "--pin").value_or(tq::host::draw_pin());
  std::string url = option(argc, argv, "--signal-url").value_or("ws://localhost:3000/ws");
  if (auto ok = tq::host::check_start(device_id, pin); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().display().c_str());
    return 1;
  }
  print("Device ID: " + device_id);
  print("PIN: " + pin);

  // What a run that died mid-change left changed goes back first.
  if (auto modes = tq::platform::x11::display_mode_service()) (*modes)->put_back_after_crash();

  core::HostConfig config;
  config.signal_url = url;
  config.device_id = device_id;
  config.pin = pin;
  config.hostname = tq::platform::computer_name();
  config.platform = "linux";
  const char* key = std::getenv("QUORVANE_DEVICE_KEY");
  config.device_key = key && *key ? key : tq::host::draw_device_key();
  if (const char* pw = std::getenv("QUORVANE_UNATTENDED_PASSWORD")) config.unattended_password = pw;
  config.ice_servers = tq::host::default_ice_servers();

  if (tq::host::names_embedded_server(url) && !g_embedded_server_started.exchange(true)) {
    std::thread([] {
      tq::signal::run_embedded_signaling_task(g_embedded_server_started, host_log);
    }).detach();
  }

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto events = std::make_shared<tq::host::TerminalHostEvents>(print, tq::base::Clock::steady());
  core::HostServices services;
  services.executor = io.get_executor();
  services.list_monitors = tq::host::x11_monitors;
  // Calls that wait for the capture thread or the platform run here, never on `io`.
  boost::asio::thread_pool blocking(4);
  if (auto starter = tq::host::system_session_starter(blocking.get_executor())) {
    services.start_session = std::move(*starter);
  } else {
    const std::string why = starter.error().display();
    std::fprintf(stderr, "Screen capture unavailable: %s\n", why.c_str());
    services.start_session = [why](core::SessionLaunch launch) {
      return core::end_session_at_once(std::move(launch), "Screen capture unavailable: " + why);
    };
  }
  auto state = std::make_shared<core::HostState>(config, events, std::move(services));
  core::start_host_connection_manager(state);

  std::atomic<bool> quitting{false};
  std::thread expiry([&] {
    while (!quitting.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      events->expire_due();
    }
  });
  print("Type \"quit\" to stop sharing.");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.rfind("permissions ", 0) == 0) {
      if (!change_permissions(*state, line)) print("No such session: " + line);
      continue;
    }
    if (!events->handle_line(line)) print("No such request: " + line);
  }
  stop_host_service(*state);
  quitting.store(true);
  expiry.join();
  // Each session tells its viewer and closes its connection before the process ends.
  for (int i = 0; i < 100 && !core::list_session_infos(*state).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The writer sends what is queued (EndSession to every viewer) before the process ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  blocking.stop();
  blocking.join();
  return 0;
}
