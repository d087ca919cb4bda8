#pragma once
// The host end of a session's "input" channel: reads each InputEvent, lets through what the
// viewer's rights allow, records the viewer's pointer and last press, hands accepted events to
// the input thread and asks the capture for a burst after everything but a plain mouse move.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "tq-base/clock.hpp"
#include "tq-core/session/session_channel.hpp"
#include "tq-core/session/session_shared.hpp"
#include "tq-proto/input.hpp"

namespace tq::core::session {

// The bit a viewer button takes in the held-button set: left 0, right 1, middle 2,
// {"other": n} 3 + n mod 24.
std::uint32_t button_bit(const proto::MouseButton& button);

// Whether a key event without the system_keys right is let through: not with meta held, not
// for "Meta…", "OS…" or "ContextMenu", not for "Escape" with ctrl held.
bool passes_shell_key_filter(const std::string& code, const proto::KeyModifiers& modifiers);

// The rules of one input channel, without I/O.
class InputGate {
 public:
  struct Verdict {
    bool accept = false;
    bool record_pointer = false;  // a mouse move, press or release: the viewer's pointer
    bool press = false;           // counts as a press of the viewer
    bool boost = false;           // asks the capture for a burst
  };
  // For an event of a proven viewer with the rights read for this message.
  Verdict check(const proto::InputEvent& event, const proto::SessionPermissions& rights);
  std::uint32_t pressed_buttons() const { return pressed_buttons_; }

 private:
  std::uint32_t pressed_buttons_ = 0;
};

// The instant of the last press of any viewer of this process (the later one wins).
void record_viewer_press(base::TimePoint now);
// True while the last press is less than one second old (or in the future).
bool pressed_recently(base::TimePoint now);
// The instant of that last press, if there was one: for readers on a clock of their own.
std::optional<base::TimePoint> last_viewer_press();
// For tests: forgets the last press.
void forget_viewer_presses();

// Stores the viewer's new rights; when `keyboard_mouse` is withdrawn, the input thread lets go
// of every key and button the viewer holds at once.
void update_session_permissions(SessionShared& shared, proto::SessionPermissions permissions);

// Also lets go of what the viewer holds whenever `permissions_changed` finds `keyboard_mouse`
// withdrawn.
boost::asio::awaitable<void> handle_input_channel(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<SessionChannel> channel);
// The same over the session's own "input" channel.
boost::asio::awaitable<void> input_channel_task(std::shared_ptr<SessionShared> shared,
                                                std::shared_ptr<webrtc::DataChannel> channel);

}  // namespace tq::core::session
