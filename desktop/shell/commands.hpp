#pragma once
// The 39 commands of the page, and the operations they share. "Event loop" commands run on
// the thread that delivers the call; tasks run on the runtime and answer when done.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/app_state.hpp"
#include "desktop/shell/args.hpp"
#include "tq-core/signaling/web_url.hpp"
#include "tq-proto/json.hpp"

namespace desktop {

// A JSON text, or the error text the page's call is rejected with.
using Answer = tq::Result<std::string>;
template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kViewerDecision = "VIEWER_DECISION";

// ---- JSON forms shared by commands and events ----
void write_permissions_entry(tq::proto::json::ObjectWriter& obj, std::string_view key,
                             const SessionPermissions& p);
std::string permissions_json(const SessionPermissions& p);
// An object of the five booleans, or an array of exactly five.
tq::proto::json::Read<SessionPermissions> read_permissions(const tq::proto::json::Value& v);
std::string session_info_json(const tq::core::SessionInfo& info);
std::string json_text(std::string_view text);

// ---- the viewer-press guard ----
bool pressed_recently(const AppState& app);
// "VIEWER_DECISION" and one "Refused <action>: ..." line while a viewer's press is recent.
tq::Result<void> refuse_if_viewer_pressed(const AppState& app, std::string_view action);

// ---- host start ----
std::vector<IceServer> default_ice_servers(const AppState& app);
using tq::core::names_embedded_server;
struct CaptureChoice {
  bool is_window = false;
  uint32_t window_id = 0;
  uint32_t display_id = 0;
};
tq::Result<void> start_host(AppState& app, std::string signal_url, CaptureChoice capture,
                            tq::proto::QualityPreset quality);
tq::Result<void> restart_host(AppState& app);
void initial_host_start(AppState& app);
void apply_account_access(AppState& app, std::optional<std::string> secret);

// ---- commands (Parts of the page's bridge; bodies in the *_commands.cpp files) ----
Answer get_device_identity(AppState& app, const Args& args);
Task<Answer> rotate_pin(std::shared_ptr<AppState> app, Args args);
Task<Answer> set_unattended_password(std::shared_ptr<AppState> app, Args args);
Answer set_account_access(AppState& app, const Args& args);
Answer resume_account_access(AppState& app, const Args& args);
Answer help_arm(AppState& app, const Args& args);
Answer help_disarm(AppState& app, const Args& args);
Answer viewer_pressed_recently(AppState& app, const Args& args);
Answer log_ui_event(AppState& app, const Args& args);
Answer log_update_event(AppState& app, const Args& args);

Task<Answer> get_displays(std::shared_ptr<AppState> app, Args args);
Task<Answer> get_windows(std::shared_ptr<AppState> app, Args args);
Task<Answer> request_ice_servers(std::shared_ptr<AppState> app, Args args);

Task<Answer> start_host_session(std::shared_ptr<AppState> app, Args args);
Answer stop_host_session(AppState& app, const Args& args);

Answer respond_incoming(AppState& app, const Args& args);

Answer get_host_status(AppState& app, const Args& args);
Answer list_sessions(AppState& app, const Args& args);
Answer get_permissions(AppState& app, const Args& args);
Answer request_permission(AppState& app, const Args& args);
Answer end_viewer_session(AppState& app, const Args& args);
Answer set_session_permissions(AppState& app, const Args& args);
Answer send_call_signal(AppState& app, const Args& args);

Task<Answer> get_signaling_status(std::shared_ptr<AppState> app, Args args);
Task<Answer> local_network(std::shared_ptr<AppState> app, Args args);

Answer get_local_roots(AppState& app, const Args& args);
Task<Answer> list_local_directory(std::shared_ptr<AppState> app, Args args);
Task<Answer> read_local_directory(std::shared_ptr<AppState> app, Args args);
Answer get_local_file_size(AppState& app, const Args& args);
Task<Answer> read_local_file_chunk(std::shared_ptr<AppState> app, Args args);
Task<Answer> write_local_file_chunk(std::shared_ptr<AppState> app, Args args);
Answer create_local_directory(AppState& app, const Args& args);
Answer delete_local_entry(AppState& app, const Args& args);
Answer open_local_path(AppState& app, const Args& args);
Answer open_log_folder(AppState& app, const Args& args);

Task<Answer> tunnel_connect(std::shared_ptr<AppState> app, Args args);
Answer tunnel_list(AppState& app, const Args& args);
Answer tunnel_disconnect(AppState& app, const Args& args);

}  // namespace desktop
