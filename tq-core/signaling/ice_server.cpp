/*
 * Filters ICE server records by their URLs. build_ice_server checks one record URL by URL, so a
 * bad URL costs only itself, and sanitize_ice_servers applies it to a list and keeps the survivors
 * in order.
 */
#include "tq-core/signaling/ice_server.hpp"

#include "rtc/ice/url.hpp"
#include "tq-base/text.hpp"
#include "tq-core/webrtc_util/ice_helpers.hpp"

namespace tq::core {

std::optional<IceServer> build_ice_server(std::vector<std::string> urls,
                                          std::optional<std::string> username,
                                          std::optional<std::string> credential) {
  // An empty text counts as absent, so the TURN check below refuses it too.
  if (username && username->empty()) username.reset();
  if (credential && credential->empty()) credential.reset();
  IceServer server;
  bool any_turn = false;
  for (auto& raw : urls) {
    // The limit counts kept URLs: two bad ones followed by eight good ones still give eight.
    if (server.urls.size() == kMaxIceServerUrls) break;
    std::string url(base::trim_white_space(raw));
    if (url.empty() || url.size() > kMaxIceUrlBytes) continue;
    std::string scheme = split_url_scheme(url);
    bool turn = scheme == "turn" || scheme == "turns";
    if (!turn && scheme != "stun" && scheme != "stuns") continue;
    // A TURN URL without a full login is dropped, while STUN URLs of the same record stay.
    if (turn && (!username || !credential)) continue;
    // The stack's own parser, so that what is kept here is what a peer connection takes; it
    // leaves a STUN URL's '?' part unchecked, and the URL keeps it.
    if (!rtc::ice::parse_url(url)) continue;
    any_turn = any_turn || turn;
    server.urls.push_back(std::move(url));
  }
  if (server.urls.empty()) return std::nullopt;
  // With only STUN URLs kept, the login is left out of the result.
  if (any_turn) {
    server.username = std::move(username);
    server.credential = std::move(credential);
  }
  return server;
}

std::vector<IceServer> sanitize_ice_servers(const std::vector<IceServer>& servers) {
  std::vector<IceServer> out;
  for (const auto& s : servers) {
    if (out.size() == kMaxIceServers) break;
    auto cleaned = build_ice_server(s.urls, s.username, s.credential);
    if (cleaned) out.push_back(std::move(*cleaned));
  }
  return out;
}

}  // namespace tq::core
