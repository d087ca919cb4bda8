// JSON forms of the records that commands answer and events carry.
#include "desktop/shell/commands.hpp"

namespace desktop {
namespace json = tq::proto::json;

// The nested object is appended as finished text to the writer's own output right after the key,
// so it must be a complete JSON value.
void write_permissions_entry(json::ObjectWriter& obj, std::string_view key,
                             const SessionPermissions& p) {
  obj.key(key);
  obj.out() += permissions_json(p);
}

// The key names must stay equal to those in read_permissions, which reads this form back.
std::string permissions_json(const SessionPermissions& p) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_bool_entry(o, "keyboard_mouse", p.keyboard_mouse);
  json::write_bool_entry(o, "clipboard", p.clipboard);
  json::write_bool_entry(o, "file_transfer", p.file_transfer);
  json::write_bool_entry(o, "system_keys", p.system_keys);
  json::write_bool_entry(o, "tunneling", p.tunneling);
  json::end_json_object(o);
  return out;
}

json::Read<SessionPermissions> read_permissions(const json::Value& v) {
  static constexpr std::string_view kKeys[] = {"keyboard_mouse", "clipboard", "file_transfer",
                                               "system_keys", "tunneling"};
  SessionPermissions p;
  // Runs parallel to kKeys: index i names the key and picks the flag it fills. A key added or
  // moved in one list needs the same change in the other, or a permission would land in the wrong
  // flag.
  bool* fields[] = {&p.keyboard_mouse, &p.clipboard, &p.file_transfer, &p.system_keys,
                    &p.tunneling};
  auto r = json::read_record(v, {"struct SessionPermissions", kKeys, ~uint64_t{0}, true, 5},
                             [&](size_t i, const json::Value& f) {
                               return json::read_into(f, *fields[i], json::read_bool);
                             });
  // On an error the partly filled record is dropped and only the error is returned.
  if (!r) return tq::Unexpected(std::move(r).error());
  return p;
}

// The permissions go in as a nested object under their own key, in the form permissions_json
// gives; the other entries are plain text, flags and a number.
std::string session_info_json(const tq::core::SessionInfo& info) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_text_entry(o, "viewer_id", info.viewer_id);
  json::write_text_entry(o, "caller_name", info.caller_name);
  json::write_text_entry(o, "auth_type", info.auth_type);
  json::write_text_entry(o, "session_kind", info.session_kind);
  write_permissions_entry(o, "permissions", info.permissions);
  json::write_bool_entry(o, "connected", info.connected);
  json::write_bool_entry(o, "authenticated", info.authenticated);
  json::write_uint64_entry(o, "started_at", info.started_at);
  json::end_json_object(o);
  return out;
}

// Gives the text as a quoted, escaped JSON string, ready to be put into a larger value such as the
// link list sent to the page.
std::string json_text(std::string_view text) {
  std::string out;
  json::write_json_string(out, text);
  return out;
}

}  // namespace desktop
