// Host start and restart: the one routine that (re)starts the host service, and the commands
// that start, update in place and stop it.
#include <boost/asio/ip/address.hpp>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/log_setup.hpp"
#include "desktop/shell/shell_events.hpp"
#include "tq-base/hex.hpp"
#include "tq-base/random.hpp"
#include "tq-base/text.hpp"
#include "tq-core/host/connection_manager.hpp"
#include "tq-core/signaling/web_url.hpp"
#include "tq-core/webrtc_util/ice_helpers.hpp"
#include "tq-proto/session.hpp"

namespace desktop {
namespace json = tq::proto::json;

namespace {

bool blank(std::string_view text) { return tq::base::trim_white_space(text).empty(); }

// Names match exactly, so a missing or unknown name, even "Speed", gives the balanced preset
// instead of an error.
tq::proto::QualityPreset quality_from(const std::optional<std::string>& text) {
  if (text && *text == "speed") return tq::proto::QualityPreset::speed();
  if (text && *text == "quality") return tq::proto::QualityPreset::quality();
  return tq::proto::QualityPreset::balanced();
}

struct HostStartArgs {
  std::optional<std::string> signal_url;
  std::optional<uint32_t> display_id;
  std::optional<uint32_t> window_id;
  std::optional<bool> allow_control;
  std::optional<std::string> quality;
};

// No key is required, so an absent one leaves its optional empty. The callback gets a key's
// position in kKeys, so the cases must follow the array's order; "quality", at index 4, takes the
// default branch.
json::Read<HostStartArgs> read_host_start_args(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"signalUrl", "displayId", "windowId", "allowControl",
                                               "quality"};
  HostStartArgs a;
  auto r = json::read_record(v, {"struct HostStartArgs", kKeys, 0, true, 0},
                             [&](size_t i, const json::Value& f) -> json::Read<void> {
                               switch (i) {
                                 case 0:
                                   return json::read_optional(f, a.signal_url, json::read_text);
                                 case 1:
                                   return json::read_optional(f, a.display_id, json::read_u32);
                                 case 2:
                                   return json::read_optional(f, a.window_id, json::read_u32);
                                 case 3:
                                   return json::read_optional(f, a.allow_control, json::read_bool);
                                 default:
                                   return json::read_optional(f, a.quality, json::read_text);
                               }
                             });
  if (!r) return tq::Unexpected(std::move(r).error());
  return a;
}

// Refusing control gives a default-constructed record. The other case fills the members by
// position, so it depends on their order in SessionPermissions.
SessionPermissions permissions_for(bool allow) {
  if (!allow) return {};
  return {true, true, true, false, false};
}

}  // namespace

std::vector<IceServer> default_ice_servers(const AppState& app) {
  return tq::core::default_ice_servers(app.services.stun_hosts);
}

// Copies what it needs from the app under one lock at a time and stops the old host before it
// checks the new config. A refused start therefore leaves no host running, while signal_url
// already holds the new address for the next restart_host.
tq::Result<void> start_host(AppState& app, std::string signal_url, CaptureChoice capture,
                            tq::proto::QualityPreset quality) {
  PersistedIdentity identity;
  {
    std::lock_guard lock(app.identity_mutex);
    identity = app.identity;
  }
  SessionPermissions defaults;
  {
    std::lock_guard lock(app.default_permissions_mutex);
    defaults = app.default_permissions;
  }
  {
    std::lock_guard lock(app.signal_url_mutex);
    app.signal_url = signal_url;
  }
  // exchange(true) returns the earlier value, so of several starts that name the embedded server
  // only the first one to get here launches it.
  if (names_embedded_server(signal_url) && app.services.embedded_server_started &&
      !app.services.embedded_server_started->exchange(true) && app.services.start_embedded_server) {
    app.services.start_embedded_server();
  }
  std::optional<std::string> account_secret;
  {
    std::lock_guard lock(app.account_secret_mutex);
    account_secret = app.account_secret;
  }
  tq::core::HostConfig config;
  config.signal_url = signal_url;
  config.device_id = identity.device_id;
  config.pin = identity.pin;
  config.hostname = app.services.computer_name();
  config.platform = "linux";
  config.device_key = identity.device_key;
  config.ice_servers = default_ice_servers(app);
  config.unattended_password = identity.unattended_password;
  config.account_secret = account_secret;
  if (capture.is_window) config.window_id = capture.window_id;
  config.display_id = capture.display_id;
  config.quality = quality;
  config.default_permissions = defaults;

  std::shared_ptr<HostHandle> old;
  {
    // The handle leaves the shared slot under the lock but is stopped after the lock is released,
    // so other users of running_host_mutex do not wait for the shutdown.
    std::lock_guard lock(app.running_host_mutex);
    old = std::move(app.running_host);
    app.running_host.reset();
  }
  if (old) tq::core::stop_host_service(old->state());
  old.reset();

  auto events = std::make_shared<ShellHostEvents>(app.services.emit, app.pending_decisions,
                                                  app.services.executor, *app.services.clock);
  if (tq::proto::device_id_digits(config.device_id).size() < 6)
    return tq::fail("Device ID must have at least 6 digits");
  if (blank(config.pin)) return tq::fail("A session PIN is required");
  // A key made here goes only into this config; app.identity is a copy by now and stays unchanged.
  // Sixteen random bytes give 32 hex digits.
  if (blank(config.device_key)) {
    uint8_t bytes[16];
    tq::base::random_bytes(bytes);
    config.device_key = tq::base::to_hex(std::span<const uint8_t>(bytes, sizeof bytes));
  }
  tq::core::HostServices services =
      app.services.host_services ? app.services.host_services() : tq::core::HostServices{};
  // Set after the factory has run, so the app's executor and clock replace those the factory may
  // have chosen.
  services.executor = app.services.executor;
  services.clock = app.services.clock;
  auto state = std::make_shared<HostState>(std::move(config), events, std::move(services));
  if (app.services.put_back_after_crash) app.services.put_back_after_crash();
  tq::core::start_host_connection_manager(state);
  auto handle = std::make_shared<HostHandle>(state);
  // Another start may have filled the slot since it was emptied above. Its handle is swapped out
  // here and released after the lock, so a last reference is not destroyed while the mutex is
  // held.
  std::shared_ptr<HostHandle> displaced;
  {
    std::lock_guard lock(app.running_host_mutex);
    displaced = std::move(app.running_host);
    app.running_host = std::move(handle);
  }
  displaced.reset();
  app_log("host pipeline (re)started on " + tq::core::redact_url(signal_url));
  return {};
}

// Starts again with the last address and the running host's capture source and quality, or with
// defaults and the balanced preset if none runs. Identity changes take effect this way because
// start_host copies app.identity afresh. Callers must not hold the identity, permissions, address,
// account secret or running host mutex, which start_host locks itself.
tq::Result<void> restart_host(AppState& app) {
  std::string url;
  {
    std::lock_guard lock(app.signal_url_mutex);
    url = app.signal_url;
  }
  CaptureChoice capture;
  auto quality = tq::proto::QualityPreset::balanced();
  {
    std::lock_guard lock(app.running_host_mutex);
    if (app.running_host) {
      auto config = tq::core::snapshot_host_config(app.running_host->state());
      capture.is_window = config.window_id.has_value();
      capture.window_id = config.window_id.value_or(0);
      capture.display_id = config.display_id;
      quality = config.quality;
    }
  }
  return start_host(app, std::move(url), capture, quality);
}

// A failure is only logged; a later start_host_session can try again.
void initial_host_start(AppState& app) {
  auto ok = start_host(app, app.services.default_signal_url, CaptureChoice{},
                       tq::proto::QualityPreset::balanced());
  if (!ok) app_log("initial host start failed: " + ok.error().display());
}

// Changes capture, quality and permissions in place when a running host already uses the requested
// address; otherwise it goes through a full start_host.
Task<Answer> start_host_session(std::shared_ptr<AppState> app, Args args) {
  auto read = args.required<HostStartArgs>("args", read_host_start_args);
  if (!read) co_return tq::fail(read.error().display());
  const HostStartArgs& a = *read;
  std::string url;
  // A missing or blank address means the one used last. A given address is passed on untrimmed.
  if (a.signal_url && !blank(*a.signal_url)) {
    url = *a.signal_url;
  } else {
    std::lock_guard lock(app->signal_url_mutex);
    url = app->signal_url;
  }
  auto quality = quality_from(a.quality);
  CaptureChoice capture;
  // Window 0 means no window: windowId 0 with displayId 2 captures display 2, while windowId 7
  // captures window 7.
  capture.is_window = a.window_id && *a.window_id != 0;
  capture.window_id = a.window_id.value_or(0);
  capture.display_id = a.display_id.value_or(0);
  // Stored before the paths split, because start_host copies these defaults and the in-place
  // update hands them to the host. Without allowControl the earlier defaults stay.
  if (a.allow_control) {
    std::lock_guard lock(app->default_permissions_mutex);
    app->default_permissions = permissions_for(*a.allow_control);
  }
  auto handle = app->host();
  if (handle && handle->state().running.load() &&
      tq::core::snapshot_host_config(handle->state()).signal_url == url) {
    HostState& host = handle->state();
    tq::core::set_capture_source(
        host, capture.display_id,
        capture.is_window ? std::optional<uint32_t>(capture.window_id) : std::nullopt);
    tq::core::set_quality_preset(host, quality);
    {
      std::lock_guard lock(app->default_permissions_mutex);
      tq::core::store_start_option(host, app->default_permissions);
    }
    co_return json_text("Host session updated");
  }
  // Dropped first so that this coroutine does not keep the old host alive while start_host
  // replaces it.
  handle.reset();
  auto ok = start_host(*app, url, capture, quality);
  if (!ok) co_return tq::fail(ok.error().display());
  co_return json_text("Host session started");
}

// Holds the lock through the shutdown, so no start can install a new host between the stop and the
// reset. With no host running the answer is the same.
Answer stop_host_session(AppState& app, const Args&) {
  app_log("stop_host_session called");
  std::lock_guard lock(app.running_host_mutex);
  if (app.running_host) {
    tq::core::stop_host_service(app.running_host->state());
    app.running_host.reset();
  }
  return std::string("null");
}

}  // namespace desktop
