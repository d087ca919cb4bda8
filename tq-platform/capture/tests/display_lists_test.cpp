/*
 * Builds the monitor and window lists from fake sources and checks which entries are kept, how
 * their fields are derived and how text is repaired. Each source is filled with records first and
 * then listed, and the membership checks run on the finished list. One test sends a window list
 * through the JSON control message and back, because text that is not valid UTF-8 would break it
 * there. The cursor image record is checked at the end.
 */
#include "tq-platform/capture/display_lists.hpp"

#include <gtest/gtest.h>

#include "tq-platform/fake/fake_monitors.hpp"
#include "tq-platform/fake/fake_windows.hpp"
#include "tq-proto/control.hpp"

namespace tq::platform {
namespace {

// The second monitor has no details and is skipped, so the third gets id 2 and no id 3 exists. The
// scale is DPI over 96: 120 gives 1.25, and a DPI of 0 is raised to 1. Rectangles hold left, top,
// right and bottom, so {1920, 0, 1920, 1080} has no width and is reported as 1 wide.
TEST(DisplayLists, Monitors) {
  fake::FakeMonitorSource src;
  EXPECT_EQ(list_monitors(src).error().display(), "No monitors found");
  src.monitors = {{1, sys::MonitorDetails{{0, 0, 1920, 1080}, "DP-1", true}, 120},
                  {2, std::nullopt, 96},
                  {3, sys::MonitorDetails{{1920, 0, 1920, 1080}, "DP-2", false}, 0}};
  auto list = list_monitors(src);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (proto::MonitorInfo{1, "DP-1 (Primary)", 1920, 1080, 1.25, true}));
  EXPECT_EQ((*list)[1].id, 2u);
  EXPECT_EQ((*list)[1].width, 1u);  // a zero-width rectangle
  EXPECT_DOUBLE_EQ((*list)[1].scale_factor, 1.0 / 96);
  EXPECT_TRUE(display_in_list(*list, 2));
  EXPECT_FALSE(display_in_list(*list, 3));
}

TEST(DisplayLists, WindowFilters) {
  fake::FakeWindowSource src;
  // The defaults describe a window that passes every filter. Each variant below changes one
  // property, so its absence from the list can be put down to that property alone.
  auto window = [](std::uint64_t h, std::int32_t w, std::int32_t hgt) {
    sys::WindowProbe p;
    p.handle = h;
    p.visible = true;
    p.title = "Editor";
    p.rect = sys::MonitorRect{10, 10, 10 + w, 10 + hgt};
    p.pid = 42;
    return p;
  };
  src.probes.push_back(window(1, 120, 120));  // listed
  src.probes.push_back(window(2, 119, 500));
  src.probes.push_back(window(3, 500, 119));
  auto hidden = window(4, 300, 300);
  hidden.visible = false;
  auto minimised = window(5, 300, 300);
  minimised.minimised = true;
  auto untitled = window(6, 300, 300);
  untitled.title = "";
  auto tool = window(7, 300, 300);
  tool.tool_window = true;
  auto popup = window(8, 300, 300);
  popup.no_activate = true;
  auto child = window(9, 300, 300);
  child.top_level = false;
  // Only the low 32 bits become the id, so this handle is listed as 10. No program name is
  // registered for process 7, so the name falls back to the process number, and the 600-character
  // title is cut to 511.
  auto other = window(0x1'0000'000Aull, 300, 300);  // a handle wider than 32 bits
  other.pid = 7;
  other.title = std::string(600, 'x');
  for (auto p : {hidden, minimised, untitled, tool, popup, child, other}) src.probes.push_back(p);
  src.images[42] = "editor";
  auto list = list_windows(src);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (proto::WindowInfo{1, "Editor", "editor", 120, 120}));
  EXPECT_EQ((*list)[1].id, 10u);
  EXPECT_EQ((*list)[1].app_name, "PID 7");
  EXPECT_EQ((*list)[1].title.size(), 511u);
  EXPECT_TRUE(window_in_list(*list, 10));
  EXPECT_FALSE(window_in_list(*list, 2));
  // A failure of the source fails the whole call, even though the windows added earlier are still
  // there.
  src.failure = "EnumWindows failed: broken";
  EXPECT_FALSE(list_windows(src));
}

TEST(DisplayLists, TextIsMadeValidUtf8) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // One replacement stands for a sequence that began correctly but was cut short. A byte that
  // cannot follow its lead ends the sequence at once: A0 is not allowed after ED, so ED, A0 and 80
  // are each replaced separately.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf" + r},               // a Latin-1 byte
      {"\xC0\x80", r + r},                  // overlong NUL
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"a\xE2\x82", "a" + r},               // cut short: one replacement
      {"\xE2\x82z", r + "z"},
      {"\x80x", r + "x"},  // a stray continuation byte
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(valid_utf8(in), want) << testing::PrintToString(in);
  // Each Latin-1 byte from 80 up becomes two bytes, E9 turning into C3 A9, while 7F and below stay
  // as they are.
  EXPECT_EQ(latin1_to_utf8("Caf\xE9 \xFF\x7F"), "Caf\xC3\xA9 \xC3\xBF\x7F");
}

// A window whose title or program name is not UTF-8 must not make the whole list unreadable.
TEST(DisplayLists, BadWindowTextStillGivesAReadableList) {
  fake::FakeWindowSource src;
  sys::WindowProbe p;
  p.handle = 5;
  p.visible = true;
  // EA announces a three-byte character, but the letter after it is no continuation byte. Only EA
  // is replaced and the letter survives.
  p.title = "Fen\xEAtre \xFF";
  p.rect = sys::MonitorRect{0, 0, 400, 300};
  p.pid = 9;
  src.probes.push_back(p);
  src.images[9] = "ed\xE9t";
  auto list = list_windows(src);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  auto json = proto::control_message_to_json(proto::control::WindowList{*list});
  ASSERT_TRUE(json);
  auto back = proto::parse_control_message(*json);
  ASSERT_TRUE(back) << *json;
  const auto& got = std::get<proto::control::WindowList>(*back).windows.at(0);
  EXPECT_EQ(got.title, "Fen\xEF\xBF\xBDtre \xEF\xBF\xBD");
  EXPECT_EQ(got.app_name, "ed\xEF\xBF\xBDt");
}

TEST(DisplayLists, CursorImageRecord) {
  // A pointer known by name gives no image record; the pixel image below does.
  EXPECT_FALSE(to_cursor_image(named_pointer_image("text")));
  std::vector<PointerPixel> px(4, {PointerPixel::kOpaque, 1, 2, 3, 255});
  auto img = scale_pointer_image(px, 2, 2, 0, 0, 1.0f);
  auto rec = to_cursor_image(img);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->width, 2u);
  EXPECT_EQ(rec->png.substr(0, 4), "iVBO");  // base64 of the PNG signature
}

}  // namespace
}  // namespace tq::platform
