/*
 * Holds the host program's start checks, the drawing of its identity, and the terminal's part in
 * deciding who may connect. `incoming` either answers a request at once or stores its reply in
 * `waiting_` under the viewer's ID. From there `handle_line` answers it with the person's choice,
 * or `expire_due` refuses it. Both take the entry out under `mutex_`, so a stored reply is
 * answered by one of them and not by both.
 */
#include "services/host/host_program.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <sstream>

#include "tq-base/hex.hpp"
#include "tq-base/log.hpp"
#include "tq-base/random.hpp"
#include "tq-base/text.hpp"
#include "tq-core/signaling/web_url.hpp"
#include "tq-proto/session.hpp"

namespace tq::host {

// Only the digits of the ID count: "12-34-5a" has five and is refused, "123 456" has six and
// passes. The ID is checked first, so its error is the one shown when both values are bad.
tq::Result<void> check_start(const std::string& device_id, const std::string& pin) {
  if (proto::device_id_digits(device_id).size() < 6)
    return tq::fail("Device ID must have at least 6 digits");
  if (tq::base::trim_white_space(pin).empty()) return tq::fail("A session PIN is required");
  return {};
}

// The lower bound keeps the ID at nine digits with no leading zero, which also satisfies
// `check_start`.
std::string draw_device_id() {
  return std::to_string(tq::base::random_in_range(100000000, 999999999));
}

std::string draw_pin() {
  // 31 characters, so the index runs from 0 to 30. The easily confused i, l, o, 0 and 1 are not
  // among them.
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  std::string pin;
  for (int i = 0; i < 6; ++i) pin += kAlphabet[tq::base::random_in_range(0, kAlphabet.size() - 1)];
  return pin;
}

std::string draw_device_key() {
  uint8_t bytes[16];
  tq::base::random_bytes(bytes);
  return tq::base::to_hex(std::span<const uint8_t>(bytes, sizeof bytes));
}

core::PendingDecision TerminalHostEvents::incoming(const core::IncomingRequest& r,
                                                   core::SessionPermissions defaults) {
  // A code is accepted without the person only while unattended access is on; any other type
  // except "help", such as "prompt", waits even then.
  bool code = r.auth_type == "pin" || r.auth_type == "account" || r.auth_type == "unattended";
  if (r.auth_type == "help" || (code && r.unattended_enabled)) {
    print_("host://auto-accepted " + r.viewer_id + " (" + r.auth_type + ")");
    return core::PendingDecision::decided(core::IncomingDecision::accept(defaults));
  }
  auto [pending, reply] = core::make_pending_decision();
  {
    // The reply is stored before the request is printed, so an answer typed as soon as the line
    // appears finds its entry.
    std::lock_guard lock(mutex_);
    // A newer request of the same viewer replaces the older reply.
    waiting_[r.viewer_id] = Waiting{std::move(reply), defaults, r.session_kind == "tunnel",
                                    clock_.now() + kShellDecisionLimit};
  }
  print_("host://incoming " + r.viewer_id + ": " + tq::base::peer_text(r.caller_name) +
         " asks for " + r.session_kind + " (" + r.auth_type + "); type \"accept " + r.viewer_id +
         "\" or \"decline " + r.viewer_id + "\"");
  return pending;
}

// All or nothing: one unknown name discards the names before it. "none" has its meaning only
// alone, and names are compared exactly, without trimming spaces.
std::optional<core::SessionPermissions> parse_rights(const std::string& text) {
  core::SessionPermissions p;
  if (text == "none") return p;
  std::istringstream in(text);
  std::string name;
  while (std::getline(in, name, ',')) {
    if (name == "keyboard_mouse")
      p.keyboard_mouse = true;
    else if (name == "clipboard")
      p.clipboard = true;
    else if (name == "file_transfer")
      p.file_transfer = true;
    else if (name == "system_keys")
      p.system_keys = true;
    else if (name == "tunneling")
      p.tunneling = true;
    else
      return std::nullopt;
  }
  return p;
}

bool TerminalHostEvents::handle_line(const std::string& line) {
  std::istringstream in(line);
  std::string verb, viewer, rights_text;
  in >> verb >> viewer >> rights_text;
  if (verb != "accept" && verb != "decline") return false;
  std::optional<core::SessionPermissions> rights;
  if (!rights_text.empty()) {
    rights = parse_rights(rights_text);
    // Checked before the entry is taken out, so a misspelled right, or a decline with rights,
    // leaves the request waiting for another line.
    if (!rights || verb != "accept") return false;
  }
  Waiting w;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(viewer);
    if (it == waiting_.end()) return false;
    w = std::move(it->second);
    waiting_.erase(it);
  }
  if (verb == "accept") {
    core::SessionPermissions p = w.defaults;
    if (w.tunnel) p.tunneling = true;
    // Typed rights come last and replace the whole set, so a tunnel accepted with "clipboard"
    // alone gets no tunneling.
    if (rights) p = *rights;
    w.reply.push(core::IncomingDecision::accept(p));
  } else {
    w.reply.push(core::IncomingDecision::refuse());
  }
  return true;
}

void TerminalHostEvents::expire_due() {
  std::vector<std::string> expired;
  {
    std::lock_guard lock(mutex_);
    auto now = clock_.now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // The deadline itself counts as expired: a request made at 0 s still waits at 59.999 s and
      // is refused at 60 s.
      if (now >= it->second.deadline) {
        it->second.reply.push(core::IncomingDecision::refuse());
        expired.push_back(it->first);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Printed after the lock is released, so the callback does not hold up `incoming` or
  // `handle_line`.
  for (const auto& v : expired) print_("host://incoming-expired " + v);
}

void TerminalHostEvents::session_started(const core::SessionInfo& info) {
  print_("host://session-started " + info.viewer_id);
}
void TerminalHostEvents::session_connected(const core::SessionInfo& info) {
  print_("host://session-connected " + info.viewer_id);
}
void TerminalHostEvents::session_ended(const std::string& viewer_id, const std::string& reason) {
  print_("host://session-ended " + viewer_id + ": " + reason);
}
void TerminalHostEvents::registered(const std::string& device_id) {
  print_("host://registered " + device_id);
}
void TerminalHostEvents::signaling_changed(bool connected) {
  print_(std::string("host://signaling ") + (connected ? "true" : "false"));
}
void TerminalHostEvents::call_signal(const std::string& viewer_id, const proto::JsonValue&) {
  print_("host://call-signal " + viewer_id);
}

}  // namespace tq::host
