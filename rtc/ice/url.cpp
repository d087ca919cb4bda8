#include "rtc/ice/url.hpp"

#include <charconv>

namespace rtc::ice {
namespace {

tq::Unexpected<Error> bad(std::string_view what) {
  return fail(ErrorKind::kInvalidParameter, std::string(what));
}

bool valid_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '%';
}

}  // namespace

std::string Url::to_string() const {
  std::string out;
  switch (scheme) {
    case SchemeType::kStun:
      out = "stun:";
      break;
    case SchemeType::kStuns:
      out = "stuns:";
      break;
    case SchemeType::kTurn:
      out = "turn:";
      break;
    case SchemeType::kTurns:
      out = "turns:";
      break;
  }
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':' + std::to_string(port);
  if (scheme == SchemeType::kTurn || scheme == SchemeType::kTurns) {
    out += "?transport=";
    out += proto == ProtoType::kUdp ? "udp" : proto == ProtoType::kTcp ? "tcp" : transport_text;
  }
  return out;
}

Result<Url> parse_url(std::string_view text, std::string_view username, std::string_view password) {
  Url url;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return bad("unknown scheme type");
  auto scheme = text.substr(0, colon);
  if (scheme == "stun")
    url.scheme = SchemeType::kStun;
  else if (scheme == "stuns")
    url.scheme = SchemeType::kStuns;
  else if (scheme == "turn")
    url.scheme = SchemeType::kTurn;
  else if (scheme == "turns")
    url.scheme = SchemeType::kTurns;
  else
    return bad("unknown scheme type");
  auto rest = text.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host;
  std::string_view port_text;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("invalid host");
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("invalid host");
      port_text = after.substr(1);
      if (port_text.empty()) return bad("invalid port");
    }
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return bad("invalid host");
  } else {
    auto pc = rest.rfind(':');
    host = rest.substr(0, pc);
    if (pc != std::string_view::npos) {
      port_text = rest.substr(pc + 1);
      if (port_text.empty()) return bad("invalid port");
    }
    for (char c : host)
      if (!valid_host_char(c)) return bad("invalid host");
  }
  if (host.empty()) return bad("missing host");
  url.host = std::string(host);
  url.port = url.is_secure() ? 5349 : 3478;
  if (!port_text.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || v > 65535)
      return bad("invalid port");
    url.port = static_cast<uint16_t>(v);
  }
  url.proto = url.is_secure() ? ProtoType::kTcp : ProtoType::kUdp;
  bool turn = url.scheme == SchemeType::kTurn || url.scheme == SchemeType::kTurns;
  if (!query.empty()) {
    if (!turn) return bad("invalid query");
    if (!query.starts_with("transport=")) return bad("invalid query");
    url.transport_text = std::string(query.substr(10));
    if (url.transport_text == "udp")
      url.proto = ProtoType::kUdp;
    else if (url.transport_text == "tcp")
      url.proto = ProtoType::kTcp;
    else if (url.transport_text.empty())
      return bad("invalid query");
    else
      url.proto = ProtoType::kUnknown;
  }
  if (turn) {
    url.username = std::string(username);
    url.password = std::string(password);
  }
  return url;
}

}  // namespace rtc::ice
