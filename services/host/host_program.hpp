#pragma once
// The small host program that runs while the desktop program is not built: one host service
// on this computer, its requests shown and decided on the terminal.

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"
#include "tq-core/host/host_state.hpp"
#include "tq-core/signaling/web_url.hpp"
#include "tq-core/webrtc_util/ice_helpers.hpp"

namespace tq::host {

using core::IceServer;

using core::default_ice_servers;
using core::kPublicStunHosts;

// "Device ID must have at least 6 digits" or "A session PIN is required".
tq::Result<void> check_start(const std::string& device_id, const std::string& pin);

using core::names_embedded_server;

// A device ID from 100000000 to 999999999, a PIN of six characters from
// "abcdefghjkmnpqrstuvwxyz23456789", a device key of 32 hex digits.
std::string draw_device_id();
std::string draw_pin();
std::string draw_device_key();

// The rights named in a comma-separated list of `SessionPermissions` field names, or none for
// "none"; nullopt when a name is not one of them.
std::optional<core::SessionPermissions> parse_rights(const std::string& text);

// The shell's decisions on a terminal: "help", and codes while `unattended_enabled`, are
// accepted at once with the default permissions; others wait for "accept <viewer>" or
// "decline <viewer>" on the input, and are refused after 60 seconds. A tunnel accepted by
// the person is granted its tunnels. "accept <viewer> <rights>" grants exactly the rights
// named (see parse_rights) in place of the defaults.
class TerminalHostEvents : public core::HostEvents {
 public:
  using Print = std::function<void(const std::string&)>;
  TerminalHostEvents(Print print, tq::base::Clock& clock)
      : print_(std::move(print)), clock_(clock) {}

  core::PendingDecision incoming(const core::IncomingRequest& request,
                                 core::SessionPermissions defaults) override;
  void session_started(const core::SessionInfo& info) override;
  void session_connected(const core::SessionInfo& info) override;
  void session_ended(const std::string& viewer_id, const std::string& reason) override;
  void registered(const std::string& device_id) override;
  void signaling_changed(bool connected) override;
  void call_signal(const std::string& viewer_id, const proto::JsonValue& data) override;

  // One line typed by the person; false when it named no waiting request.
  bool handle_line(const std::string& line);
  // Refuses every request that has waited 60 seconds; call on a tick.
  void expire_due();

  static constexpr auto kShellDecisionLimit = std::chrono::seconds(60);

 private:
  struct Waiting {
    core::DecisionReply reply;
    core::SessionPermissions defaults;
    bool tunnel = false;
    tq::base::TimePoint deadline{};
  };
  Print print_;
  tq::base::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Waiting> waiting_;
};

}  // namespace tq::host
