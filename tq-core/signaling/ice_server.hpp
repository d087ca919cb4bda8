#pragma once
// ICE server records: what signaling messages carry and peer connections are configured with,
// and the cleaning rule that every record from outside passes before it is used.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tq::core {

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  bool operator==(const IceServer&) const = default;
};

inline constexpr size_t kMaxIceServers = 16;
inline constexpr size_t kMaxIceServerUrls = 8;
inline constexpr size_t kMaxIceUrlBytes = 512;

// Cleans one received server: trimmed, checked STUN/TURN URLs (at most 8), and a user name
// and credential only where a TURN URL needs them. None when no URL survives.
std::optional<IceServer> build_ice_server(std::vector<std::string> urls,
                                          std::optional<std::string> username,
                                          std::optional<std::string> credential);

// build_ice_server over a copy of each record; the first 16 that survive.
std::vector<IceServer> sanitize_ice_servers(const std::vector<IceServer>& servers);

}  // namespace tq::core
