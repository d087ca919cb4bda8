// Host status and the commands that steer one viewer's session.
#include "desktop/shell/commands.hpp"

namespace desktop {
namespace json = tq::proto::json;

namespace {

// The comma goes before each element but the first, so an empty list gives "[]".
std::string sessions_json(const std::vector<tq::core::SessionInfo>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += session_info_json(list[i]);
  }
  return out + "]";
}

// The lock covers only the lookup. The shared pointer keeps the entry alive afterwards, so a
// caller can hold an entry whose session has already left the map. Null means no such viewer.
std::shared_ptr<tq::core::SessionEntry> find_session(HostState& host, const std::string& viewer) {
  std::lock_guard lock(host.sessions_mutex);
  auto it = host.sessions.find(viewer);
  return it == host.sessions.end() ? nullptr : it->second;
}

// A constant: both permissions are reported as granted without asking the system.
std::string permission_status() { return R"({"screen_recording":true,"accessibility":true})"; }

}  // namespace

// Answers with or without a host. Without one the three host flags stay false, the list is empty
// and the URL is the one stored in the app; with one, the URL comes from the host's own config.
// The unattended flag comes from the identity in both cases.
Answer get_host_status(AppState& app, const Args&) {
  auto handle = app.host();
  bool unattended;
  {
    // A scope of its own, so that the identity's mutex is free again before the host is asked.
    std::lock_guard lock(app.identity_mutex);
    unattended = app.identity.unattended_password.has_value();
  }
  bool running = false, connected = false, account = false;
  std::string url;
  std::vector<tq::core::SessionInfo> sessions;
  if (handle) {
    HostState& host = handle->state();
    running = host.running.load();
    connected = tq::core::is_signaling_connected(host);
    auto config = tq::core::snapshot_host_config(host);
    url = config.signal_url;
    // Only the presence of the secret is reported, not the secret.
    account = config.account_secret.has_value();
    sessions = tq::core::list_session_infos(host);
  } else {
    std::lock_guard lock(app.signal_url_mutex);
    url = app.signal_url;
  }
  std::string out;
  json::ObjectWriter o(out);
  json::write_bool_entry(o, "running", running);
  json::write_bool_entry(o, "signaling_connected", connected);
  json::write_text_entry(o, "signal_url", url);
  // The list is already JSON text, so the writer puts down only the key and the text is appended
  // to the string it writes into.
  o.key("sessions");
  out += sessions_json(sessions);
  json::write_bool_entry(o, "unattended_enabled", unattended);
  json::write_bool_entry(o, "account_access", account);
  json::end_json_object(o);
  return out;
}

// Holds the mutex until the text is built, so code that takes the same mutex cannot replace the
// host halfway through.
Answer list_sessions(AppState& app, const Args&) {
  std::lock_guard lock(app.running_host_mutex);
  if (!app.running_host) return std::string("[]");
  return sessions_json(tq::core::list_session_infos(app.running_host->state()));
}

Answer get_permissions(AppState&, const Args&) { return permission_status(); }

// A known kind gets the same constant as get_permissions; any other, such as "camera", is an
// error.
Answer request_permission(AppState&, const Args& args) {
  auto kind = args.text("kind");
  if (!kind) return tq::fail(kind.error().display());
  if (*kind != "screen_recording" && *kind != "accessibility")
    return tq::fail("unknown permission: " + *kind);
  return permission_status();
}

// Success means that the command was handed to the session's entry, not that the session is
// already gone.
Answer end_viewer_session(AppState& app, const Args& args) {
  auto viewer = args.text("viewerId");
  if (!viewer) return tq::fail(viewer.error().display());
  auto handle = app.host();
  if (!handle) return tq::fail("Session not found");
  auto entry = find_session(handle->state(), *viewer);
  if (!entry) return tq::fail("Session not found");
  entry->send_command(tq::core::command::End{"Ended by host"});
  return std::string("null");
}

// Compares the new permissions with the current ones, because only a grant is held back by the
// guard. Clipboard going from false to true is a grant; going from true to false is not and passes
// even just after a viewer's press.
Answer set_session_permissions(AppState& app, const Args& args) {
  auto viewer = args.text("viewerId");
  if (!viewer) return tq::fail(viewer.error().display());
  auto permissions = args.required<SessionPermissions>("permissions", read_permissions);
  if (!permissions) return tq::fail(permissions.error().display());
  auto handle = app.host();
  if (!handle) return tq::fail("Session not found");
  std::optional<tq::core::SessionInfo> current;
  for (auto& info : tq::core::list_session_infos(handle->state()))
    if (info.viewer_id == *viewer) current = info;
  const SessionPermissions& n = *permissions;
  // Stays true when the session is unknown, so such a call meets the guard first and gets "Session
  // not found" only after it.
  bool grants = true;
  if (current) {
    const SessionPermissions& c = current->permissions;
    // Tunneling counts only in a tunnel session: switched on alone in a "desktop" session, it is
    // not a grant.
    grants = (n.keyboard_mouse && !c.keyboard_mouse) || (n.clipboard && !c.clipboard) ||
             (n.file_transfer && !c.file_transfer) || (n.system_keys && !c.system_keys) ||
             (n.tunneling && !c.tunneling && current->session_kind == "tunnel");
  }
  if (grants) {
    if (auto ok = refuse_if_viewer_pressed(app, "a permission granted to a viewer"); !ok)
      return tq::fail(ok.error().display());
  }
  // The info above is a copy made for the comparison. The command needs the entry itself, and the
  // session may have ended since.
  auto entry = find_session(handle->state(), *viewer);
  if (!entry) return tq::fail("Session not found");
  entry->send_command(tq::core::command::Permissions{n});
  return std::string("null");
}

Answer send_call_signal(AppState& app, const Args& args) {
  auto viewer = args.text("viewerId");
  if (!viewer) return tq::fail(viewer.error().display());
  auto data = args.required<tq::proto::JsonValue>("data", json::read_json_value);
  if (!data) return tq::fail(data.error().display());
  auto handle = app.host();
  if (!handle) return tq::fail("Session not found");
  auto entry = find_session(handle->state(), *viewer);
  if (!entry) return tq::fail("Session not found");
  // SessionEntry drops a command to an ended session without a word; look first.
  bool ended = false;
  {
    // A session that leaves the map between the first lookup and this one is reported as not found
    // instead of as a success.
    std::lock_guard lock(handle->state().sessions_mutex);
    ended = !handle->state().sessions.count(*viewer);
  }
  if (ended) return tq::fail("Session not found");
  entry->send_command(tq::core::command::CallSignal{std::move(*data)});
  return std::string("null");
}

}  // namespace desktop
