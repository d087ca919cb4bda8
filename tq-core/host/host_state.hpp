#pragma once
// The shared state of one running host service and the operations the shell calls on it.
// A new HostState is made each time hosting starts; the manager, the admission, every session
// and the shell's commands hold shared references. Each field group has its own lock; an
// operation holds at most one at a time, except an entry's own lock taken under `sessions`.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"
#include "tq-core/host/host_events.hpp"
#include "tq-core/host/session_entry.hpp"
#include "tq-core/signaling/ice_server.hpp"
#include "tq-core/signaling/signaling_client.hpp"
#include "tq-proto/records.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace tq::core {

struct HelpArming {
  std::string secret;
  tq::base::TimePoint expires_at{};  // on the host's monotonic clock
};

struct HostConfig {
  std::string signal_url;
  std::string device_id;  // as given; HostState::device_id holds its digits
  std::string pin;
  std::string hostname;
  std::string platform;
  std::string device_key;
  std::vector<IceServer> ice_servers;  // the configured list
  std::optional<std::string> unattended_password;
  std::optional<HelpArming> help_arming;
  std::optional<std::string> account_secret;
  std::optional<uint32_t> window_id;
  proto::QualityPreset quality;
  uint32_t display_id = 0;  // 0: none chosen
  proto::SessionPermissions default_permissions;
};

class HostState;

// What a starting session is given; the receiving ends of its two channels go with it.
struct SessionLaunch {
  IncomingRequest request;
  std::optional<std::vector<IceServer>> ice_servers;
  std::shared_ptr<HostState> state;
  std::shared_ptr<SignalingClient> client;  // the one the request came through, for life
  std::shared_ptr<SessionEntry> entry;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<MessageQueue> inbox;
  proto::SessionPermissions permissions;
};

// Starts the session's task and returns its handle. Until sessions are built the default
// ends each session at once, as a session ended from the host's side does.
using SessionStarter = std::function<webrtc::TaskHandle(SessionLaunch)>;

// Opens one signaling connection (connect_signaling in the program; scripted in tests).
using SignalingConnector =
    std::function<boost::asio::awaitable<tq::Result<std::shared_ptr<SignalingClient>>>(
        std::string url, QueueSender inbound)>;

using ListMonitors = std::function<tq::Result<std::vector<proto::MonitorInfo>>()>;

// The one-shot reply of an ICE-server request: its receiver waits for one list.
using IceReplyQueue = webrtc::MessageQueue<std::vector<IceServer>>;
using IceReply = webrtc::QueueSender<std::vector<IceServer>>;

// What a host service runs on and reaches the system through; fixed at creation.
struct HostServices {
  boost::asio::any_io_executor executor;  // the multi-threaded runtime's
  tq::base::Clock* clock = &tq::base::Clock::steady();
  SignalingConnector connect;    // empty: connect_signaling on `clock`
  SessionStarter start_session;  // empty: end_session_at_once
  ListMonitors list_monitors;    // empty: no monitors
  std::function<void(const std::string&)> mouse_keys_viewer_stopped;  // empty: nothing
};

struct AuthFailure {
  tq::base::TimePoint at{};
  int32_t weight = 0;
};

// Failed code proofs, oldest first, and the code attempts still under way: each of those
// weighs 4, the most it can still add, until its proof or its end settles it.
struct AuthFailureLog {
  std::deque<AuthFailure> entries;
  std::multiset<std::string> outstanding;
};

struct RelayAdmission {
  tq::base::TimePoint at{};
  std::string label;
};

class HostState {
 public:
  HostState(HostConfig config, std::shared_ptr<HostEvents> events, HostServices services);
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  const std::string device_id;  // digits only
  const std::shared_ptr<HostEvents> events;
  const HostServices services;
  tq::base::Clock& clock() const { return *services.clock; }

  mutable std::shared_mutex settings_mutex;
  HostConfig settings;

  mutable std::mutex sessions_mutex;
  std::map<std::string, std::shared_ptr<SessionEntry>> sessions;
  // Viewers whose request waits for its decision: each holds a slot of the session limit.
  std::set<std::string> waiting_requests;

  mutable std::mutex signaling_mutex;
  std::shared_ptr<SignalingClient> signaling;

  mutable std::mutex auth_failures_mutex;
  AuthFailureLog auth_failures;

  mutable std::mutex proofs_mutex;
  std::set<std::string> proofs_in_progress;

  mutable std::mutex relay_admissions_mutex;
  std::deque<RelayAdmission> relay_admissions;

  mutable std::mutex ice_waiters_mutex;
  std::deque<IceReply> ice_waiters;

  std::atomic<bool> running{true};
};

void set_quality_preset(HostState& state, proto::QualityPreset preset);
void set_help_arming(HostState& state, std::optional<HelpArming> arming);
// Ends every "account" session with `reason`; gives how many it ended.
size_t end_account_sessions(HostState& state, const std::string& reason);
void registration_snapshot(HostState& state, SignalingClient& client);
void set_capture_source(HostState& state, uint32_t display_id, std::optional<uint32_t> window_id);
bool is_signaling_connected(const HostState& state);
void store_start_option(HostState& state, proto::SessionPermissions permissions);
void stop_host_service(HostState& state);
HostConfig snapshot_host_config(const HostState& state);
std::vector<SessionInfo> list_session_infos(const HostState& state);

// The primary display of the list, else its first; a 1920x1080 "Primary Display" numbered 1
// when the list fails or is empty.
proto::MonitorInfo find_primary_display(const ListMonitors& list_monitors);

// Puts a reply at the back of `ice_waiters` (the shell's ICE-server request); the manager
// answers replies in order and drops them all when a connection ends.
std::shared_ptr<IceReplyQueue> add_ice_waiter(HostState& state);

// The default session starter: the session ends at once with `reason`, as one ended from
// the host's side does (its entry goes, EndSession goes to the viewer, session_ended).
webrtc::TaskHandle end_session_at_once(SessionLaunch launch, std::string reason);

// The ending every session does: removes the entry stored under the viewer ID (whatever it
// is), sends EndSession with the reason through the session's client, and reports it.
void finish_session(HostState& state, SignalingClient& client, const std::string& viewer_id,
                    const std::string& reason);

inline constexpr const char* kHostStoppedSharing = "Host stopped sharing";

}  // namespace tq::core
