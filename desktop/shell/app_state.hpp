#pragma once
// The application state every command works on, and what the shell reaches the system
// through. Each field has its own lock, held only for a copy or a change; an AppState lock is
// taken before any lock of the host service or of a tunnel.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/shell/identity.hpp"
#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"
#include "tq-core/host/host_state.hpp"
#include "tq-core/tunnel/tunnel_client.hpp"
#include "tq-proto/files.hpp"
#include "tq-proto/records.hpp"
#include "webrtc/runtime/message_queue.hpp"

namespace desktop {

using tq::core::HostState;
using tq::core::IceServer;
using tq::proto::SessionPermissions;

// Sends one event with its JSON payload to every window of the page, in call order.
using Emitter = std::function<void(std::string_view event, std::string payload_json)>;

// The sending end of one decision the person at the host is asked for.
struct PendingEntry {
  uint64_t token = 0;  // tells a replaced entry from its replacement
  tq::core::DecisionReply reply;
  std::shared_ptr<webrtc::MessageQueue<bool>> settled;  // ends the entry's expiry wait
};
struct PendingDecisions {
  std::mutex mutex;
  std::map<std::string, PendingEntry> entries;
  uint64_t next_token = 1;
};

// The running host: releasing the last reference stops it.
class HostHandle {
 public:
  explicit HostHandle(std::shared_ptr<HostState> state) : state_(std::move(state)) {}
  ~HostHandle() { tq::core::stop_host_service(*state_); }
  HostHandle(const HostHandle&) = delete;
  HostHandle& operator=(const HostHandle&) = delete;
  HostState& state() const { return *state_; }
  const std::shared_ptr<HostState>& shared() const { return state_; }

 private:
  std::shared_ptr<HostState> state_;
};

// Process-wide state the shell reads: when a viewer last pressed something here.
std::optional<tq::base::TimePoint> last_viewer_press();
void note_viewer_press(tq::base::TimePoint at);

std::vector<tq::proto::FileEntry> default_shared_roots();
tq::Result<std::pair<std::string, std::vector<tq::proto::FileEntry>>> default_list_shared_directory(
    std::string requested);

// Everything outside the shell's own logic; the program and the tests fill it.
struct ShellServices {
  boost::asio::any_io_executor executor;  // the runtime that runs tasks and the host
  boost::asio::any_io_executor blocking;  // the blocking pool
  tq::base::Clock* clock = &tq::base::Clock::steady();
  Emitter emit;                       // empty: events go nowhere
  std::filesystem::path data_folder;  // identity.json lives here
  std::function<std::optional<tq::base::TimePoint>()> last_press = last_viewer_press;
  std::function<std::string()> computer_name;
  std::function<tq::Result<std::vector<tq::proto::MonitorInfo>>()> list_monitors;
  std::function<tq::Result<std::vector<tq::proto::WindowInfo>>()> list_windows;
  // What each new host service is built with (executor and clock are set by start_host).
  std::function<tq::core::HostServices()> host_services;
  std::function<void()> start_embedded_server;  // spawns the server; it clears the flag on failure
  std::atomic<bool>* embedded_server_started = nullptr;
  std::function<void()> put_back_after_crash;  // Mouse Keys and display mode, once per process
  // True while no adapted display mode waits to be put back (empty: nothing to wait for).
  std::function<bool()> display_modes_settled;
  std::string default_signal_url;
  std::vector<std::string> stun_hosts;
  std::string route_probe = "1.1.1.1";  // only the route towards it is looked up
  // The file service's shared roots and listing under its shared-path policy, for the
  // running process's HOME.
  std::function<std::vector<tq::proto::FileEntry>()> shared_roots = default_shared_roots;
  std::function<tq::Result<std::pair<std::string, std::vector<tq::proto::FileEntry>>>(std::string)>
      list_shared_directory = default_list_shared_directory;
  // Sets up one viewer-side tunnel; the tests script it.
  std::function<boost::asio::awaitable<tq::Result<std::shared_ptr<tq::core::tunnel::TunnelHandle>>>(
      tq::core::tunnel::TunnelClientConfig)>
      run_tunnel = tq::core::tunnel::run_tunnel_client;
  // Shows a path selected in the file manager.
  std::function<tq::Result<void>(const std::filesystem::path&)> reveal;
};

struct AppState {
  explicit AppState(ShellServices services, PersistedIdentity identity);

  ShellServices services;
  std::shared_ptr<PendingDecisions> pending_decisions = std::make_shared<PendingDecisions>();

  std::mutex running_host_mutex;
  std::shared_ptr<HostHandle> running_host;

  std::mutex identity_mutex;
  PersistedIdentity identity;

  std::mutex signal_url_mutex;
  std::string signal_url;

  std::mutex account_secret_mutex;
  std::optional<std::string> account_secret;

  // Tunnels of this process by session ID; an entry stays, whatever its state, until
  // tunnel_disconnect. The guard stops a tunnel still running when its entry goes.
  std::mutex tunnels_mutex;
  std::unordered_map<std::string, std::unique_ptr<tq::core::tunnel::TunnelGuard>> tunnels;

  std::mutex default_permissions_mutex;
  SessionPermissions default_permissions{true, true, true, false, false};

  std::shared_ptr<HostHandle> host() {
    std::lock_guard lock(running_host_mutex);
    return running_host;
  }
  void save_identity_locked() { desktop::save_identity(services.data_folder, identity); }
  void emit(std::string_view event, std::string payload) const {
    if (services.emit) services.emit(event, std::move(payload));
  }
};

}  // namespace desktop
