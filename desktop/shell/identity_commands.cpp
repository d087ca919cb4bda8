// Identity and access: the device identity, PIN, unattended and account access, first aid,
// the viewer-press guard and the page's own log lines.
#include <chrono>

#include "desktop/shell/commands.hpp"
#include "desktop/shell/log_setup.hpp"
#include "tq-base/log.hpp"
#include "tq-base/random.hpp"
#include "tq-base/text.hpp"
#include "tq-core/session/input_channel.hpp"
#include "tq-proto/session.hpp"

namespace desktop {
namespace json = tq::proto::json;

namespace {

constexpr std::string_view kHelpAlphabet =
    "abcdefghjkmnpqrstuvwxyz23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// help_arm's log line spells this out as five minutes, so the two must change together.
constexpr auto kHelpLifetime = std::chrono::seconds(300);

// The answer for the page: the device ID is formatted for display, and the device key, unattended
// password and account secret are left out.
std::string identity_answer(const AppState& app, const PersistedIdentity& id) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_text_entry(o, "device_id", tq::proto::format_device_id(id.device_id));
  json::write_text_entry(o, "pin", id.pin);
  json::write_text_entry(o, "hostname", app.services.computer_name());
  json::write_text_entry(o, "platform", "linux");
  json::end_json_object(o);
  return out;
}

// Absent, empty and all-space text all become "none", and "  abc " becomes "abc", so callers have
// one form for "turned off".
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = tq::base::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Keeps ASCII letters, digits, '-' and '_' (at most 24), first letter upper case; "UI" if none.
std::string clean_source(std::string_view source) {
  std::string out;
  for (char c : source) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (!keep) continue;
    out += c;
    // The limit counts kept characters, not those read, so dropped ones use up none of the 24.
    if (out.size() == 24) break;
  }
  if (out.empty()) return "UI";
  // Only a leading letter changes: "web ui" becomes "Webui", while "-ui" stays as it is.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Control characters (C0, DEL and C1) become spaces; at most 500 characters.
std::string clean_message(std::string_view message) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < message.size() && chars < 500; ++chars) {
    auto b = static_cast<unsigned char>(message[i]);
    // The lead byte gives the length of the UTF-8 sequence, so the limit counts characters and a
    // long one is not split. The clamp below keeps a sequence cut off at the end from reading past
    // the text.
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n = std::min(n, message.size() - i);
    uint32_t cp = b;
    // Only two-byte sequences need decoding, since C1 controls are encoded that way: C2 85 gives
    // (2 << 6) | 5 = 0x85 and becomes a space. For longer ones cp stays the lead byte, at least
    // 0xE0, which is outside both control ranges.
    if (n == 2) cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(message[i + 1]) & 0x3Fu);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += ' ';
    } else {
      out.append(message.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Line feeds are already spaces by now, so one event stays one log line. The text is passed as an
// argument to "{}", so braces in it are not read as format fields.
Answer log_line(std::string_view source, bool failed, std::string_view message) {
  auto log = tq::base::logger(kShellTarget);
  std::string line = clean_source(source) + ": " + clean_message(message);
  if (failed) {
    log->warn("{}", line);
  } else {
    log->info("{}", line);
  }
  return std::string("null");
}

}  // namespace

// The host sessions' input tasks record every press of a viewer there.
std::optional<tq::base::TimePoint> last_viewer_press() {
  return tq::core::session::last_viewer_press();
}

void note_viewer_press(tq::base::TimePoint at) { tq::core::session::record_viewer_press(at); }

// A press 999 ms ago counts and one exactly a second ago does not. A press time ahead of the clock
// counts as recent, and without a press source the answer is no.
bool pressed_recently(const AppState& app) {
  auto last = app.services.last_press ? app.services.last_press() : std::nullopt;
  if (!last) return false;
  auto now = app.services.clock->now();
  return *last > now || now - *last < std::chrono::seconds(1);
}

// The action is named only in the log; the caller gets the fixed kViewerDecision text. Commands
// call this before they change anything, so a refusal leaves the state as it was.
tq::Result<void> refuse_if_viewer_pressed(const AppState& app, std::string_view action) {
  if (!pressed_recently(app)) return {};
  app_log("Refused " + std::string(action) +
          ": a viewer pressed something on this computer just before; it is for the person at "
          "it");
  return tq::fail(std::string(kViewerDecision));
}

Answer get_device_identity(AppState& app, const Args&) {
  PersistedIdentity id;
  {
    std::lock_guard lock(app.identity_mutex);
    id = app.identity;
  }
  return identity_answer(app, id);
}

// The new PIN is stored and saved before the restart that brings it to the host, so it stays even
// if that restart fails.
Task<Answer> rotate_pin(std::shared_ptr<AppState> app, Args) {
  if (auto ok = refuse_if_viewer_pressed(*app, "a new PIN"); !ok)
    co_return tq::fail(ok.error().display());
  PersistedIdentity copy;
  {
    // This block must end before restart_host, because start_host locks identity_mutex again.
    std::lock_guard lock(app->identity_mutex);
    app->identity.pin = generate_pin();
    app->save_identity_locked();
    copy = app->identity;
  }
  if (auto ok = restart_host(*app); !ok) co_return tq::fail(ok.error().display());
  co_return identity_answer(*app, copy);
}

Task<Answer> set_unattended_password(std::shared_ptr<AppState> app, Args args) {
  auto password = args.optional_text("password");
  if (!password) co_return tq::fail(password.error().display());
  auto value = trimmed_or_none(*password);
  // Only setting a password is guarded. A blank or missing one turns unattended access off, and
  // that goes through even right after a viewer's press.
  if (value) {
    if (auto ok = refuse_if_viewer_pressed(*app, "a change to unattended access"); !ok)
      co_return tq::fail(ok.error().display());
  }
  {
    std::lock_guard lock(app->identity_mutex);
    app->identity.unattended_password = value;
    app->save_identity_locked();
  }
  if (auto ok = restart_host(*app); !ok) co_return tq::fail(ok.error().display());
  co_return std::string("null");
}

// Brings a changed secret to the running host without a restart, and keeps it in
// app.account_secret for later starts. Locks nest as running_host_mutex, then settings_mutex or
// signaling_mutex; code that needs several must keep that order.
void apply_account_access(AppState& app, std::optional<std::string> value) {
  bool changed;
  {
    std::lock_guard lock(app.account_secret_mutex);
    changed = app.account_secret != value;
    app.account_secret = value;
  }
  size_t ended = 0;
  {
    std::lock_guard lock(app.running_host_mutex);
    if (app.running_host) {
      HostState& host = app.running_host->state();
      auto secret = trimmed_or_none(value);
      bool was_present, differs;
      {
        // Compared with the host's own setting, not the app's, so a host that already has this
        // secret keeps its sessions. The settings lock is released before sessions are ended.
        std::unique_lock settings(host.settings_mutex);
        was_present = host.settings.account_secret.has_value();
        differs = host.settings.account_secret != secret;
        host.settings.account_secret = secret;
      }
      if (differs) {
        ended = tq::core::end_account_sessions(
            host, secret ? "Account access changed on this computer"
                         : "Account access was turned off on this computer");
      }
      // Only gaining or losing a secret matters here. Going from none to "a" sends a registration
      // snapshot; going from "a" to "b" ends the account sessions but sends none.
      if (was_present != secret.has_value()) {
        std::shared_ptr<tq::core::SignalingClient> client;
        {
          // The client is copied under its lock and used after release, and the shared pointer
          // keeps it alive meanwhile.
          std::lock_guard slot(host.signaling_mutex);
          client = host.signaling;
        }
        if (client && !client->is_closed()) tq::core::registration_snapshot(host, *client);
      }
    }
  }
  if (changed) app_log(value ? "account access on" : "account access off");
  if (ended > 0)
    app_log("ended " + std::to_string(ended) + " account session(s): account access changed");
}

// The running host gets the value first; the identity file is rewritten only if the saved secret
// differs.
Answer set_account_access(AppState& app, const Args& args) {
  auto secret = args.optional_text("secret");
  if (!secret) return tq::fail(secret.error().display());
  auto value = trimmed_or_none(*secret);
  apply_account_access(app, value);
  std::lock_guard lock(app.identity_mutex);
  if (app.identity.account_secret != value) {
    app.identity.account_secret = value;
    app.save_identity_locked();
  }
  return std::string("null");
}

// start_host takes the secret from app.account_secret, not from the saved identity, so this call
// is what puts a saved secret to use. The answer is false when none is saved.
Answer resume_account_access(AppState& app, const Args&) {
  std::optional<std::string> saved;
  {
    std::lock_guard lock(app.identity_mutex);
    saved = app.identity.account_secret;
  }
  if (!saved) return std::string("false");
  apply_account_access(app, saved);
  return std::string("true");
}

// Needs a running host that is connected to signaling. The secret and its expiry are kept in that
// host's state, so a restart, which builds a new state, does not carry them over.
Answer help_arm(AppState& app, const Args&) {
  if (auto ok = refuse_if_viewer_pressed(app, "a first-aid link"); !ok)
    return tq::fail(ok.error().display());
  auto host = app.host();
  if (!host) return tq::fail("The host is not running");
  if (!tq::core::is_signaling_connected(host->state()))
    return tq::fail("This computer is not online yet; try again in a moment");
  std::string secret;
  for (int i = 0; i < 24; ++i)
    secret += kHelpAlphabet[tq::base::random_in_range(0, kHelpAlphabet.size() - 1)];
  tq::core::set_help_arming(
      host->state(), tq::core::HelpArming{secret, app.services.clock->now() + kHelpLifetime});
  PersistedIdentity id;
  {
    std::lock_guard lock(app.identity_mutex);
    id = app.identity;
  }
  app_log("first-aid secret armed for five minutes");
  std::string out;
  json::ObjectWriter o(out);
  // The device ID goes out as stored, unlike the formatted one in identity_answer.
  json::write_text_entry(o, "device_id", id.device_id);
  json::write_text_entry(o, "device_key", id.device_key);
  json::write_text_entry(o, "secret", secret);
  json::write_text_entry(o, "hostname", app.services.computer_name());
  json::end_json_object(o);
  return out;
}

// Clearing when nothing is armed, or when no host runs, gives the same answer, so the call can be
// repeated.
Answer help_disarm(AppState& app, const Args&) {
  std::lock_guard lock(app.running_host_mutex);
  if (app.running_host) tq::core::set_help_arming(app.running_host->state(), std::nullopt);
  return std::string("null");
}

Answer viewer_pressed_recently(AppState& app, const Args&) {
  return std::string(pressed_recently(app) ? "true" : "false");
}

Answer log_ui_event(AppState&, const Args& args) {
  auto source = args.text("source");
  if (!source) return tq::fail(source.error().display());
  auto failed = args.boolean("failed");
  if (!failed) return tq::fail(failed.error().display());
  auto message = args.text("message");
  if (!message) return tq::fail(message.error().display());
  return log_line(*source, *failed, *message);
}

// The source is fixed here, and clean_source turns it into "Updater: " at the start of the line.
Answer log_update_event(AppState&, const Args& args) {
  auto failed = args.boolean("failed");
  if (!failed) return tq::fail(failed.error().display());
  auto message = args.text("message");
  if (!message) return tq::fail(message.error().display());
  return log_line("updater", *failed, *message);
}

}  // namespace desktop
