#pragma once
// One running host session as the host service keeps it: the sending ends of its command
// channel and signaling inbox, and what is shown of it. The session task owns the receiving
// ends; both channels are unbounded, so a send never waits and is lost once the session ended.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "tq-core/signaling/message_queue.hpp"
#include "tq-proto/records.hpp"
#include "webrtc/runtime/message_queue.hpp"

namespace tq::core {

struct SessionInfo {
  std::string viewer_id;
  std::string caller_name;
  std::string auth_type;
  std::string session_kind;
  uint64_t started_at = 0;  // whole seconds since 1970-01-01 00:00 UTC
  proto::SessionPermissions permissions;
  bool connected = false;
  bool authenticated = false;
  bool operator==(const SessionInfo&) const = default;
};

namespace command {
struct Quality {
  proto::QualityPreset preset;
};
struct Source {
  bool is_window = false;
  uint32_t id = 0;  // the display or the window
};
struct End {
  std::string reason;  // becomes the session's end reason
};
struct Permissions {
  proto::SessionPermissions permissions;
};
struct CallSignal {
  proto::JsonValue data;  // passed to the viewer as it is
};
}  // namespace command

using SessionCommand = std::variant<command::Quality, command::Source, command::End,
                                    command::Permissions, command::CallSignal>;
using CommandQueue = webrtc::MessageQueue<SessionCommand>;
using CommandSender = webrtc::QueueSender<SessionCommand>;

class SessionEntry {
 public:
  SessionEntry(CommandSender commands, QueueSender inbox, SessionInfo info)
      : commands_(std::move(commands)), inbox_(std::move(inbox)), info_(std::move(info)) {}

  // Lost without a word once the session has ended.
  void send_command(SessionCommand command) const { commands_.push(std::move(command)); }
  // Answer, IceCandidate and EndSession of this entry's viewer; false when the session is gone.
  bool deliver(SignalingMessage message) const {
    return inbox_.push(std::move(message)) == PushResult::Ok;
  }

  SessionInfo info() const {
    std::lock_guard lock(mutex_);
    return info_;
  }
  // Runs `f` on the record under the entry's lock.
  template <class F>
  auto with_info(F&& f) {
    std::lock_guard lock(mutex_);
    return f(info_);
  }

 private:
  CommandSender commands_;
  QueueSender inbox_;
  mutable std::mutex mutex_;
  SessionInfo info_;
};

}  // namespace tq::core
