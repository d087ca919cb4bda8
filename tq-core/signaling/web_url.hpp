#pragma once
// The web's URL rules, for the four schemes the signaling connection and the ICE request
// use: ws, wss, http and https. Parses an absolute URL the way a browser does (so that a URL
// typed into the program means what it means in the web viewer); other schemes are refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq::core {

struct WebUrl {
  std::string scheme;    // lower case: "ws", "wss", "http" or "https"
  std::string username;  // percent-encoded, as serialised
  std::string password;
  // The host as the URL serialises it: a lower-case domain, dotted IPv4, or an IPv6 address
  // in its compressed form inside square brackets.
  std::string host;
  std::optional<uint16_t> port;  // only when given and not the scheme's default
  std::string path;              // percent-encoded, dot segments resolved, at least "/"
  std::string query;             // with its leading '?', or empty

  bool tls() const { return scheme == "wss" || scheme == "https"; }
  uint16_t default_port() const { return tls() ? 443 : 80; }
  uint16_t effective_port() const { return port.value_or(default_port()); }
  // The host without the brackets of an IPv6 address: what a resolver or TLS is given.
  std::string bare_host() const;
  // host, then ":port" when a port is kept.
  std::string authority() const;
  // path and query: the request target.
  std::string target() const { return path + query; }
};

// Parses `text` as an absolute URL; nullopt when it does not parse or names another scheme.
std::optional<WebUrl> parse_web_url(std::string_view text);

// The URL text with any user name and password replaced by "***", for logs and error texts.
// Works on text that does not parse as well (anything between "//" and the last '@' before
// the host goes).
std::string redact_url(std::string_view text);

// Port 3000 (given, or the scheme's default) on "localhost", 127/8, 10/8, 172.16/12,
// 192.168/16 or the IPv6 loopback: the embedded signaling server is started for it.
bool names_embedded_server(const std::string& signal_url);

}  // namespace tq::core
