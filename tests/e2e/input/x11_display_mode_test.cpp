// Display modes through RandR on Xorg's dummy driver: switched and put back, also by a later
// run after a crash left the display changed.
#include "tq-platform/x11/x11_display_mode.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/e2e/input/xorg_dummy.hpp"
#include "tests/support/subprocess.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

// Changes the mode of the fixture's X screen and compares the outcomes the service returns with
// the root window's size, which root_size asks for over a connection of its own. The fixture gives
// each test a new server and a temporary HOME, so the record of the mode to put back starts out
// absent. The crash test switches in one process that aborts and puts back in a second one, with
// only the server and that HOME shared between them.
std::pair<int, int> root_size(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, s->root), nullptr);
  std::pair<int, int> out{g ? g->width : 0, g ? g->height : 0};
  std::free(g);
  xcb_disconnect(c);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class X11DisplayMode : public testing::Test {
 protected:
  void SetUp() override {
    if (!xorg_.ok()) GTEST_SKIP() << "Xorg with the dummy video driver is not available";
    ::setenv("HOME", home_.path().c_str(), 1);
    file_ = home_.path() + "/.quorvane/display-mode-to-put-back.txt";
  }
  test::XorgDummy xorg_;
  test::TempDir home_;
  std::string file_;
};

TEST_F(X11DisplayMode, SwitchesAndPutsBack) {
  auto service = x11::open_x11_display_mode_service(xorg_.display().c_str());
  ASSERT_TRUE(service) << service.error().display();
  auto& s = **service;
  // 3840x2160 at a ratio of 2 is 1920x1080 in units of the ratio, which is the mode already set
  // and the largest the server offers.
  EXPECT_EQ(s.switch_display_mode_for_viewer("v1", 1, {3840, 2160, 2}),
            DisplayAdaptOutcome(adapt::AlreadySuitable{2}));
  EXPECT_EQ(s.switch_display_mode_for_viewer("v1", 2, {1600, 900, 1}),
            DisplayAdaptOutcome(adapt::Kept{"Display 2 not found"}));
  EXPECT_EQ(s.switch_display_mode_for_viewer("v1", 1, {1600, 900, 1}),
            DisplayAdaptOutcome(adapt::Switched{1600, 900, 60, 1}));
  EXPECT_EQ(root_size(xorg_.display()), (std::pair{1600, 900}));
  // The file names the mode to return to, not the new one. Its last field is in millihertz: 60000
  // here against the 60 of Switched.
  EXPECT_EQ(read_file(file_), "DUMMY0\t1920\t1080\t60000\n");
  EXPECT_EQ(s.put_back_display_mode("v1").value(), true);
  EXPECT_EQ(root_size(xorg_.display()), (std::pair{1920, 1080}));
  EXPECT_FALSE(std::ifstream(file_).good());
}

TEST_F(X11DisplayMode, ALaterRunPutsBackWhatACrashLeftChanged) {
  test::SubprocessOptions o;
  // With handle_abort=0 AddressSanitizer leaves SIGABRT alone, so the tool dies of the abort
  // itself.
  o.env = {{"DISPLAY", xorg_.display()},
           {"HOME", home_.path()},
           {"ASAN_OPTIONS", "handle_abort=0"},
           {"QUORVANE_LOG", "error"}};
  o.capture_stdout = true;
  {
    test::Subprocess crash({TQ_DISPLAY_MODE_TOOL, "switch", "v1", "1", "1280", "720", "1"}, o);
    EXPECT_EQ(crash.read_line(20s), "switched");
    const auto status = crash.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
  }
  // The server outlives its client, so the mode set by the dead process is still in force.
  EXPECT_EQ(root_size(xorg_.display()), (std::pair{1280, 720}));
  EXPECT_EQ(read_file(file_), "DUMMY0\t1920\t1080\t60000\n");
  test::Subprocess next({TQ_DISPLAY_MODE_TOOL, "after-crash"}, o);
  EXPECT_EQ(next.read_line(20s), "pending 1");
  EXPECT_EQ(next.read_line(20s), "left 0");
  EXPECT_EQ(next.wait(20s), 0);
  EXPECT_EQ(root_size(xorg_.display()), (std::pair{1920, 1080}));
  EXPECT_FALSE(std::ifstream(file_).good());
}

}  // namespace
}  // namespace tq::platform
