// The XTest backend under Xvfb, seen by a recorder client of our own.
#include "tq-platform/x11/x11_input.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/subprocess.hpp"
#include "tests/support/xvfb.hpp"
#include "tq-platform/input/input_injector.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;
namespace in = proto::input;

// Sends viewer input through the injector and checks what an ordinary X client receives. An event
// goes from inject to the input thread, through the X server to the recorder process, and comes
// back as a line of text that next parses into an Event. The fixture's start must run first, since
// it brings up the server, then the recorder, then the injector. A few helpers ask the server
// directly about state that events don't show, such as held keys and spare keycodes.
struct Event {
  std::string kind;
  std::vector<long> v;
};

Event parse(const std::string& line) {
  std::istringstream s(line);
  Event e;
  s >> e.kind;
  std::string word;
  // The third value of a key line is the keysym, printed in hex, and the rest are decimal:
  // "key_press 38 4 61" gives {38, 4, 0x61}. The base is chosen before the push, so a size of 2
  // means the third value is being read.
  while (s >> word)
    e.v.push_back(
        std::strtol(word.c_str(), nullptr, e.kind.starts_with("key") && e.v.size() == 2 ? 16 : 10));
  return e;
}

class X11Input : public testing::Test {
 protected:
  void start(const std::string& screen) {
    xvfb_ = std::make_unique<test::Xvfb>(screen);
    if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb is not available";
    test::SubprocessOptions o;
    o.env["DISPLAY"] = xvfb_->display();
    o.capture_stdout = true;
    recorder_ = std::make_unique<test::Subprocess>(std::vector<std::string>{TQ_INPUT_RECORDER}, o);
    // The recorder prints this once its window is mapped and has the focus. Keys injected earlier
    // could go to no window and never be recorded.
    ASSERT_EQ(recorder_->read_line(10s), "ready");
    x11::X11InputOptions options;
    options.display = xvfb_->display().c_str();
    auto injector = x11::start_input_injector(options);
    ASSERT_TRUE(injector) << injector.error().display();
    injector_.emplace(std::move(*injector));
  }
  void inject(proto::InputEvent e, DesktopRect area = {0, 0, 1920, 1080}) {
    injector_->inject(std::move(e), area);
  }
  // The next n events of the given kinds (others, such as motion, are skipped unless asked for).
  std::vector<Event> next(std::size_t n, std::initializer_list<std::string_view> kinds) {
    std::vector<Event> out;
    while (out.size() < n) {
      auto line = recorder_->read_line(10s);
      // After 10 s without a line the list is returned short, so callers check its size before
      // they index it. Lines of other kinds read on the way are dropped for good, and a later call
      // can't find them.
      if (!line) break;
      Event e = parse(*line);
      for (auto k : kinds)
        if (e.kind == k) out.push_back(e);
    }
    return out;
  }
  void end_input() {
    // The future has to be taken while the injector still exists. Destroying the injector is what
    // tells the input thread to finish, and the future then shows that it has.
    auto finished = injector_->finished();
    injector_.reset();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  }
  // The input thread is not joined by anyone; the test waits for it before its X server goes.
  void TearDown() override {
    // A test that ended the input itself has already emptied the optional.
    if (injector_) end_input();
  }

  // Members are destroyed in reverse order, so the recorder goes before the server it is connected
  // to.
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<test::Subprocess> recorder_;
  std::optional<InputInjector> injector_;
};

TEST_F(X11Input, PointerReachesTheExactPixelsOnOneDisplay) {
  start("1920x1080x24");
  // Positions are fractions of the area: 0.25 * 1920 = 480 and 0.1 * 1080 = 108. A fraction of 1
  // lands on the last pixel, 1919 rather than 1920, and values outside 0 to 1 are clamped, so 1.5
  // gives 1919 and -3 gives 0.
  const std::pair<std::pair<double, double>, std::pair<long, long>> cases[] = {
      {{0.5, 0.5}, {960, 540}},
      {{1, 1}, {1919, 1079}},
      {{0, 0}, {0, 0}},
      {{0.25, 0.1}, {480, 108}},
      {{1.5, -3}, {1919, 0}}};
  for (const auto& [at, want] : cases) {
    inject(in::MouseMove{at.first, at.second, 0});
    const auto e = next(1, {"motion"});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ((std::pair{e[0].v[0], e[0].v[1]}), want) << at.first << "," << at.second;
  }
}

TEST_F(X11Input, PointerReachesTheExactPixelsOnTheSecondOfTwoDisplays) {
  start("3840x1080x24");
  const DesktopRect left{0, 0, 1920, 1080}, right{1920, 0, 1920, 1080};
  // The area's origin is added to the scaled fraction: 1920 + 0.25 * 1920 = 2400. The right edge
  // of the left display must stay at 1919, because 1920 is already the first column of the other
  // one.
  const std::tuple<DesktopRect, double, double, long, long> cases[] = {
      {right, 0, 0, 1920, 0},
      {right, 1, 1, 3839, 1079},
      {right, 0.25, 0.75, 2400, 810},
      {left, 1, 0.5, 1919, 540},
      {left, 0.5, 0.5, 960, 540}};
  for (const auto& [area, x, y, wx, wy] : cases) {
    inject(in::MouseMove{x, y, 0}, area);
    const auto e = next(1, {"motion"});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ((std::pair{e[0].v[0], e[0].v[1]}), (std::pair{wx, wy}));
  }
}

TEST_F(X11Input, ButtonsAndWheelSteps) {
  start("1920x1080x24");
  // X uses buttons 4 to 7 for the wheel, so the viewer's extra buttons 3 and 4 become 8 and 9.
  const std::pair<proto::MouseButton, long> buttons[] = {{proto::MouseButton::left(), 1},
                                                         {proto::MouseButton::middle(), 2},
                                                         {proto::MouseButton::right(), 3},
                                                         {proto::MouseButton::other_button(3), 8},
                                                         {proto::MouseButton::other_button(4), 9}};
  for (const auto& [button, x_button] : buttons) {
    inject(in::MouseDown{button, 0.5, 0.5, 0});
    inject(in::MouseUp{button, 0.5, 0.5, 0});
    const auto e = next(2, {"button_press", "button_release"});
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].kind, "button_press");
    EXPECT_EQ(e[0].v[0], x_button);
    // No move was injected before, so the press has to bring the pointer to its own position: half
    // of 1920 and half of 1080.
    EXPECT_EQ((std::pair{e[0].v[1], e[0].v[2]}), (std::pair{960L, 540L}));
    EXPECT_EQ(e[1].kind, "button_release");
    EXPECT_EQ(e[1].v[0], x_button);
  }
  // Down one notch, up two, right one, and two half notches that make one down.
  inject(in::MouseWheel{0, 100});
  inject(in::MouseWheel{0, -200});
  inject(in::MouseWheel{100, 0});
  inject(in::MouseWheel{0, 50});
  inject(in::MouseWheel{0, 50});
  // 100 units make one notch, and each notch is one press of button 4 (up), 5 (down) or 7 (right).
  // The five wheel events give 1 + 2 + 1 + 0 + 1 = 5 presses, as the first 50 is only held over
  // for the second.
  const auto e = next(5, {"button_press"});
  std::vector<long> got;
  for (const auto& ev : e) got.push_back(ev.v[0]);
  EXPECT_EQ(got, (std::vector<long>{5, 4, 4, 7, 5}));
}

TEST_F(X11Input, KeysArriveWithTheirModifiers) {
  start("1920x1080x24");
  // As used in these tests, the first three flags are shift, control and alt.
  const proto::KeyModifiers ctrl{false, true, false, false};
  inject(in::KeyDown{"Control", "ControlLeft", ctrl});
  inject(in::KeyDown{"a", "KeyA", ctrl});
  inject(in::KeyUp{"a", "KeyA", ctrl});
  inject(in::KeyUp{"Control", "ControlLeft", {}});
  inject(in::KeyDown{"Shift", "ShiftLeft", {true}});
  inject(in::KeyDown{"ArrowLeft", "ArrowLeft", {true}});
  inject(in::KeyUp{"ArrowLeft", "ArrowLeft", {true}});
  inject(in::KeyUp{"Shift", "ShiftLeft", {}});
  inject(in::SpecialKey{"alt+F4"});
  inject(in::SpecialKey{"ctrl+alt+del"});  // no meaning here: nothing is pressed
  inject(in::KeyDown{"Enter", "NumpadEnter", {}});
  inject(in::KeyUp{"Enter", "NumpadEnter", {}});
  // Control with a, Shift with the arrow, and Alt with F4 give four events each, and Enter gives
  // two: 14. Any key pressed for ctrl+alt+del would shift the entries from index 12 on.
  const auto e = next(14, {"key_press", "key_release"});
  ASSERT_EQ(e.size(), 14u);
  // The bits are a minimum: others may be set too, and 0 accepts any state. X reports the
  // modifiers as they were just before the event, so Control's own press doesn't carry bit 4 yet
  // while its release still does.
  auto is = [](const Event& ev, const char* kind, unsigned long keysym, long state_bits) {
    return ev.kind == kind && static_cast<unsigned long>(ev.v[2]) == keysym &&
           (ev.v[1] & state_bits) == state_bits;
  };
  EXPECT_TRUE(is(e[0], "key_press", 0xffe3, 0));  // Control_L
  EXPECT_TRUE(is(e[1], "key_press", 0x61, 4));    // a, with Control
  EXPECT_TRUE(is(e[2], "key_release", 0x61, 4));
  EXPECT_TRUE(is(e[3], "key_release", 0xffe3, 4));
  EXPECT_TRUE(is(e[5], "key_press", 0xff51, 1));  // Left, with Shift
  EXPECT_TRUE(is(e[8], "key_press", 0xffe9, 0));  // Alt_L
  EXPECT_TRUE(is(e[9], "key_press", 0xffc1, 8));  // F4, with Mod1
  EXPECT_TRUE(is(e[11], "key_release", 0xffe9, 8));
  EXPECT_TRUE(is(e[12], "key_press", 0xff8d, 0));  // KP_Enter
  // 0xffff is the keysym of Delete, which must not be pressed at any point.
  for (const auto& ev : e)
    EXPECT_NE(ev.kind + std::to_string(ev.v[2]), "key_press" + std::to_string(0xffff));
}

std::u32string typed_text(const std::vector<Event>& events) {
  std::u32string out;
  for (const auto& e : events) {
    if (e.kind != "key_press") continue;
    const auto ks = static_cast<char32_t>(e.v[2]);
    // Return lies inside the range skipped below, so it has to be tested first. Unicode keysyms
    // are the code point plus 0x01000000, so 0x010003b1 is U+03B1, while Latin-1 keysyms equal
    // their code point, so 0xe9 is é.
    if (ks == 0xff0d)
      out += U'\n';
    else if (ks >= 0xfe00 && ks <= 0xffff)
      continue;  // the Shift that typing presses
    else if (ks >= 0x01000000)
      out += ks - 0x01000000;
    else
      out += ks;
  }
  return out;
}

TEST_F(X11Input, TypesLatinAccentedAndNonLatinText) {
  start("1920x1080x24");
  inject(in::KeyDown{"\xC3\xA9", "", {false, false, true, false}});  // é, with alt, unknown code
  inject(in::KeyDown{"A", "KeyA", {true}});  // shifted letter: typed as the character
  // More distinct characters than the keyboard has spare keycodes.
  std::string greek;
  std::u32string greek32;
  for (char32_t c = 0x3B1; c <= 0x3C9; ++c) {  // the Greek small letters
    // Two-byte UTF-8 by hand: 0x3B1 gives 0xCE from its upper bits and 0xB1 from its low six.
    greek += static_cast<char>(0xC0 | (c >> 6));
    greek += static_cast<char>(0x80 | (c & 0x3F));
    greek32 += c;
  }
  const std::string text =
      "Hello, w\xC3\xB6rld!\r\n\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 "
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 "
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 qxzjkv " +
      greek;
  inject(in::ClipboardPaste{text});
  // The two single keys come first, then the paste, in which \r\n has to arrive as one Return.
  const std::u32string want =
      std::u32string(
          U"\u00E9AHello, w\u00F6rld!\n\u03A9\u03BC\u03AD\u03B3\u03B1 "
          U"\u65E5\u672C\u8A9E \U0001F600 \u041F\u0440\u0438\u0432\u0435\u0442 qxzjkv ") +
      greek32;
  std::vector<Event> e;
  // The number of presses isn't known in advance, because Shift presses are mixed in, so the loop
  // counts decoded characters. On a timeout it stops, and the comparison shows how far the text
  // got.
  while (typed_text(e).size() < want.size()) {
    auto more = next(1, {"key_press"});
    if (more.empty()) break;
    e.push_back(more[0]);
  }
  EXPECT_EQ(typed_text(e), want);
}

bool any_key_down(const char* display) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  auto* r = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
  bool down = false;
  // The reply is a bitmap with one bit for each keycode, so any byte other than zero means a held
  // key.
  for (auto byte : r->keys) down = down || byte != 0;
  std::free(r);
  xcb_disconnect(c);
  return down;
}

int keycodes_without_keysym(const char* display) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  const xcb_setup_t* setup = xcb_get_setup(c);
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto* r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(r);
  int spare = 0;
  for (int code = 0; code < count; ++code) {
    // A keycode is spare only if every one of its columns is empty.
    bool none = true;
    for (int l = 0; l < r->keysyms_per_keycode; ++l)
      none = none && s[code * r->keysyms_per_keycode + l] == 0;
    spare += none;
  }
  std::free(r);
  xcb_disconnect(c);
  return spare;
}

bool autorepeats(const char* display, int keycode) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  auto* r = xcb_get_keyboard_control_reply(c, xcb_get_keyboard_control(c), nullptr);
  // One bit for each keycode: 116 is bit 4 of byte 14.
  const bool on = (r->auto_repeats[keycode / 8] >> (keycode % 8)) & 1;
  std::free(r);
  xcb_disconnect(c);
  return on;
}

TEST_F(X11Input, HeldKeysDoNotAutorepeatOnTheHost) {
  start("1920x1080x24");
  const auto d = xvfb_->display();
  const proto::KeyModifiers ctrl{false, true, false, false};
  inject(in::KeyDown{"ArrowDown", "ArrowDown", ctrl});
  const auto e = next(1, {"key_press"});
  ASSERT_EQ(e.size(), 1u);
  const int code = static_cast<int>(e[0].v[0]);
  // Checked while the key is still down, because the setting comes back on release, as the end of
  // the test expects.
  EXPECT_FALSE(autorepeats(d.c_str(), code));
  inject(in::KeyDown{"ArrowDown", "ArrowDown", ctrl});  // the viewer's own repeat
  inject(in::KeyUp{"ArrowDown", "ArrowDown", ctrl});
  // The repeated KeyDown arrives as a release and a new press, and the KeyUp adds the last
  // release.
  const auto more = next(3, {"key_press", "key_release"});
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[0].kind, "key_release");
  EXPECT_EQ(more[1].kind, "key_press");
  EXPECT_EQ(more[2].kind, "key_release");
  EXPECT_TRUE(autorepeats(d.c_str(), code));
}

TEST_F(X11Input, NothingStaysDownOrRemappedAfterTheInputThreadEnds) {
  start("1920x1080x24");
  const int spare = keycodes_without_keysym(xvfb_->display().c_str());
  inject(in::KeyDown{"Shift", "ShiftLeft", {true}});
  inject(in::KeyDown{"a", "KeyA", {true, true, false, false}});
  inject(in::KeyDown{"\xCE\xA9", "", {}});  // remaps a spare keycode
  inject(in::MouseDown{proto::MouseButton::left(), 0.5, 0.5, 0});
  // This is the last event injected, so once it arrives the keys before it have been handled and
  // the server can be asked about its state. Their lines are dropped here.
  ASSERT_EQ(next(1, {"button_press"}).size(), 1u);
  EXPECT_TRUE(any_key_down(xvfb_->display().c_str()));
  EXPECT_LT(keycodes_without_keysym(xvfb_->display().c_str()), spare);
  end_input();
  // Shift, a and the left button were still held, and each needs a release although the viewer
  // sent none.
  const auto e = next(3, {"key_release", "button_release"});
  EXPECT_EQ(e.size(), 3u);
  EXPECT_FALSE(any_key_down(xvfb_->display().c_str()));
  EXPECT_EQ(keycodes_without_keysym(xvfb_->display().c_str()), spare);
}

}  // namespace
}  // namespace tq::platform
