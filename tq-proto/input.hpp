#pragma once
// The messages of the "input" data channel, viewer to host: eight variants in a fixed order
// (the input thread relies on the numbering 0 to 7).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tq-base/result.hpp"
#include "tq-proto/json.hpp"

namespace tq::proto {

// "left", "right", "middle", or {"other": n} with an 8-bit button number.
struct MouseButton {
  enum class Kind : uint8_t { kLeft, kRight, kMiddle, kOther };
  Kind kind = Kind::kLeft;
  uint8_t other = 0;  // the button number of kOther

  static MouseButton left() { return {Kind::kLeft, 0}; }
  static MouseButton right() { return {Kind::kRight, 0}; }
  static MouseButton middle() { return {Kind::kMiddle, 0}; }
  static MouseButton other_button(uint8_t n) { return {Kind::kOther, n}; }
  bool operator==(const MouseButton& o) const {
    return kind == o.kind && (kind != Kind::kOther || other == o.other);
  }
};

// The modifier state of a key event, in wire order.
struct KeyModifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  bool operator==(const KeyModifiers&) const = default;
};

namespace input {

// x and y are fractions 0..1 across the shared picture (0,0 top-left); values outside pass
// the reader and are clamped by the input thread.
struct MouseMove {
  double x = 0;
  double y = 0;
  uint32_t display_id = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseDown {
  MouseButton button;
  double x = 0;
  double y = 0;
  uint32_t display_id = 0;
  bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
  MouseButton button;
  double x = 0;
  double y = 0;
  uint32_t display_id = 0;
  bool operator==(const MouseUp&) const = default;
};
// 100 for one notch; positive moves right and down.
struct MouseWheel {
  double delta_x = 0;
  double delta_y = 0;
  bool operator==(const MouseWheel&) const = default;
};
struct KeyDown {
  std::string key;   // the character typed or the key's name
  std::string code;  // the physical key's code, such as "KeyA"
  KeyModifiers modifiers;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  std::string key;
  std::string code;
  KeyModifiers modifiers;
  bool operator==(const KeyUp&) const = default;
};
// A named key combination such as "ctrl+alt+del", compared without regard to case.
struct SpecialKey {
  std::string combo;
  bool operator==(const SpecialKey&) const = default;
};
struct ClipboardPaste {
  std::string text;
  bool operator==(const ClipboardPaste&) const = default;
};

}  // namespace input

using InputEvent =
    std::variant<input::MouseMove, input::MouseDown, input::MouseUp, input::MouseWheel,
                 input::KeyDown, input::KeyUp, input::SpecialKey, input::ClipboardPaste>;

inline constexpr size_t kInputVariantCount = 8;
extern const std::string_view kInputVariantNames[kInputVariantCount];

// The number 0-7 of an exact variant name.
std::optional<size_t> identify_input_variant(std::string_view name);

// Reads one whole "input" data-channel message.
tq::Result<InputEvent, json::ReadError> parse_input_event(std::string_view bytes);
tq::Result<InputEvent, json::ReadError> parse_input_event(std::span<const uint8_t> bytes);

// Compact JSON text of the event, as the viewer end lays it out. Never fails.
std::string input_event_to_json(const InputEvent& event);

// The readers under parse_input_event.
json::Read<InputEvent> read_input_event_payload(size_t variant, const json::Value& payload);
json::Read<KeyModifiers> read_key_modifiers(const json::Value& v);
json::Read<MouseButton> read_mouse_button(const json::Value& v);

}  // namespace tq::proto
