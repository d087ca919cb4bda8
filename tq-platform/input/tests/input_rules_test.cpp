/*
 * Tests the rules that turn pointer, wheel, key, shortcut and paste input into records for a sink.
 * Calls go through an injection object that remembers what it holds down, and the tests compare
 * the batches a recording sink collected. One batch stands for one send, so the nesting of the
 * expected lists matters as much as their records. Held state carries over between calls on the
 * same object, which is why the parameterised tests build a fresh pair for each case. The position
 * and wheel conversions are also tested directly, as functions without a sink.
 */
#include "tq-platform/input/input_rules.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "tq-platform/fake/recording_input_sink.hpp"

namespace tq::platform {
namespace {

using sys::InputRecord;
using sys::KeyRecord;
using sys::MouseRecord;
using Batches = std::vector<std::vector<InputRecord>>;
namespace mf = sys::mouse_flag;
namespace kf = sys::key_flag;

constexpr std::uint32_t kMoveFlags = 0xC001;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const DesktopRect kFullHd{0, 0, 1920, 1080};

// The expected scan code is the virtual key plus 0x100, so 0x41 pairs with 0x141 and the two
// fields cannot be confused unnoticed.
KeyRecord down(std::uint16_t v, bool ext = false) {
  return {v, static_cast<std::uint16_t>(v + 0x100), ext ? kf::kExtended : 0u};
}
// An extended key must carry its flag on the release as well as on the press.
KeyRecord up(std::uint16_t v, bool ext = false) {
  return {v, static_cast<std::uint16_t>(v + 0x100), kf::kKeyUp | (ext ? kf::kExtended : 0u)};
}
// Text goes out with virtual key 0 and the UTF-16 unit in the scan-code field, down then up. Every
// unit gives two records, so a surrogate pair gives four.
std::vector<InputRecord> typed(std::initializer_list<char16_t> units) {
  std::vector<InputRecord> out;
  for (char16_t u : units) {
    out.push_back(KeyRecord{0, u, kf::kUnicode});
    out.push_back(KeyRecord{0, u, kf::kUnicode | kf::kKeyUp});
  }
  return out;
}

// The sink must be declared before the injection object that refers to it. Members are destroyed
// in reverse order, and the injection object still sends releases to the sink from its destructor.
class InputRulesTest : public testing::Test {
 protected:
  fake::RecordingInputSink sink;
  InputInjection input{sink};
};

// x and y are fractions of the area, while area and screen are in desktop pixels. ax and ay are
// the expected absolute coordinates, from 0 to 65535 over the whole virtual screen.
struct PositionCase {
  double x, y;
  DesktopRect area;
  sys::VirtualScreen screen;
  std::int32_t ax, ay;
};

class PointerPosition : public testing::TestWithParam<PositionCase> {};

TEST_P(PointerPosition, NormalisesOverTheVirtualDesktop) {
  const auto& c = GetParam();
  const auto pos = normalised_position(c.x, c.y, c.area, c.screen);
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->first, c.ax);
  EXPECT_EQ(pos->second, c.ay);
}

// The divisor is the index of the last pixel, not the width. On the second display x is 1920 *
// 65535 / 3839 = 32776.0 and y is 540 * 65535 / 1079 = 32797.9, which rounds to 32798. The area of
// width 0 gives 100 * 65535 / 1919 = 3415.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PointerPosition,
    testing::Values(PositionCase{1, 1, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 65535, 65535},
                    PositionCase{0, 0, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0, 0},
                    PositionCase{0.5, 0, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 32785, 0},
                    // Out-of-range fractions are clamped.
                    PositionCase{-0.2, 1.7, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0, 65535},
                    // A display left of the primary one: its left edge is the virtual desktop's.
                    PositionCase{0, 0, {-1280, 0, 1280, 1024}, {-1280, 0, 3200, 1080}, 0, 0},
                    // The second of two displays side by side.
                    PositionCase{0, 0.5, {1920, 0, 1920, 1080}, {0, 0, 3840, 1080}, 32776, 32798},
                    // An area of width 0 puts every position at its x.
                    PositionCase{0.9, 0, {100, 0, 0, 1080}, {0, 0, 1920, 1080}, 3415, 0},
                    // Tiny virtual screens count as one pixel of span.
                    PositionCase{1, 1, {0, 0, 1, 1}, {0, 0, 0, 1}, 0, 0}));

// One non-finite number is enough to refuse the position, whether it comes from the pointer or
// from the area.
TEST(PointerPositionNotFinite, IsIgnored) {
  const sys::VirtualScreen s{0, 0, 1920, 1080};
  EXPECT_FALSE(normalised_position(kNaN, 0, kFullHd, s));
  EXPECT_FALSE(normalised_position(0, kInf, kFullHd, s));
  EXPECT_FALSE(normalised_position(0, 0, DesktopRect{0, 0, kNaN, 1080}, s));
}

TEST_F(InputRulesTest, MoveAndButtonsGoOutWithTheirPosition) {
  input.mouse_move(0.5, 0, kFullHd);
  // A button goes out in one batch with a move to the same place ahead of it, so nothing can come
  // between the move and the click.
  input.mouse_button(proto::MouseButton::left(), true, 1, 1, kFullHd);
  input.mouse_button(proto::MouseButton::left(), false, 1, 1, kFullHd);
  input.mouse_move(kNaN, 0.5, kFullHd);  // ignored
  EXPECT_EQ(
      sink.batches(),
      (Batches{{MouseRecord{32785, 0, 0, kMoveFlags}},
               {MouseRecord{65535, 65535, 0, kMoveFlags}, MouseRecord{65535, 65535, 0, 0xC002}},
               {MouseRecord{65535, 65535, 0, kMoveFlags}, MouseRecord{65535, 65535, 0, 0xC004}}}));
}

struct ButtonCase {
  proto::MouseButton button;
  MouseRecord press, release;
};

class ButtonMapping : public testing::TestWithParam<ButtonCase> {};

TEST_P(ButtonMapping, PressesTheHostButton) {
  fake::RecordingInputSink sink;
  InputInjection input{sink};
  input.mouse_button(GetParam().button, true, 0, 0, kFullHd);
  input.mouse_button(GetParam().button, false, 0, 0, kFullHd);
  const auto b = sink.batches();
  ASSERT_EQ(b.size(), 2u);
  // Record 0 of each batch is the move; the button record follows it at index 1.
  EXPECT_EQ(b[0][1], InputRecord{GetParam().press});
  EXPECT_EQ(b[1][1], InputRecord{GetParam().release});
}

using K = proto::MouseButton::Kind;
// Buttons 1 and 200 share the middle button's flags. Buttons 3 and 4 share one pair of flags and
// differ only in the data field, 1 or 2.
INSTANTIATE_TEST_SUITE_P(
    Buttons, ButtonMapping,
    testing::Values(
        ButtonCase{proto::MouseButton::right(), {0, 0, 0, 0xC008}, {0, 0, 0, 0xC010}},
        ButtonCase{proto::MouseButton::middle(), {0, 0, 0, 0xC020}, {0, 0, 0, 0xC040}},
        ButtonCase{proto::MouseButton::other_button(1), {0, 0, 0, 0xC020}, {0, 0, 0, 0xC040}},
        ButtonCase{proto::MouseButton::other_button(200), {0, 0, 0, 0xC020}, {0, 0, 0, 0xC040}},
        // Back and forward press the host's back and forward buttons.
        ButtonCase{proto::MouseButton::other_button(3), {0, 0, 1, 0xC080}, {0, 0, 1, 0xC100}},
        ButtonCase{proto::MouseButton::other_button(4), {0, 0, 2, 0xC080}, {0, 0, 2, 0xC100}}));

// Middle and button 7 both map to the host's middle button. The host sees one press, at the first
// of them, and one release, when the second lets go; the calls in between only move the pointer.
TEST_F(InputRulesTest, SharedHostButtonIsReleasedByTheLastViewerButton) {
  input.mouse_button(proto::MouseButton::middle(), true, 0, 0, kFullHd);
  input.mouse_button(proto::MouseButton::other_button(7), true, 0, 0,
                     kFullHd);  // already down: move only
  input.mouse_button(proto::MouseButton::middle(), false, 0, 0,
                     kFullHd);  // still held by the other
  input.mouse_button(proto::MouseButton::other_button(7), false, 0, 0, kFullHd);
  input.mouse_button(proto::MouseButton::right(), false, 0, 0,
                     kFullHd);  // never pressed: move only
  const auto b = sink.batches();
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].size(), 2u);
  EXPECT_EQ(b[1].size(), 1u);
  EXPECT_EQ(b[2].size(), 1u);
  EXPECT_EQ(b[3][1], (InputRecord{MouseRecord{0, 0, 0, 0xC040}}));
  EXPECT_EQ(b[4].size(), 1u);
  EXPECT_FALSE(input.holds_anything());
}

TEST_F(InputRulesTest, NonFiniteButtonPositionStillReleasesWithoutMoving) {
  input.mouse_button(proto::MouseButton::left(), true, 0.5, 0.5, kFullHd);
  input.mouse_button(proto::MouseButton::left(), false, kNaN, 0.5, kFullHd);
  const auto b = sink.batches();
  ASSERT_EQ(b.size(), 2u);
  // A release is not dropped for a bad position, or the button would stay down on the host. The
  // move record is left out, and the release carries 0, 0.
  EXPECT_EQ(b[1], (std::vector<InputRecord>{MouseRecord{0, 0, 0, 0xC004}}));
}

struct WheelCase {
  double dx, dy;
  std::vector<InputRecord> want;
};

class Wheel : public testing::TestWithParam<WheelCase> {};

TEST_P(Wheel, TurnsByNotchesOf120) {
  EXPECT_EQ(wheel_records(GetParam().dx, GetParam().dy), GetParam().want);
}

// The record's data field is unsigned, so a negative turn is stored as its two's complement: -120
// becomes 0xFFFFFF88.
std::uint32_t u(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// One unit of delta is 1.2 units of turn, with the sign reversed for dy only: dy 100 gives -120,
// dy -53 gives 63.6, rounded to 64, and dx 240 gives 288. Deltas below 1 in size give nothing,
// even though 0.99 * 1.2 would round to 1. With both axes turning, the vertical record comes
// first.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wheel,
    testing::Values(
        WheelCase{0, 100, {MouseRecord{0, 0, u(-120), mf::kWheel}}},
        WheelCase{0, -53, {MouseRecord{0, 0, u(64), mf::kWheel}}}, WheelCase{0, 0.5, {}},
        WheelCase{0.99, -0.99, {}},
        WheelCase{240,
                  100,
                  {MouseRecord{0, 0, u(-120), mf::kWheel}, MouseRecord{0, 0, u(288), mf::kHWheel}}},
        WheelCase{kNaN, kNaN, {}},
        // Clamped before the conversion to an integer.
        WheelCase{
            0, kInf, {MouseRecord{0, 0, u(std::numeric_limits<std::int32_t>::min()), mf::kWheel}}},
        WheelCase{1e300,
                  0,
                  {MouseRecord{0, 0, u(std::numeric_limits<std::int32_t>::max()), mf::kHWheel}}}));

// Modifiers default to false, so a step names only those the viewer reports as held with that
// event.
struct KeyStep {
  bool down;
  const char* key;
  const char* code;
  bool ctrl = false, alt = false, meta = false;
};

struct KeyCase {
  const char* name;
  std::vector<KeyStep> steps;
  Batches want;
};

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, InjectsAndReleasesWhatWasPressed) {
  fake::RecordingInputSink sink;
  {
    InputInjection input{sink};
    for (const auto& s : GetParam().steps) input.key(s.down, s.key, s.code, s.ctrl, s.alt, s.meta);
    // Both checks run while the injection object is alive. After the block its destructor would
    // release held keys and could hide a missing release.
    EXPECT_EQ(sink.batches(), GetParam().want) << GetParam().name;
    EXPECT_FALSE(input.holds_anything()) << GetParam().name;
  }
}

// A single character without ctrl is typed in full on its down, so its up adds nothing and nothing
// stays held. With ctrl, or for a named key, the virtual key goes down and comes up separately. A
// code the key table lacks falls back to text, but only if the key is one valid, printable
// character: "Dead" has four and "\xC3" is a cut-off UTF-8 sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    testing::Values(
        KeyCase{"plain letter typed", {{true, "a", "KeyA"}, {false, "a", "KeyA"}}, {typed({u'a'})}},
        KeyCase{"ctrl letter by virtual key",
                {{true, "a", "KeyA", true}, {false, "a", "KeyA", true}},
                {{down(0x41)}, {up(0x41)}}},
        KeyCase{"named key by virtual key",
                {{true, "Enter", "Enter"}, {false, "Enter", "Enter"}},
                {{down(0x0D)}, {up(0x0D)}}},
        KeyCase{"unknown code types even with alt",
                {{true, "\xC3\xA9", "", false, true}, {false, "\xC3\xA9", "", false, true}},
                {typed({u'\u00E9'})}},
        KeyCase{"astral character as surrogates",
                {{true, "\xF0\x9F\x98\x80", "IntlRo"}},
                {typed({u'\xD83D', u'\xDE00'})}},
        KeyCase{"extended key",
                {{true, "ArrowLeft", "ArrowLeft"}, {false, "ArrowLeft", "ArrowLeft"}},
                {{down(0x25, true)}, {up(0x25, true)}}},
        // The modifiers changed between down and up: the up still releases what was pressed.
        KeyCase{"ctrl let go before the key",
                {{true, "c", "KeyC", true}, {false, "c", "KeyC", false}},
                {{down(0x43)}, {up(0x43)}}},
        // Typed on its down; an up with ctrl now held releases nothing stray.
        KeyCase{"ctrl pressed before the up",
                {{true, "c", "KeyC"}, {false, "c", "KeyC", true}},
                {typed({u'c'})}},
        KeyCase{"unknown code, several characters", {{true, "Dead", "Lang9"}}, {}},
        KeyCase{"control character not typed", {{true, "\x7F", ""}}, {}},
        KeyCase{"invalid UTF-8 not typed", {{true, "\xC3", ""}}, {}},
        KeyCase{"empty key and code", {{true, "", ""}, {false, "", ""}}, {}},
        KeyCase{"up without down", {{false, "x", "KeyX", true}}, {}}),
    [](const auto& param_info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "extended key"
      // becomes "extended_key". Two cases must not end up with the same name. The cast is needed
      // because isalnum is undefined for negative char values.
      std::string n = param_info.param.name;
      for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST_F(InputRulesTest, EverythingHeldIsReleasedAtTheEnd) {
  input.key(true, "Shift", "ShiftLeft", false, false, false);
  // Ctrl is reported with X so that it is held as a virtual key; typed as text it would leave
  // nothing to release.
  input.key(true, "x", "KeyX", true, false, false);
  input.mouse_button(proto::MouseButton::left(), true, 0.1, 0.1, kFullHd);
  input.mouse_button(proto::MouseButton::other_button(4), true, 0.1, 0.1, kFullHd);
  // Drops the press batches, so the batch at index 0 below is the release.
  sink.clear();
  input.release_all();
  const auto b = sink.batches();
  ASSERT_EQ(b.size(), 1u);
  // All releases share one batch, with X before the Shift it was pressed under and the keys before
  // the buttons.
  EXPECT_EQ(b[0], (std::vector<InputRecord>{up(0x58), up(0xA0), MouseRecord{0, 0, 0, mf::kLeftUp},
                                            MouseRecord{0, 0, 2, mf::kXUp}}));
  input.release_all();
  EXPECT_EQ(sink.batches().size(), 1u);  // nothing left to release
}

// A viewer without the system-keys right may hold Ctrl and Alt and then send F1 while naming
// no modifiers; the keys held on the host make it a console switch all the same.
TEST_F(InputRulesTest, SystemKeyMadeByHeldKeysIsRefused) {
  struct Case {
    const char* code;
    bool meta_held;  // Super held instead of Ctrl and Alt
    bool refused;
  };
  const Case cases[] = {{"F1", false, true},     {"F12", false, true}, {"Backspace", false, true},
                        {"Delete", false, true}, {"KeyL", true, true}, {"Tab", false, false},
                        {"KeyC", false, false},  {"F1", true, false}};
  // Held keys affect later presses, so each case starts with its own sink and injection object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fake::RecordingInputSink s;
    InputInjection in{s};
    if (c.meta_held) {
      in.key(true, "Meta", "MetaLeft", false, false, true);
    } else {
      in.key(true, "Control", "ControlLeft", true, false, false);
      in.key(true, "Alt", "AltLeft", true, true, false);
    }
    // Counted after the modifiers went down, so the difference is the batches of the tested press
    // alone: 0 if refused, 1 if sent.
    const auto before = s.batches().size();
    // Reports no modifiers, so a refusal can only come from the keys the object itself remembers
    // as held.
    in.key(true, c.code, c.code, false, false, false);
    EXPECT_EQ(s.batches().size(), before + (c.refused ? 0 : 1));
  }
  // Named honestly, the press goes through: the session has checked the right for it.
  input.key(true, "Control", "ControlLeft", true, false, false);
  input.key(true, "Alt", "AltLeft", true, true, false);
  sink.clear();
  input.key(true, "F1", "F1", true, true, false);
  EXPECT_EQ(sink.batches(), (Batches{{down(0x70)}}));
}

TEST(InputRulesEnd, DestructionReleasesHeldKeys) {
  fake::RecordingInputSink sink;
  {
    InputInjection input{sink};
    input.key(true, "Control", "ControlRight", true, false, false);
  }
  // Read after the inner block has ended, so the second batch can only come from the destructor.
  EXPECT_EQ(sink.batches(), (Batches{{down(0xA3, true)}, {up(0xA3, true)}}));
}

// sas and locks are the expected numbers of secure-attention and lock calls. These go to the
// sink's own methods and leave no batch.
struct ComboCase {
  const char* combo;
  Batches want;
  int sas = 0, locks = 0;
};

class SpecialKeys : public testing::TestWithParam<ComboCase> {};

TEST_P(SpecialKeys, ActByTheTable) {
  fake::RecordingInputSink sink;
  InputInjection input{sink};
  input.special_key(GetParam().combo);
  EXPECT_EQ(sink.batches(), GetParam().want) << GetParam().combo;
  EXPECT_EQ(sink.secure_attentions(), GetParam().sas);
  EXPECT_EQ(sink.locks(), GetParam().locks);
}

// The whole text must match a known combination, ignoring case; a trailing space already makes it
// unknown, and unknown text does nothing. Keys go down in order and come up in reverse within a
// single batch, so no modifier is left held. Cmd shortcuts are translated: cmd+tab sends the keys
// of alt+tab, and cmd+opt+esc sends 0x11, 0x10, 0x1B. The Kelvin-sign literal is split because the
// "e" after \xAA would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Table, SpecialKeys,
    testing::Values(
        ComboCase{"ctrl+alt+del", {}, 1}, ComboCase{"CTRL+Alt+DeL", {}, 1},
        ComboCase{"ctrl+alt+delete", {}}, ComboCase{"ctrl+alt+del ", {}},
        ComboCase{"ctrl+alt+delete+keys",
                  {{down(0x11), down(0x12), down(0x2E, true), up(0x2E, true), up(0x12), up(0x11)}}},
        // The Kelvin sign lower-cases to k.
        ComboCase{"ctrl+alt+delete+\xE2\x84\xAA"
                  "eys",
                  {{down(0x11), down(0x12), down(0x2E, true), up(0x2E, true), up(0x12), up(0x11)}}},
        ComboCase{"win+l", {}, 0, 1}, ComboCase{"LOCK", {}, 0, 1},
        ComboCase{"win", {{down(0x5B, true), up(0x5B, true)}}},
        ComboCase{"win+r", {{down(0x5B, true), down(0x52), up(0x52), up(0x5B, true)}}},
        ComboCase{"win+d", {{down(0x5B, true), down(0x44), up(0x44), up(0x5B, true)}}},
        ComboCase{"win+e", {{down(0x5B, true), down(0x45), up(0x45), up(0x5B, true)}}},
        ComboCase{"cmd+space", {{down(0x5B, true), down(0x20), up(0x20), up(0x5B, true)}}},
        ComboCase{"alt+tab", {{down(0x12), down(0x09), up(0x09), up(0x12)}}},
        ComboCase{"cmd+tab", {{down(0x12), down(0x09), up(0x09), up(0x12)}}},
        ComboCase{"alt+f4", {{down(0x12), down(0x73), up(0x73), up(0x12)}}},
        ComboCase{"escape", {{down(0x1B), up(0x1B)}}},
        ComboCase{"cmd+opt+esc",
                  {{down(0x11), down(0x10), down(0x1B), up(0x1B), up(0x10), up(0x11)}}},
        ComboCase{"\xC4\xB0", {}}, ComboCase{"", {}}));

TEST_F(InputRulesTest, FailedLockIsLoggedAndNothingElseHappens) {
  // The sink still counts the failed attempt, so one lock with no batches shows that it is neither
  // repeated nor replaced by key presses.
  sink.lock_fails = true;
  input.special_key("win+l");
  EXPECT_EQ(sink.locks(), 1);
  EXPECT_TRUE(sink.batches().empty());
}

TEST_F(InputRulesTest, PasteSplitsIntoBatchesOf512) {
  // 300 characters give 600 records, sent as 512 and 88. Since 512 is even, the cut falls after
  // the 256th character and no down is parted from its up.
  input.clipboard_paste(std::string(300, 'q'));
  const auto b = sink.batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 512u);
  EXPECT_EQ(b[1].size(), 88u);
}

// The carriage return leaves no record, so "\r\n" gives one Enter and not two. The Enter is sent
// as a virtual key, not as a Unicode unit, and shares the batch with the text around it.
TEST_F(InputRulesTest, PasteTypesLineFeedsAsEnterAndDropsCarriageReturns) {
  input.clipboard_paste("a\r\nb");
  auto want = typed({u'a'});
  want.push_back(down(0x0D));
  want.push_back(up(0x0D));
  for (auto& r : typed({u'b'})) want.push_back(r);
  EXPECT_EQ(sink.batches(), Batches{want});
  sink.clear();
  input.clipboard_paste("x\n");
  ASSERT_EQ(sink.batches().size(), 1u);
  EXPECT_EQ(sink.batches()[0].size(), 4u);
}

TEST_F(InputRulesTest, PasteRunOfLineFeedsIsNotSplit) {
  input.clipboard_paste(std::string(255, 'q') + std::string(10, '\n') + "z");
  const auto b = sink.batches();
  ASSERT_EQ(b.size(), 1u);
  // The limit of 512 is not a hard ceiling. 255 characters fill 510 records, the ten line feeds
  // add 20, and the "z" adds 2, for 532 in one batch.
  EXPECT_EQ(b[0].size(), 255u * 2 + 20 + 2);
}

// A paste one character too long is refused as a whole, not cut short. The refused paste must come
// first, because the sink keeps its batches and the second paste fills it.
TEST_F(InputRulesTest, PasteBeyondTheLimitIsNotTyped) {
  input.clipboard_paste(std::string(kMaxPasteChars + 1, 'q'));
  EXPECT_TRUE(sink.batches().empty());
  input.clipboard_paste(std::string(kMaxPasteChars, 'q'));
  EXPECT_FALSE(sink.batches().empty());
}

TEST_F(InputRulesTest, ShortInjectionIsNotRetried) {
  // The sink now accepts one of the combination's four records. A single recorded batch shows that
  // the remaining three are not sent again.
  sink.inject_at_most = 1;
  input.special_key("alt+tab");
  EXPECT_EQ(sink.batches().size(), 1u);
}

}  // namespace
}  // namespace tq::platform
