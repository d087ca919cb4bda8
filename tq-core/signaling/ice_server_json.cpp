/*
 * Reads ICE server records from JSON values and writes them back as text. read_server reads one
 * entry for both list readers; its `wire` flag chooses between the strict form of signaling
 * messages and the looser "/api/ice" form. ice_servers_from_value returns entries as they came,
 * while ice_servers_from_wire passes each through build_ice_server. An "/api/ice" reply goes
 * through read_wire_ice_response first, which gives the array that ice_servers_from_wire then
 * walks.
 */
#include "tq-core/signaling/ice_server_json.hpp"

namespace tq::core {

namespace json = tq::proto::json;
using json::Read;
using json::Value;

namespace {

// The order matters: read_server's callback gets a key's index here, 0 for the URLs, 1 for the
// user name and 2 for the credential.
constexpr std::string_view kServerKeys[] = {"urls", "username", "credential"};

// One text, or an array whose every element is a text; at most `max_urls` kept.
Read<std::vector<std::string>> read_one_or_many(const Value& v, size_t max_urls) {
  std::vector<std::string> urls;
  if (v.is_string()) {
    urls.emplace_back(v.string());
    return urls;
  }
  if (!v.is_array()) return tq::Unexpected(json::invalid_type(v, "string or sequence of strings"));
  for (Value e : v.elements()) {
    // Elements past the limit are still checked, so a number in tenth place fails the whole entry
    // even when only eight are kept.
    if (!e.is_string()) return tq::Unexpected(json::invalid_type(e, "string"));
    if (urls.size() < max_urls) urls.emplace_back(e.string());
  }
  return urls;
}

// One entry. `wire`: an "/api/ice" entry, whose "urls" may be absent (then no server).
Read<std::optional<IceServer>> read_server(const Value& v, bool wire) {
  IceServer s;
  bool has_urls = false;
  json::RecordSpec spec{wire ? "struct WireIceServer" : "struct IceServer", kServerKeys,
                        wire ? 0u : 1u, true, wire ? 0u : 1u};
  auto r = json::read_record(v, spec, [&](size_t i, const Value& f) -> Read<void> {
    if (i == 0) {
      // A null "urls" counts as absent in an "/api/ice" entry but fails an entry of a signaling
      // list.
      if (f.is_null()) {
        if (!wire) return tq::Unexpected(json::invalid_type(f, "string or sequence of strings"));
        return {};
      }
      // A wire entry keeps its whole list here because build_ice_server counts only good URLs;
      // cutting at 8 first would lose good ones that follow bad ones.
      auto urls = read_one_or_many(f, wire ? SIZE_MAX : kMaxIceServerUrls);
      if (!urls) return tq::Unexpected(std::move(urls).error());
      s.urls = std::move(*urls);
      has_urls = true;
      return {};
    }
    return json::read_optional(f, i == 1 ? s.username : s.credential, json::read_text);
  });
  if (!r) return tq::Unexpected(std::move(r).error());
  if (wire && !has_urls) return std::optional<IceServer>{};
  return std::optional<IceServer>(std::move(s));
}

}  // namespace

std::optional<std::vector<IceServer>> ice_servers_from_value(const Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<IceServer> out;
  for (Value e : value.elements()) {
    if (out.size() == kMaxIceServers) break;
    auto s = read_server(e, false);
    // Two checks: the first says whether the entry read at all, the second whether it held a
    // server.
    if (s && *s) out.push_back(std::move(**s));
  }
  return out;
}

std::vector<IceServer> ice_servers_from_wire(const Value& values) {
  std::vector<IceServer> out;
  if (!values.is_array()) return out;
  for (Value e : values.elements()) {
    if (out.size() == kMaxIceServers) break;
    auto s = read_server(e, true);
    if (!s || !*s) continue;
    auto built = build_ice_server(std::move((*s)->urls), std::move((*s)->username),
                                  std::move((*s)->credential));
    if (built) out.push_back(std::move(*built));
  }
  return out;
}

void write_ice_server_list(std::string& out, const std::vector<IceServer>& servers) {
  out.push_back('[');
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) out.push_back(',');
    const IceServer& s = servers[i];
    out += "{\"urls\":[";
    for (size_t u = 0; u < s.urls.size(); ++u) {
      if (u) out.push_back(',');
      json::write_json_string(out, s.urls[u]);
    }
    out.push_back(']');
    if (s.username) {
      out += ",\"username\":";
      json::write_json_string(out, *s.username);
    }
    if (s.credential) {
      out += ",\"credential\":";
      json::write_json_string(out, *s.credential);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

std::string serialize_ice_server_list(const std::vector<IceServer>& servers) {
  std::string out;
  write_ice_server_list(out, servers);
  return out;
}

Read<WireIceResponse> read_wire_ice_response(const Value& v) {
  static constexpr std::string_view keys[] = {"success", "iceServers"};
  WireIceResponse r;
  json::RecordSpec spec{"struct WireIceResponse", keys, 0, true, 0};
  TQ_TRY(json::read_record(v, spec, [&](size_t i, const Value& f) -> Read<void> {
    if (i == 0) return json::read_optional(f, r.success, json::read_bool);
    // A null list stays absent, as if the key were not there; another non-array value fails the
    // whole reply.
    if (f.is_null()) return {};
    if (!f.is_array()) return tq::Unexpected(json::invalid_type(f, "a sequence"));
    // Only the view is stored: the entries are not read yet, so a bad one does not fail the reply.
    r.ice_servers = f;
    return {};
  }));
  return r;
}

}  // namespace tq::core
