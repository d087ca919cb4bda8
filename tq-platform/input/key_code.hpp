#pragma once
// The fixed table from W3C KeyboardEvent.code names to Windows virtual keys. The virtual keys
// and their extended-key flags are the injection rules' vocabulary on every platform; an OS
// backend translates them (x11/x11_keymap.hpp on X11).

#include <cstdint>
#include <optional>
#include <string_view>

namespace tq::platform {

struct VirtualKey {
  std::uint16_t vk = 0;
  bool extended = false;  // the key's records carry KEYEVENTF_EXTENDEDKEY
  bool operator==(const VirtualKey&) const = default;
};

// Exact, case-sensitive match on the whole code text; none for names the table lacks.
std::optional<VirtualKey> key_code_to_virtual_key(std::string_view code);

// Virtual-key codes the rules name.
namespace vk {
inline constexpr std::uint16_t kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kShift = 0x10,
                               kControl = 0x11, kMenu = 0x12, kPause = 0x13, kCapital = 0x14,
                               kEscape = 0x1B, kSpace = 0x20, kPrior = 0x21, kNext = 0x22,
                               kEnd = 0x23, kHome = 0x24, kLeft = 0x25, kUp = 0x26, kRight = 0x27,
                               kDown = 0x28, kSnapshot = 0x2C, kInsert = 0x2D, kDelete = 0x2E,
                               kLWin = 0x5B, kRWin = 0x5C, kApps = 0x5D, kNumpad0 = 0x60,
                               kMultiply = 0x6A, kAdd = 0x6B, kSubtract = 0x6D, kDecimal = 0x6E,
                               kDivide = 0x6F, kF1 = 0x70, kF4 = 0x73, kF12 = 0x7B, kNumLock = 0x90,
                               kScroll = 0x91, kLShift = 0xA0, kRShift = 0xA1, kLControl = 0xA2,
                               kRControl = 0xA3, kLMenu = 0xA4, kRMenu = 0xA5, kVolumeMute = 0xAD,
                               kVolumeDown = 0xAE, kVolumeUp = 0xAF, kMediaNextTrack = 0xB0,
                               kMediaPrevTrack = 0xB1, kMediaStop = 0xB2, kMediaPlayPause = 0xB3,
                               kOem1 = 0xBA, kOemPlus = 0xBB, kOemComma = 0xBC, kOemMinus = 0xBD,
                               kOemPeriod = 0xBE, kOem2 = 0xBF, kOem3 = 0xC0, kOem4 = 0xDB,
                               kOem5 = 0xDC, kOem6 = 0xDD, kOem7 = 0xDE, kOem102 = 0xE2;
}  // namespace vk

}  // namespace tq::platform
