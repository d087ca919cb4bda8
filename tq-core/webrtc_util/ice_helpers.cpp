#include "tq-core/webrtc_util/ice_helpers.hpp"

#include "tq-base/text.hpp"

namespace tq::core {
namespace {

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// host [":" port] of RFC 3986, as the STUN and TURN URIs use it.
bool is_valid_host_port(std::string_view s) {
  size_t port_at;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : s.substr(1, close - 1)) {
      if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    port_at = close + 1;
    if (port_at < s.size() && s[port_at] != ':') return false;
  } else {
    port_at = s.find(':');
    std::string_view host = s.substr(0, port_at);
    if (host.empty()) return false;
    for (size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      if (c == '%') {
        if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
        i += 2;
      } else if (!is_unreserved(c) && !is_sub_delim(c)) {
        return false;
      }
    }
  }
  if (port_at >= s.size()) return true;
  std::string_view port = s.substr(port_at + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::string_view ice_source_text(IceSource source) {
  switch (source) {
    case IceSource::FromSignalingServer: return "from the signaling server";
    case IceSource::FreshFromApi: return "fresh from /api/ice";
    case IceSource::ConfiguredList: return "configured list";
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

bool is_valid_ice_url(std::string_view url) {
  if (url.find("//") != std::string_view::npos) return false;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = split_url_scheme(url);
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "stun" || scheme == "stuns") {
    return is_valid_host_port(rest);
  }
  if (scheme == "turn" || scheme == "turns") {
    size_t query = rest.find('?');
    if (query != std::string_view::npos) {
      std::string_view q = rest.substr(query + 1);
      constexpr std::string_view kTransport = "transport=";
      if (q.substr(0, kTransport.size()) != kTransport) return false;
      std::string_view transport = q.substr(kTransport.size());
      if (transport.empty()) return false;
      for (char c : transport) {
        if (!is_unreserved(c)) return false;
      }
    }
    return is_valid_host_port(rest.substr(0, query));
  }
  return false;
}

}  // namespace tq::core
