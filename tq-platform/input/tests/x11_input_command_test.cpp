/*
 * Checks how the X11 side starts a fixed command and how it turns keys and characters into
 * keysyms. The command test feeds run_fixed_command lists of candidates and reads its error texts.
 * The keysym tests chain key_code_to_virtual_key into virtual_key_to_keysym, so a key added to one
 * table but not the other shows up here, once its code is in the list.
 */
#include <gtest/gtest.h>

#include <string>

#include "tq-platform/input/key_code.hpp"
#include "tq-platform/x11/x11_input.hpp"
#include "tq-platform/x11/x11_keymap.hpp"

namespace tq::platform::x11 {
namespace {

TEST(LockCommand, RunsTheFirstInstalledLockerWithoutAShell) {
  // The missing first program is passed over and the second one runs. Its argument stays one
  // piece, semicolon included, because no shell splits it.
  EXPECT_TRUE(run_fixed_command({{"/nonexistent/locker"}, {"/bin/true", "ignored; rm -rf /"}}));
  // A program that starts but ends with a non-zero status is an error that names it, unlike a
  // candidate that is not there.
  const auto failed = run_fixed_command({{"/bin/false"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "/bin/false failed with status 1");
  // Relative names are never looked up on PATH.
  const auto none = run_fixed_command({{"true"}, {"/nonexistent/locker", "lock"}});
  // Both candidates are passed over, the first for lacking a full path and the second for not
  // existing, so the error is about having no locker rather than about a status.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no screen locker is installed");
}

TEST(X11Keysyms, EveryKeyOfTheTableHasOne) {
  std::vector<std::string> codes;
  for (char c = 'A'; c <= 'Z'; ++c) codes.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) {
    codes.push_back(std::string("Digit") + c);
    codes.push_back(std::string("Numpad") + c);
  }
  for (int f = 1; f <= 12; ++f) codes.push_back("F" + std::to_string(f));
  for (const char* c : {"Enter",
                        "Return",
                        "NumpadEnter",
                        "Tab",
                        "Space",
                        "Backspace",
                        "Escape",
                        "Pause",
                        "CapsLock",
                        "NumLock",
                        "ScrollLock",
                        "PrintScreen",
                        "Insert",
                        "Delete",
                        "Home",
                        "End",
                        "PageUp",
                        "PageDown",
                        "ArrowLeft",
                        "ArrowUp",
                        "ArrowRight",
                        "ArrowDown",
                        "ShiftLeft",
                        "ShiftRight",
                        "ControlLeft",
                        "ControlRight",
                        "AltLeft",
                        "AltRight",
                        "MetaLeft",
                        "OSLeft",
                        "MetaRight",
                        "OSRight",
                        "ContextMenu",
                        "NumpadMultiply",
                        "NumpadAdd",
                        "NumpadSubtract",
                        "NumpadDecimal",
                        "NumpadDivide",
                        "Semicolon",
                        "Equal",
                        "Comma",
                        "Minus",
                        "Period",
                        "Slash",
                        "Backquote",
                        "BracketLeft",
                        "Backslash",
                        "BracketRight",
                        "Quote",
                        "IntlBackslash",
                        "AudioVolumeMute",
                        "AudioVolumeDown",
                        "AudioVolumeUp",
                        "MediaTrackNext",
                        "MediaTrackPrevious",
                        "MediaStop",
                        "MediaPlayPause"})
    codes.push_back(c);
  // 26 letters, 10 digits, 10 numpad digits and 12 function keys make 58, and the 57 names listed
  // above bring it to 115. Change the number together with the list.
  EXPECT_EQ(codes.size(), 115u);
  for (const auto& code : codes) {
    const auto key = key_code_to_virtual_key(code);
    // This has to stop the test on failure, since the next line dereferences key.
    ASSERT_TRUE(key) << code;
    EXPECT_TRUE(virtual_key_to_keysym(key->vk, key->extended)) << code;
  }
  // Twins told apart by the extended flag.
  EXPECT_EQ(virtual_key_to_keysym(vk::kReturn, false), 0xff0du);
  EXPECT_EQ(virtual_key_to_keysym(vk::kReturn, true), 0xff8du);
  EXPECT_EQ(virtual_key_to_keysym(vk::kControl, true), 0xffe4u);
  // Virtual key 0x41 gives the keysym of the small letter a, not of the capital at 0x41.
  EXPECT_EQ(virtual_key_to_keysym(0x41, false), 0x61u);
}

TEST(X11Keysyms, CharactersBeyondLatin1AreOffsetKeysyms) {
  EXPECT_EQ(keysym_for_char(U'a'), 0x61u);
  EXPECT_EQ(keysym_for_char(U'\u00E9'), 0xE9u);
  EXPECT_EQ(keysym_for_char(U'\u03A9'), 0x010003A9u);
  EXPECT_EQ(keysym_for_char(U'\U0001F600'), 0x0101F600u);
  // U+0085 is below 0x100 but is a control code, so it takes the offset form, 0x01000000 plus the
  // code point, instead of its own value as U+00E9 does.
  EXPECT_EQ(keysym_for_char(U'\u0085'), 0x01000085u);
}

}  // namespace
}  // namespace tq::platform::x11
