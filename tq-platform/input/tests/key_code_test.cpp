/*
 * Runs the lookup from key code text to virtual key over a table of rows, one test case per row. A
 * row pairs a code with the VirtualKey it must give, or with nullopt when the code must be
 * refused, and a mismatch prints the code.
 */
#include "tq-platform/input/key_code.hpp"

#include <gtest/gtest.h>

namespace tq::platform {
namespace {

struct Case {
  const char* code;
  std::optional<VirtualKey> want;
};

class KeyCodeTable : public testing::TestWithParam<Case> {};

TEST_P(KeyCodeTable, MapsCodeToVirtualKey) {
  EXPECT_EQ(key_code_to_virtual_key(GetParam().code), GetParam().want) << GetParam().code;
}

constexpr std::nullopt_t kNone = std::nullopt;

// The second value of VirtualKey tells apart keys that share a number: Enter and NumpadEnter are
// both 0x0D, and only NumpadEnter has true. OSLeft and MetaLeft are two names for one key. Refused
// rows sit just outside the accepted runs, such as F0 and F13 around F1 to F12.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeyCodeTable,
    testing::Values(
        Case{"KeyA", VirtualKey{0x41, false}}, Case{"KeyZ", VirtualKey{0x5A, false}},
        Case{"Digit0", VirtualKey{0x30, false}}, Case{"Digit9", VirtualKey{0x39, false}},
        Case{"F1", VirtualKey{0x70, false}}, Case{"F10", VirtualKey{0x79, false}},
        Case{"F12", VirtualKey{0x7B, false}}, Case{"Numpad0", VirtualKey{0x60, false}},
        Case{"Numpad9", VirtualKey{0x69, false}}, Case{"Enter", VirtualKey{0x0D, false}},
        Case{"NumpadEnter", VirtualKey{0x0D, true}}, Case{"OSLeft", VirtualKey{0x5B, true}},
        Case{"MetaLeft", VirtualKey{0x5B, true}}, Case{"ControlRight", VirtualKey{0xA3, true}},
        Case{"ControlLeft", VirtualKey{0xA2, false}}, Case{"ArrowLeft", VirtualKey{0x25, true}},
        Case{"NumpadDivide", VirtualKey{0x6F, true}},
        Case{"IntlBackslash", VirtualKey{0xE2, false}},
        Case{"MediaTrackPrevious", VirtualKey{0xB1, true}},
        Case{"MediaPlayPause", VirtualKey{0xB3, true}},
        // Not in the table: exact, case-sensitive, whole text.
        Case{"keya", kNone}, Case{"KeyA ", kNone}, Case{"", kNone}, Case{"Keya", kNone},
        Case{"F13", kNone}, Case{"F0", kNone}, Case{"F01", kNone}, Case{"Digit10", kNone},
        Case{"NumpadEqual", kNone}, Case{"NumpadComma", kNone}, Case{"IntlRo", kNone},
        Case{"IntlYen", kNone}, Case{"BrowserBack", kNone}, Case{"Key", kNone}));

}  // namespace
}  // namespace tq::platform
