/*
 * Turns the name of a physical key into a virtual-key code and an extended-key flag. Letters,
 * digits, keypad digits and F1 to F12 are worked out by arithmetic from a base code, and the other
 * names come from a table searched from the top. The lookup tries the arithmetic forms first and
 * returns at the first that fits, so "NumpadAdd" fails the keypad-digit form and goes on to the
 * table. A name that fits nowhere gives an empty result.
 */
#include "tq-platform/input/key_code.hpp"

#include <algorithm>
#include <array>

namespace tq::platform {
namespace {

// Several names may share one code, as MetaLeft and OSLeft do, and the flag can be the sole
// difference between two keys: Enter and NumpadEnter are both 0x0D.
struct Row {
  std::string_view code;
  std::uint16_t vk;
  bool extended;
};

// The rows that follow no rule (letters, digits, F-keys and keypad digits are computed).
constexpr std::array<Row, 57> kRows{{
    {"Enter", vk::kReturn, false},
    {"Return", vk::kReturn, false},
    {"NumpadEnter", vk::kReturn, true},
    {"Tab", vk::kTab, false},
    {"Space", vk::kSpace, false},
    {"Backspace", vk::kBack, false},
    {"Escape", vk::kEscape, false},
    {"Pause", vk::kPause, false},
    {"CapsLock", vk::kCapital, false},
    {"NumLock", vk::kNumLock, true},
    {"ScrollLock", vk::kScroll, false},
    {"PrintScreen", vk::kSnapshot, true},
    {"Insert", vk::kInsert, true},
    {"Delete", vk::kDelete, true},
    {"Home", vk::kHome, true},
    {"End", vk::kEnd, true},
    {"PageUp", vk::kPrior, true},
    {"PageDown", vk::kNext, true},
    {"ArrowLeft", vk::kLeft, true},
    {"ArrowUp", vk::kUp, true},
    {"ArrowRight", vk::kRight, true},
    {"ArrowDown", vk::kDown, true},
    {"ShiftLeft", vk::kLShift, false},
    {"ShiftRight", vk::kRShift, false},
    {"ControlLeft", vk::kLControl, false},
    {"ControlRight", vk::kRControl, true},
    {"AltLeft", vk::kLMenu, false},
    {"AltRight", vk::kRMenu, true},
    {"MetaLeft", vk::kLWin, true},
    {"OSLeft", vk::kLWin, true},
    {"MetaRight", vk::kRWin, true},
    {"OSRight", vk::kRWin, true},
    {"ContextMenu", vk::kApps, true},
    {"NumpadMultiply", vk::kMultiply, false},
    {"NumpadAdd", vk::kAdd, false},
    {"NumpadSubtract", vk::kSubtract, false},
    {"NumpadDecimal", vk::kDecimal, false},
    {"NumpadDivide", vk::kDivide, true},
    {"Semicolon", vk::kOem1, false},
    {"Equal", vk::kOemPlus, false},
    {"Comma", vk::kOemComma, false},
    {"Minus", vk::kOemMinus, false},
    {"Period", vk::kOemPeriod, false},
    {"Slash", vk::kOem2, false},
    {"Backquote", vk::kOem3, false},
    {"BracketLeft", vk::kOem4, false},
    {"Backslash", vk::kOem5, false},
    {"BracketRight", vk::kOem6, false},
    {"Quote", vk::kOem7, false},
    {"IntlBackslash", vk::kOem102, false},
    {"AudioVolumeMute", vk::kVolumeMute, true},
    {"AudioVolumeDown", vk::kVolumeDown, true},
    {"AudioVolumeUp", vk::kVolumeUp, true},
    {"MediaTrackNext", vk::kMediaNextTrack, true},
    {"MediaTrackPrevious", vk::kMediaPrevTrack, true},
    {"MediaStop", vk::kMediaStop, true},
    {"MediaPlayPause", vk::kMediaPlayPause, true},
}};

// "<prefix><one character in first..last>" → base + offset.
std::optional<VirtualKey> ranged(std::string_view code, std::string_view prefix, char first,
                                 char last, std::uint16_t base) {
  // The length test makes the match exact and guarantees a character for back(); an empty code
  // always fails it.
  if (code.size() != prefix.size() + 1 || !code.starts_with(prefix)) return std::nullopt;
  const char c = code.back();
  if (c < first || c > last) return std::nullopt;
  // Relies on the characters and the codes both being consecutive: "KeyC" gives 0x41 + 2 = 0x43.
  return VirtualKey{static_cast<std::uint16_t>(base + (c - first)), false};
}

std::optional<VirtualKey> function_key(std::string_view code) {
  // The length is checked before code[0] and code[1] are read. It also keeps n at 99 or less, so
  // the sum cannot overflow.
  if (code.size() < 2 || code.size() > 3 || code[0] != 'F') return std::nullopt;
  unsigned n = 0;
  for (char c : code.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // "F01" and "F0" are not key names.
  if (code[1] == '0' || n < 1 || n > 12) return std::nullopt;
  // "F12" gives 0x70 + 12 - 1 = 0x7B.
  return VirtualKey{static_cast<std::uint16_t>(vk::kF1 + n - 1), false};
}

}  // namespace

std::optional<VirtualKey> key_code_to_virtual_key(std::string_view code) {
  if (auto k = ranged(code, "Key", 'A', 'Z', 0x41)) return k;
  if (auto k = ranged(code, "Digit", '0', '9', 0x30)) return k;
  if (auto k = ranged(code, "Numpad", '0', '9', vk::kNumpad0)) return k;
  if (auto k = function_key(code)) return k;
  // All 57 entries are filled in. A declared size larger than the list would leave rows with an
  // empty name, and an empty code would then match one of them.
  auto it = std::find_if(kRows.begin(), kRows.end(), [&](const Row& r) { return r.code == code; });
  if (it == kRows.end()) return std::nullopt;
  return VirtualKey{it->vk, it->extended};
}

}  // namespace tq::platform
