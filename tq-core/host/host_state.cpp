/*
 * Reads and changes the shared host state for the shell and the sessions. Settings, session map,
 * signaling client and ICE waiters each have a mutex of their own. A new quality or capture source
 * is first stored under the settings lock and then, with that lock released, sent as a command to
 * the running sessions. Ending works by command too: sessions are told to end, and finish_session
 * is what takes an entry out of the map and reports it.
 */
#include "tq-core/host/host_state.hpp"

#include "tq-base/log.hpp"
#include "tq-proto/session.hpp"

namespace tq::core {

namespace {

auto& host_log() {
  static auto log = tq::base::logger("tq_core::host");
  return log;
}

// Copies the entries out, so per-session work runs without the map's lock.
std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> copy_sessions(
    const HostState& state) {
  // The copies share ownership, so an entry stays usable even if its session is erased while the
  // caller works through the list.
  std::lock_guard lock(state.sessions_mutex);
  return {state.sessions.begin(), state.sessions.end()};
}

void send_to_all(const HostState& state, const SessionCommand& command) {
  // The lock is held during the sends, so send_command must not take sessions_mutex itself.
  std::lock_guard lock(state.sessions_mutex);
  for (const auto& [id, entry] : state.sessions) entry->send_command(command);
}

}  // namespace

std::pair<PendingDecision, DecisionReply> make_pending_decision() {
  auto queue = std::make_shared<DecisionQueue>();
  // The reply takes its share of the queue before the pointer is moved into the pending decision.
  DecisionReply reply(queue);
  return {PendingDecision{std::move(queue)}, std::move(reply)};
}

PendingDecision PendingDecision::decided(IncomingDecision decision) {
  auto [pending, reply] = make_pending_decision();
  // Pushed before anyone waits, so wait_for_decision finds the decision in the queue and returns
  // without using up its deadline.
  reply.push(decision);
  return pending;
}

// Members are initialised in the order of their declaration, so `device_id` must stay declared
// before `settings`, whose initialiser moves `config` away.
HostState::HostState(HostConfig config, std::shared_ptr<HostEvents> events_in,
                     HostServices services_in)
    : device_id(proto::device_id_digits(config.device_id)),
      events(std::move(events_in)),
      services(std::move(services_in)),
      settings(std::move(config)) {}

void set_quality_preset(HostState& state, proto::QualityPreset preset) {
  {
    std::unique_lock lock(state.settings_mutex);
    state.settings.quality = preset;
  }
  send_to_all(state, command::Quality{preset});
}

void set_help_arming(HostState& state, std::optional<HelpArming> arming) {
  std::unique_lock lock(state.settings_mutex);
  state.settings.help_arming = std::move(arming);
}

size_t end_account_sessions(HostState& state, const std::string& reason) {
  // Matching entries are collected under the lock and commanded after it. The returned count is of
  // sessions told to end; they may still be in the map at that point.
  std::vector<std::shared_ptr<SessionEntry>> kept;
  {
    std::lock_guard lock(state.sessions_mutex);
    for (const auto& [id, entry] : state.sessions) {
      if (entry->with_info([](const SessionInfo& i) { return i.auth_type == "account"; }))
        kept.push_back(entry);
    }
  }
  for (const auto& entry : kept) {
    std::string viewer = entry->with_info([](const SessionInfo& i) { return i.viewer_id; });
    host_log()->info("Ending {} session {}: {}", "account", viewer, reason);
    entry->send_command(command::End{reason});
  }
  return kept.size();
}

void registration_snapshot(HostState& state, SignalingClient& client) {
  msg::RegisterHost reg;
  {
    std::shared_lock lock(state.settings_mutex);
    reg.hostname = state.settings.hostname;
    reg.platform = state.settings.platform;
    reg.device_key = state.settings.device_key;
    reg.account_access = state.settings.account_secret.has_value();
  }
  // The PIN, the unattended password and the account secret never leave this computer.
  reg.device_id = state.device_id;
  reg.pin = "";
  reg.unattended_password = std::nullopt;
  client.send(std::move(reg));
}

proto::MonitorInfo find_primary_display(const ListMonitors& list_monitors) {
  // Prefers the display marked primary, then the first in the list. Without a list function, or
  // when it fails or finds nothing, the fixed entry with id 1 is used, so callers need not handle
  // a missing display.
  if (list_monitors) {
    auto list = list_monitors();
    if (list && !list->empty()) {
      for (const auto& m : *list)
        if (m.is_primary) return m;
      return list->front();
    }
  }
  return proto::MonitorInfo{1, "Primary Display", 1920, 1080, 1.0, true};
}

void set_capture_source(HostState& state, uint32_t display_id, std::optional<uint32_t> window_id) {
  command::Source source;
  {
    // The settings lock is still held while list_monitors runs below, so that function must not
    // read the settings through this state.
    std::unique_lock lock(state.settings_mutex);
    state.settings.display_id = display_id;
    state.settings.window_id = window_id;
    // Window 0 counts as no window, and display 0 stands for the primary one. With display 0, no
    // window and a primary display of id 3, the sessions are sent display 3 while the settings
    // keep 0.
    if (window_id && *window_id != 0) {
      source = {true, *window_id};
    } else {
      source = {false, display_id != 0 ? display_id
                                       : find_primary_display(state.services.list_monitors).id};
    }
  }
  send_to_all(state, source);
}

bool is_signaling_connected(const HostState& state) {
  std::lock_guard lock(state.signaling_mutex);
  // A client that closed by itself can still be stored here, so having one is not enough.
  return state.signaling && !state.signaling->is_closed();
}

void store_start_option(HostState& state, proto::SessionPermissions permissions) {
  std::unique_lock lock(state.settings_mutex);
  state.settings.default_permissions = permissions;
}

void stop_host_service(HostState& state) {
  // Cleared before the sessions are copied, so that a decision arriving later sees it and starts
  // no session.
  state.running.store(false);
  auto sessions = copy_sessions(state);
  std::shared_ptr<SignalingClient> client;
  {
    std::lock_guard lock(state.signaling_mutex);
    // Taken out under the lock and used after it. From this moment is_signaling_connected returns
    // false, although the farewell messages are still to be sent.
    client = std::move(state.signaling);
    state.signaling.reset();
  }
  for (const auto& [viewer, entry] : sessions) {
    entry->send_command(command::End{kHostStoppedSharing});
    if (state.services.mouse_keys_viewer_stopped) state.services.mouse_keys_viewer_stopped(viewer);
    // Queued before the client stops: the session's own EndSession would find it stopped.
    if (client) client->send(msg::EndSession{viewer, std::string(kHostStoppedSharing)});
  }
  if (client) client->stop();
}

HostConfig snapshot_host_config(const HostState& state) {
  std::shared_lock lock(state.settings_mutex);
  return state.settings;
}

std::vector<SessionInfo> list_session_infos(const HostState& state) {
  std::vector<SessionInfo> infos;
  std::lock_guard lock(state.sessions_mutex);
  for (const auto& [id, entry] : state.sessions) infos.push_back(entry->info());
  return infos;
}

std::shared_ptr<IceReplyQueue> add_ice_waiter(HostState& state) {
  auto queue = std::make_shared<IceReplyQueue>();
  // Waiters are answered in the order they were added. Add one before requesting servers: a list
  // that arrives with nobody waiting is dropped.
  std::lock_guard lock(state.ice_waiters_mutex);
  state.ice_waiters.emplace_back(queue);
  return queue;
}

void finish_session(HostState& state, SignalingClient& client, const std::string& viewer_id,
                    const std::string& reason) {
  {
    // Erased before the viewer and the shell are told, so a viewer that reconnects on the message
    // is not taken for a duplicate. An id that is not in the map erases nothing, but both are
    // still told. The caller must not hold sessions_mutex.
    std::lock_guard lock(state.sessions_mutex);
    state.sessions.erase(viewer_id);
  }
  client.send(msg::EndSession{viewer_id, reason});
  state.events->session_ended(viewer_id, reason);
}

}  // namespace tq::core
