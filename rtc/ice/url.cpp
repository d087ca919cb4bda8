/*
 * Turns the text of an ICE server URL into a Url and back. parse_url works from left to right,
 * cutting off the scheme, then the '?' part, then host and port, and returns an error at the first
 * piece that breaks a rule. Defaults for port and transport follow from the scheme and are set
 * before explicit values replace them. The helpers above it check characters only and keep no
 * state. Url::to_string writes the port even when it was defaulted, so its output can differ from
 * the parsed text.
 */
#include "rtc/ice/url.hpp"

#include <cctype>

namespace rtc::ice {
namespace {

tq::Unexpected<Error> bad(std::string_view what) {
  return fail(ErrorKind::kInvalidParameter, std::string(what));
}

bool is_unreserved(char c) {
  // The cast matters: passing a negative char to the cctype functions is undefined behaviour.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}
bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986 reg-name or IPv4address: unreserved, sub-delims and %-escapes.
bool valid_reg_name(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      // Both digits must lie inside the host. In "a%2D" i is 1 and 3 < 4 passes, while "a%2" gives
      // 3 >= 3 and is refused. Escapes are checked but not decoded.
      if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c)) {
      return false;
    }
  }
  // An empty host gets here too; parse_url refuses it later, together with an empty "[]".
  return true;
}

// Changes A to Z only, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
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
  // A colon can only come from a bracketed host, since valid_reg_name refuses it, so it tells when
  // the brackets must be put back.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':' + std::to_string(port);
  if (scheme == SchemeType::kTurn || scheme == SchemeType::kTurns) {
    out += "?transport=";
    // For kUnknown the name is written as it was given, for example "sctp".
    out += proto == ProtoType::kUdp ? "udp" : proto == ProtoType::kTcp ? "tcp" : transport_text;
  }
  return out;
}

Result<Url> parse_url(std::string_view text, std::string_view username, std::string_view password) {
  Url url;
  // The web's ICE server rules refuse "//" anywhere; so do we.
  if (text.find("//") != std::string_view::npos) return bad("invalid URL");
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return bad("unknown scheme type");
  // Schemes are case-insensitive (RFC 7064 3.1, RFC 7065 3.1).
  auto scheme = lower_ascii(text.substr(0, colon));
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
  bool turn = url.scheme == SchemeType::kTurn || url.scheme == SchemeType::kTurns;
  auto rest = text.substr(colon + 1);
  std::string_view query;
  bool has_query = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    // A STUN URI has no query part: whatever follows '?' there carries nothing and is left out.
    query = rest.substr(q + 1);
    // Set even when nothing follows the '?', so that "turn:t?" reaches the query check and fails
    // there.
    has_query = turn;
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
      // A colon promises a port. Without this check "[::1]:" would look the same as a URL with no
      // port and get the default.
      if (port_text.empty()) return bad("invalid port");
    }
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return bad("invalid host");
  } else {
    auto pc = rest.find(':');
    // With no colon pc is npos, and substr then takes all of rest.
    host = rest.substr(0, pc);
    if (pc != std::string_view::npos) {
      port_text = rest.substr(pc + 1);
      if (port_text.empty()) return bad("invalid port");
    }
    if (!valid_reg_name(host)) return bad("invalid host");
  }
  if (host.empty()) return bad("missing host");
  // The views point into the caller's text; copying lets the Url outlive it.
  url.host = std::string(host);
  url.port = url.is_secure() ? 5349 : 3478;
  if (!port_text.empty()) {
    // At most five digits means v cannot pass 99999, so the sum below cannot overflow before the
    // range check.
    if (port_text.size() > 5) return bad("invalid port");
    unsigned v = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return bad("invalid port");
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return bad("invalid port");
    url.port = static_cast<uint16_t>(v);
  }
  // The secure schemes run over TLS and so default to TCP. A TURN query below may replace this.
  url.proto = url.is_secure() ? ProtoType::kTcp : ProtoType::kUdp;
  if (has_query) {
    // RFC 7065: "transport=" and a transport name.
    if (!query.starts_with("transport=")) return bad("invalid query");
    // Skips the ten characters of "transport=".
    url.transport_text = std::string(query.substr(10));
    if (url.transport_text.empty()) return bad("invalid query");
    for (char c : url.transport_text)
      if (!is_unreserved(c)) return bad("invalid query");
    if (url.transport_text == "udp")
      url.proto = ProtoType::kUdp;
    else if (url.transport_text == "tcp")
      url.proto = ProtoType::kTcp;
    else
      url.proto = ProtoType::kUnknown;
  }
  // STUN URLs leave both fields empty, whatever the caller passed.
  if (turn) {
    url.username = std::string(username);
    url.password = std::string(password);
  }
  return url;
}

}  // namespace rtc::ice
