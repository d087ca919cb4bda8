// Port tunnels as a viewer: the page's settings become the tunnel client's, and the running
// tunnels are kept until the page disconnects them.
#include "desktop/shell/commands.hpp"
#include "tq-base/text.hpp"

namespace desktop {
namespace json = tq::proto::json;
namespace tunnel = tq::core::tunnel;

namespace {

// The page's arguments. Plain fields must be present, while optional ones may be left out.
struct TunnelConnectArgs {
  std::string target_id;
  std::optional<std::string> target_name;
  std::string password;
  std::optional<std::string> auth_kind;
  std::optional<std::string> account_secret;
  std::optional<std::string> account_token;
  std::vector<tunnel::TunnelForward> forwards;
  std::optional<std::string> signal_url;
};

// A key's position in kKeys is also its case in the switch and its bit in kRequired, so a new key
// has to be added in step in all three.
json::Read<TunnelConnectArgs> read_connect_args(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"targetId", "targetName",    "password",
                                               "authKind", "accountSecret", "accountToken",
                                               "forwards", "signalUrl"};
  // Bits 0, 2 and 6 stand for targetId, password and forwards: 1 + 4 + 64 = 69.
  constexpr uint64_t kRequired = (1u << 0) | (1u << 2) | (1u << 6);
  TunnelConnectArgs a;
  auto r =
      json::read_record(v, {"struct TunnelConnectArgs", kKeys, kRequired, true, 8},
                        [&](size_t i, const json::Value& f) -> json::Read<void> {
                          switch (i) {
                            case 0:
                              return json::read_into(f, a.target_id, json::read_text);
                            case 1:
                              return json::read_optional(f, a.target_name, json::read_text);
                            case 2:
                              return json::read_into(f, a.password, json::read_text);
                            case 3:
                              return json::read_optional(f, a.auth_kind, json::read_text);
                            case 4:
                              return json::read_optional(f, a.account_secret, json::read_text);
                            case 5:
                              return json::read_optional(f, a.account_token, json::read_text);
                            case 6:
                              return json::read_into(f, a.forwards, tunnel::read_tunnel_forwards);
                            default:
                              return json::read_optional(f, a.signal_url, json::read_text);
                          }
                        });
  if (!r) return tq::Unexpected(std::move(r).error());
  return a;
}

bool blank(std::string_view text) { return tq::base::trim_white_space(text).empty(); }

// Turns a value of only white space into an absent one. Other text is returned unchanged,
// including any spaces around it.
std::optional<std::string> unless_blank(std::optional<std::string> text) {
  if (text && blank(*text)) return std::nullopt;
  return text;
}

}  // namespace

// Holds the AppState by shared pointer, so it outlives the suspension while the tunnel is being
// set up.
Task<Answer> tunnel_connect(std::shared_ptr<AppState> app, Args args) {
  auto a = args.required<TunnelConnectArgs>("args", read_connect_args);
  if (!a) co_return tq::fail(a.error().display());

  tunnel::TunnelClientConfig config;
  if (a->signal_url && !blank(*a->signal_url)) {
    config.signal_url = *a->signal_url;  // used as given
  } else {
    // The lock covers only the copy and is released at the end of this block, well before the
    // co_await; a mutex must not stay held across a suspension.
    std::lock_guard lock(app->signal_url_mutex);
    config.signal_url = app->signal_url;
  }
  config.target_device_id = a->target_id;
  // Without a name from the page, the device id serves as the name.
  config.target_name = a->target_name.value_or(a->target_id);
  config.password = std::move(a->password);
  config.auth_kind = std::move(a->auth_kind);
  // A form field left empty arrives as blank text; the secret and the token then count as not
  // given.
  config.account_secret = unless_blank(std::move(a->account_secret));
  config.account_token = unless_blank(std::move(a->account_token));
  config.forwards = std::move(a->forwards);
  config.caller_name = app->services.computer_name() + " (tunnel)";
  config.ice_servers = default_ice_servers(*app);

  auto handle = co_await app->services.run_tunnel(std::move(config));
  if (!handle) co_return tq::fail(handle.error().display());
  // The snapshot and the id are taken while the handle is still here, as the guard takes it over
  // just below.
  std::string info = tunnel::tunnel_info_to_json(tunnel::snapshot_tunnel(**handle));
  std::string id = (*handle)->session_id;
  auto guard = std::make_unique<tunnel::TunnelGuard>(std::move(*handle));
  // Declared outside the locked block so that an old guard with the same session id is destroyed
  // after the mutex is released.
  std::unique_ptr<tunnel::TunnelGuard> replaced;
  {
    std::lock_guard lock(app->tunnels_mutex);
    replaced = std::exchange(app->tunnels[id], std::move(guard));
  }
  co_return info;  // a replaced entry's tunnel stops with its guard, outside the lock
}

Answer tunnel_list(AppState& app, const Args&) {
  std::string out = "[";
  // Held for the whole loop, so that no tunnel can be added or removed while the map is being
  // read.
  std::lock_guard lock(app.tunnels_mutex);
  bool first = true;
  for (const auto& [id, guard] : app.tunnels) {
    if (!first) out += ',';
    first = false;
    // Separators are written before each entry but the first, so no tunnels give [] and two give
    // [a,b].
    out += tunnel::tunnel_info_to_json(tunnel::snapshot_tunnel(*guard->handle()));
  }
  return out + "]";
}

Answer tunnel_disconnect(AppState& app, const Args& args) {
  auto id = args.text("sessionId");
  if (!id) return tq::fail(id.error().display());
  // One lock spans lookup, shutdown and erase, so `it` stays valid and a second disconnect of the
  // same id finds nothing.
  std::lock_guard lock(app.tunnels_mutex);
  auto it = app.tunnels.find(*id);
  if (it == app.tunnels.end()) return tq::fail("Tunnel not found");
  // The tunnel is told to stop explicitly, before its guard is destroyed by the erase.
  tunnel::shutdown_tunnel(*it->second->handle());
  app.tunnels.erase(it);
  // The answer is JSON text, so success without a value is the word null.
  return std::string("null");
}

}  // namespace desktop
