#include "tq-core/webrtc_util/ice_helpers.hpp"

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
  return "configured list";
}

std::string split_url_scheme(std::string_view url) {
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
  if (!any_turn) {
    for (const auto& s : configured) {
      if (is_turn_server(s)) choice.servers.push_back(s);
    }
  }
  for (const auto& s : choice.servers) choice.has_turn = choice.has_turn || is_turn_server(s);
  return choice;
}

}  // namespace tq::core
