#pragma once
// The host end of a session's "control" channel: the task that admits the viewer by the key
// exchange and then obeys its control messages (control_dispatch.hpp).
//
// Until the viewer has proved its code (or at once for "prompt"), only AuthStart, AuthConfirm
// and StopSession act, and nothing goes to the viewer but AuthReply, AuthResult and the end.
// Every failed exchange costs weight 4 in the host's failure log and ends the task; the viewer
// has no second try in a session, and a second AuthStart is a failure as well.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "tq-core/host/host_state.hpp"
#include "tq-core/pake/pake.hpp"
#include "tq-core/session/session_channel.hpp"
#include "tq-core/session/session_shared.hpp"

namespace tq::core::session {

// The viewer as its connection request admitted it; copied into the control task.
struct ViewerRecord {
  std::string viewer_id;
  std::string caller_name;
  std::string auth_type;  // "pin", "unattended", "help", "account" or "prompt"
  std::string session_kind;
};

// What the control task and the code it calls work with.
struct ControlContext {
  ViewerRecord viewer;
  std::shared_ptr<SessionChannel> channel;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<HostState> host;
};

// The admission gate's rules, without I/O: which messages act before the proof, and what the
// exchange answers.
class ControlAdmission {
 public:
  ControlAdmission(std::string admitted_kind, std::function<pake::Scalar()> draw_y = {});

  struct Step {
    enum class Kind : std::uint8_t {
      kIgnore,  // dropped without answer
      kReply,   // send `reply`
      kProven,  // the viewer proved `kind`
      kFailed,  // the exchange failed; `warn` for failures of AuthConfirm
      kStop,    // the viewer's StopSession
    };
    Kind kind = Kind::kIgnore;
    std::optional<proto::control::AuthReply> reply;
    std::string proved_kind;
    bool warn = false;
  };

  // `secrets` and the fingerprints are read only for AuthStart.
  Step on_message(const proto::ControlMessage& message, const pake::HostSecrets& secrets,
                  const std::string& host_device_id, const std::string& host_fingerprint,
                  const std::string& viewer_fingerprint);

 private:
  pake::PakeHostExchange exchange_;
};

// The secrets of the host's settings, the first-aid one only while `now` lies before its expiry.
pake::HostSecrets host_secrets(HostState& host, base::TimePoint now);

// Writes the message as JSON text on `channel`, waiting for room; failures are dropped.
boost::asio::awaitable<void> send_control_message_on(std::shared_ptr<SessionChannel> channel,
                                                     proto::ControlMessage message);

// The control task; ends with the channel, after StopSession, after a failed exchange, or at
// the first event after `stop_requested` is set.
boost::asio::awaitable<void> handle_control_channel(ViewerRecord viewer,
                                                    std::shared_ptr<SessionChannel> channel,
                                                    std::shared_ptr<SessionShared> shared,
                                                    std::shared_ptr<HostState> host);

// The control task over the session's own "control" channel, in the form the session body
// starts its side tasks with.
boost::asio::awaitable<void> control_channel_task(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<webrtc::DataChannel> channel,
                                                  std::shared_ptr<HostState> host,
                                                  IncomingRequest request);

}  // namespace tq::core::session
