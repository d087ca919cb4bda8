#pragma once
// The injection rules of the input thread: viewer events in, batches of synthetic input records
// out to an InputSink. Keeps what the viewer holds pressed, so that a key-up releases exactly
// what its key-down pressed and everything still held can be released at the end.
// Used on the input thread only.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tq-platform/capture/capture.hpp"  // DesktopRect: where the shared picture lies
#include "tq-platform/input/key_code.hpp"
#include "tq-platform/sys/input_sink.hpp"
#include "tq-proto/input.hpp"

namespace tq::platform {

// The host button a viewer button presses. Browsers number the back and forward buttons 3 and
// 4; they press the host's back and forward buttons, not the middle one, which on X11 pastes the
// selection into whatever lies under the pointer. Every other button is the middle one.
enum class HostButton : std::uint8_t { kLeft, kRight, kMiddle, kBack, kForward };
HostButton host_button(const proto::MouseButton& button);

// The normalised absolute position (0..65535 on each axis of the virtual desktop) of the
// fractions x, y of `area`; none when a value is not finite.
std::optional<std::pair<std::int32_t, std::int32_t>> normalised_position(
    double x, double y, const DesktopRect& area, const sys::VirtualScreen& screen);

// Wheel records for viewer deltas (100 units a notch; positive delta_y scrolls down).
std::vector<sys::InputRecord> wheel_records(double delta_x, double delta_y);

// The text as exactly one Unicode scalar value that is not a control character, else none.
std::optional<char32_t> one_character(std::string_view key);

// A special-key combination lower-cased as the table compares it; none when it cannot match.
std::optional<std::string> lower_combo(std::string_view combo);

// Whether a key press is one of the host's system keys: Super+L (locks the desktop),
// Ctrl+Alt+Delete (the secure attention sequence by hand), Ctrl+Alt+F1 to F12 (a console
// switch) and Ctrl+Alt+Backspace (ends the X server where that is enabled).
bool is_system_key_press(std::string_view code, bool ctrl, bool alt, bool meta);

// What a special-key combination does.
struct SpecialKeyAction {
  enum class Kind : std::uint8_t { kNone, kSecureAttention, kLock, kKeys } kind = Kind::kNone;
  std::vector<VirtualKey> keys;  // for kKeys: pressed in order, released in reverse
};
SpecialKeyAction special_key_action(std::string_view combo);

// Clipboard texts longer than this (in Unicode scalar values) are not typed.
inline constexpr std::size_t kMaxPasteChars = 100'000;
// Clipboard typing sends a batch once it holds this many records.
inline constexpr std::size_t kPasteBatchRecords = 512;

class InputInjection {
 public:
  explicit InputInjection(sys::InputSink& sink) : sink_(sink) {}
  ~InputInjection();  // releases everything still held
  InputInjection(const InputInjection&) = delete;
  InputInjection& operator=(const InputInjection&) = delete;

  void mouse_move(double x, double y, const DesktopRect& area);
  void mouse_button(const proto::MouseButton& button, bool down, double x, double y,
                    const DesktopRect& area);
  void mouse_wheel(double delta_x, double delta_y);
  void key(bool down, std::string_view key, std::string_view code, bool ctrl, bool alt, bool meta);
  void special_key(std::string_view combo);
  void clipboard_paste(std::string_view text);
  // One event of the input channel, by its variant.
  void handle(const proto::InputEvent& event, const DesktopRect& area);

  // Releases every key and button the viewer still holds, in one batch.
  void release_all();

  bool holds_anything() const { return !held_keys_.empty() || !held_buttons_.empty(); }

 private:
  void send(const std::vector<sys::InputRecord>& batch);
  sys::KeyRecord key_record(VirtualKey key, bool up);
  void append_text(std::u16string_view units, std::vector<sys::InputRecord>& batch) const;
  bool holds_any(std::initializer_list<std::uint16_t> keys) const;

  sys::InputSink& sink_;
  // By physical key (the event's code), in the order pressed: the virtual key its key-down
  // pressed. A handful at most, so a list.
  std::vector<std::pair<std::string, VirtualKey>> held_keys_;
  // By host button: the viewer buttons holding it (several viewer buttons share the middle one),
  // each as kind × 256 + number.
  std::map<HostButton, std::set<std::uint16_t>> held_buttons_;
};

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string to_utf16(std::string_view text);

}  // namespace tq::platform
