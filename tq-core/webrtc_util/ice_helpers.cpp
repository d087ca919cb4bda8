/*
 * Chooses and classifies ICE servers. default_ice_servers makes a list from STUN hosts and the
 * environment, and merge_ice_servers tops up a received list with configured TURN servers when it
 * has none. Both the merge and its has_turn result rest on is_turn_server, which in turn relies on
 * split_url_scheme to ignore the case of a URL's scheme.
 */
#include "tq-core/webrtc_util/ice_helpers.hpp"

#include <cstdlib>
#include <optional>

#include "tq-base/text.hpp"

namespace tq::core {
std::string_view ice_source_text(IceSource source) {
  switch (source) {
    case IceSource::FromSignalingServer:
      return "from the signaling server";
    case IceSource::FreshFromApi:
      return "fresh from /api/ice";
    case IceSource::ConfiguredList:
      return "configured list";
  }
  // Reached only by a value outside the enumerators.
  return "configured list";
}

std::string split_url_scheme(std::string_view url) {
  // "TURN:host:3478" gives "turn". Without a colon, find returns npos and substr takes the whole
  // text.
  return tq::base::ascii_lower(url.substr(0, url.find(':')));
}

bool is_turn_server(const IceServer& server) {
  if (!server.username || server.username->empty() || !server.credential ||
      server.credential->empty())
    return false;
  for (const auto& url : server.urls) {
    auto scheme = split_url_scheme(url);
    if (scheme == "turn" || scheme == "turns") return true;
  }
  return false;
}

IceChoice merge_ice_servers(std::vector<IceServer> servers, IceSource source,
                            const std::vector<IceServer>& configured) {
  IceChoice choice{std::move(servers), false, source};
  bool any_turn = false;
  for (const auto& s : choice.servers) any_turn = any_turn || is_turn_server(s);
  // Only TURN servers are taken over; configured STUN servers are left out even when the given
  // list is empty.
  if (!any_turn) {
    for (const auto& s : configured) {
      if (is_turn_server(s)) choice.servers.push_back(s);
    }
  }
  // Computed anew over the final list, since the servers just appended may be what makes it true.
  for (const auto& s : choice.servers) choice.has_turn = choice.has_turn || is_turn_server(s);
  return choice;
}

const std::vector<std::string> kPublicStunHosts = {"stun.l.google.com", "stun1.l.google.com",
                                                   "stun2.l.google.com"};

namespace {
// Copies the value, as a later change of the environment may invalidate getenv's pointer. An unset
// variable gives nothing; one set to empty gives an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}
}  // namespace

std::vector<IceServer> default_ice_servers(const std::vector<std::string>& stun_hosts) {
  std::vector<IceServer> list;
  IceServer stun;
  for (const auto& h : stun_hosts) stun.urls.push_back("stun:" + h + ":19302");
  list.push_back(std::move(stun));
  auto turn_url = env("QUORVANE_TURN_URL");
  if (turn_url && !tq::base::trim_white_space(*turn_url).empty()) {
    IceServer turn;
    // A view into turn_url, which outlives the loop. "turn:a, ,turn:b" yields two URLs: pieces are
    // trimmed and blank ones skipped.
    std::string_view rest = *turn_url;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = tq::base::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) turn.urls.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // An unset variable leaves the field absent, and is_turn_server then does not count this
    // server as TURN.
    turn.username = env("QUORVANE_TURN_USERNAME");
    turn.credential = env("QUORVANE_TURN_CREDENTIAL");
    list.push_back(std::move(turn));
  }
  return list;
}

}  // namespace tq::core
