#pragma once
// The JSON forms of ICE server records: lists in signaling messages, and the entries of the
// "/api/ice" answer. Reading is lenient: an entry that does not read is skipped.

#include <optional>
#include <string>
#include <vector>

#include "tq-core/signaling/ice_server.hpp"
#include "tq-proto/json.hpp"

namespace tq::core {

// A list of IceServer records as received (not cleaned), at most 16; none unless `value` is
// an array. An entry is an object {"urls", "username", "credential"} or an array of those
// values in that order; one that fails is skipped.
std::optional<std::vector<IceServer>> ice_servers_from_value(const tq::proto::json::Value& value);

// The "iceServers" entries of an "/api/ice" answer, each cleaned by build_ice_server; at most
// 16 servers. `values` must be an array.
std::vector<IceServer> ice_servers_from_wire(const tq::proto::json::Value& values);

// Appends the list: [{"urls":[...],"username":...,"credential":...}], user name and
// credential left out when absent.
void write_ice_server_list(std::string& out, const std::vector<IceServer>& servers);
std::string serialize_ice_server_list(const std::vector<IceServer>& servers);

// The reply of "/api/ice" as read: "success" and "iceServers", each absent when missing or
// null. `ice_servers` is the array's value view; valid while the document lives.
struct WireIceResponse {
  std::optional<bool> success;
  std::optional<tq::proto::json::Value> ice_servers;
};
tq::proto::json::Read<WireIceResponse> read_wire_ice_response(const tq::proto::json::Value& v);

}  // namespace tq::core
