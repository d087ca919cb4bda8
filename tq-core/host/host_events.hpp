#pragma once
// What the host service tells the desktop shell, and the shell's answer to a viewer's request.
// The shell implements HostEvents; the host keeps one shared reference for its whole life.

#include <memory>
#include <string>
#include <utility>

#include "tq-proto/records.hpp"
#include "webrtc/runtime/message_queue.hpp"

namespace tq::core {

using proto::SessionPermissions;

// A viewer's request as the host hands it to the shell and to the session: texts cleaned.
struct IncomingRequest {
  std::string viewer_id;
  std::string caller_name;   // never empty
  std::string auth_type;     // "pin", "help", "account", "unattended" or "prompt"
  std::string session_kind;  // "desktop", "tunnel" or "files"
  bool unattended_enabled = false;
  bool operator==(const IncomingRequest&) const = default;
};

// Accepted with the granted permissions, or refused (declined and expired alike).
struct IncomingDecision {
  bool accepted = false;
  SessionPermissions permissions;

  static IncomingDecision accept(SessionPermissions p) { return {true, p}; }
  static IncomingDecision refuse() { return {}; }
};

// The shell's end of one pending decision: used at most once; dropping it unused refuses.
using DecisionReply = webrtc::QueueSender<IncomingDecision>;
using DecisionQueue = webrtc::MessageQueue<IncomingDecision>;

// The host's end: what `incoming` returns and the admission waits on.
struct PendingDecision {
  std::shared_ptr<DecisionQueue> queue;

  // A decision that is already made.
  static PendingDecision decided(IncomingDecision decision);
};

// A fresh pending decision and the reply that settles it.
std::pair<PendingDecision, DecisionReply> make_pending_decision();

struct SessionInfo;

class HostEvents {
 public:
  virtual ~HostEvents() = default;
  // The decision for one request; the host waits for it at most 90 seconds.
  virtual PendingDecision incoming(const IncomingRequest& request,
                                   SessionPermissions default_permissions) = 0;
  virtual void session_started(const SessionInfo& info) = 0;
  virtual void session_connected(const SessionInfo& info) = 0;
  virtual void session_ended(const std::string& viewer_id, const std::string& reason) = 0;
  virtual void registered(const std::string& device_id) = 0;
  virtual void signaling_changed(bool connected) = 0;
  // `data` is the JSON value the viewer sent, as received.
  virtual void call_signal(const std::string& viewer_id, const proto::JsonValue& data) = 0;
};

}  // namespace tq::core
