#pragma once
// Incoming connection requests: refused at once when the viewer is already known, when the
// session limit is reached or after too many wrong codes; otherwise handed to the shell, and
// once accepted answered, entered into the session map and started. Also the two time-window
// logs the sessions feed: failed code proofs (the lockout) and relay admissions.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tq-core/host/host_state.hpp"

namespace tq::core {

inline constexpr size_t kSessionLimit = 8;
inline constexpr auto kFailureWindow = std::chrono::seconds(600);
inline constexpr int32_t kLockoutThreshold = 20;
// What a code attempt under way may still add: one failed proof.
inline constexpr int32_t kOutstandingCodeWeight = 4;
inline constexpr auto kRelayWindow = std::chrono::seconds(60);
inline constexpr size_t kRelayAdmissionsPerWindow = 6;
inline constexpr auto kDecisionDeadline = std::chrono::seconds(90);
inline constexpr size_t kMaxCallerNameChars = 60;
inline constexpr const char* kDefaultCallerName = "Remote Viewer";

inline constexpr const char* kHostBusy = "The host is busy";
inline constexpr const char* kTooManyWrongCodes =
    "Too many wrong codes. Try again in a few minutes.";
inline constexpr const char* kHostDeclined = "The host declined the connection";

// Runs on the manager's task and never waits; the wait for the decision is a task of its own.
void admit_incoming_request(std::shared_ptr<HostState> state,
                            std::shared_ptr<SignalingClient> client,
                            msg::IncomingConnectionRequest request);

boost::asio::awaitable<void> handle_incoming_request(
    std::shared_ptr<HostState> state, std::shared_ptr<SignalingClient> client,
    IncomingRequest request, std::optional<std::vector<IceServer>> ice_servers);

// True when requests that need a code are refused; drops entries 600 s old.
bool is_locked_out(HostState& state);
void record_auth_failure(HostState& state, int32_t weight);
// Settles the viewer's code attempt: it no longer weighs 4, and `weight` (if above 0) is
// recorded in its place under the same lock. The session calls it once: with 0 on a proof or
// an end from the host's side, with what it records otherwise.
void settle_code_attempt(HostState& state, const std::string& viewer_id, int32_t weight);

// At most 6 unproven viewers get relay servers within 60 s.
bool admit_within_minute(HostState& state, const std::string& label);
// A viewer that proved its code leaves the relay log.
void remove_relay_admissions(HostState& state, const std::string& label);

// The caller name without control characters, at most 60 characters; "Remote Viewer" when
// nothing but white space is left.
std::string clean_caller_name(const std::optional<std::string>& name);
// "pin", "help", "account" or "unattended" exactly; "prompt" for anything else.
std::string fix_auth_type(const std::optional<std::string>& auth_type);

}  // namespace tq::core
