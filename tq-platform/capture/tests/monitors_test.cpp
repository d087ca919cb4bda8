/*
 * Checks how the raw records of a fake source become numbered monitor entries, and how one is then
 * chosen by number or device name. Numbers are given after unreadable displays are dropped.
 */
#include "tq-platform/sys/monitors.hpp"

#include <gtest/gtest.h>

#include "tq-platform/fake/fake_monitors.hpp"

namespace tq::platform {
namespace {

using fake::FakeMonitorSource;
using sys::MonitorDetails;

// The two kinds of failure are kept apart: the middle display has a DPI but no details, the last
// has details but no DPI. Only missing details remove a display.
FakeMonitorSource three_displays_middle_unreadable() {
  FakeMonitorSource src;
  src.monitors = {
      {10, MonitorDetails{{0, 0, 1920, 1080}, "DP-1", false}, 144},
      {11, std::nullopt, 96},
      {12, MonitorDetails{{1920, 0, 3200, 720}, "HDMI-1", true}, std::nullopt},
  };
  return src;
}

TEST(Monitors, UnreadableDisplayIsLeftOutAndNumbersHaveNoGap) {
  auto src = three_displays_middle_unreadable();
  auto entries = sys::collect_monitors(src);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].number, 1u);
  EXPECT_EQ(entries[0].dpi, 144u);
  EXPECT_EQ(entries[1].number, 2u);
  EXPECT_EQ(entries[1].device_name, "HDMI-1");
  EXPECT_EQ(entries[1].dpi, 96u);  // unreadable DPI counts as 96
}

TEST(Monitors, ZeroDpiBecomesOne) {
  FakeMonitorSource src;
  src.monitors = {{1, MonitorDetails{{0, 0, 10, 10}, "A", true}, 0}};
  EXPECT_EQ(sys::collect_monitors(src)[0].dpi, 1u);
}

// Number 7 does not exist, so the choice falls to the primary display, and to the first once none
// is primary. The plain lookup by number has no such fallback and finds nothing.
TEST(Monitors, ChooseDisplayFallsBackToPrimaryThenFirst) {
  auto src = three_displays_middle_unreadable();
  auto entries = sys::collect_monitors(src);
  EXPECT_EQ(sys::choose_display(entries, 1)->device_name, "DP-1");
  EXPECT_EQ(sys::choose_display(entries, 7)->device_name, "HDMI-1");  // primary
  entries[1].primary = false;
  EXPECT_EQ(sys::choose_display(entries, 7)->device_name, "DP-1");  // first
  EXPECT_FALSE(sys::choose_display({}, 1));
  EXPECT_FALSE(sys::find_monitor_by_number(entries, 7));
  EXPECT_TRUE(sys::find_monitor_by_number(entries, 2));
}

// One name is the beginning of the other, so a prefix match could return the wrong display. Case
// counts as well.
TEST(Monitors, DeviceNameLookupIsExact) {
  FakeMonitorSource src;
  src.monitors = {{1, MonitorDetails{{0, 0, 10, 10}, "DISPLAY1", false}, 96},
                  {2, MonitorDetails{{10, 0, 20, 10}, "DISPLAY10", true}, 96}};
  EXPECT_EQ(sys::find_monitor_by_device_name(src, "DISPLAY10")->number, 2u);
  EXPECT_EQ(sys::find_monitor_by_device_name(src, "DISPLAY1")->number, 1u);
  EXPECT_FALSE(sys::find_monitor_by_device_name(src, "display1"));
}

}  // namespace
}  // namespace tq::platform
