#pragma once
// Small ICE helpers shared by the host session, the ICE choice and the record cleaning.

#include <string>
#include <string_view>
#include <vector>

#include "tq-core/signaling/ice_server.hpp"

namespace tq::core {

// Where a session's ICE servers came from; the text is what the log shows.
enum class IceSource { FromSignalingServer, FreshFromApi, ConfiguredList };
std::string_view ice_source_text(IceSource source);

struct IceChoice {
  std::vector<IceServer> servers;
  bool has_turn = false;
  IceSource source = IceSource::ConfiguredList;
};

// The text before the first ':' (all of it without one), ASCII letters lowered.
std::string split_url_scheme(std::string_view url);

// A user name and a credential, both non-empty, and a "turn" or "turns" URL.
bool is_turn_server(const IceServer& server);

// The list as given when it already holds a TURN server; otherwise with a copy of every
// configured TURN server appended, in the configured order.
IceChoice merge_ice_servers(std::vector<IceServer> servers, IceSource source,
                            const std::vector<IceServer>& configured);

// The three public STUN host names of the default ICE list (a setting: tests give their own).
extern const std::vector<std::string> kPublicStunHosts;

// One server with "stun:<host>:19302" for each host; then, when QUORVANE_TURN_URL holds more
// than white space, a server of its comma-separated URLs with QUORVANE_TURN_USERNAME and
// QUORVANE_TURN_CREDENTIAL. Reads the environment at each call.
std::vector<IceServer> default_ice_servers(
    const std::vector<std::string>& stun_hosts = kPublicStunHosts);

}  // namespace tq::core
