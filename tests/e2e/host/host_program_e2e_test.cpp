// The host program on a real X server (Xorg's dummy driver): started after a run that died
// while a display was switched, it puts the display mode back.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/e2e/input/xorg_dummy.hpp"
#include "tests/support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;

std::pair<int, int> root_size(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, s->root), nullptr);
  std::pair<int, int> out{g ? g->width : 0, g ? g->height : 0};
  std::free(g);
  xcb_disconnect(c);
  return out;
}

TEST(HostProgram, PutsBackTheDisplayModeAnEarlierRunLeftChanged) {
  tq::test::XorgDummy xorg;
  if (!xorg.ok()) GTEST_SKIP() << "Xorg with the dummy video driver is not available";
  tq::test::TempDir home;
  tq::test::SubprocessOptions o;
  o.env = {{"DISPLAY", xorg.display()},
           {"HOME", home.path()},
           {"ASAN_OPTIONS", "handle_abort=0"},
           {"QUORVANE_LOG", "error"}};
  o.capture_stdout = true;
  {
    tq::test::Subprocess crash({TQ_DISPLAY_MODE_TOOL, "switch", "v1", "1", "1280", "720", "1"}, o);
    ASSERT_EQ(crash.read_line(20s), "switched");
    ASSERT_TRUE(crash.wait(20s));
  }
  ASSERT_EQ(root_size(xorg.display()), (std::pair{1280, 720}));

  o.pipe_stdin = true;
  // Nothing listens on port 1: the host keeps trying while the test looks at the display.
  tq::test::Subprocess host({TQ_HOST_PROGRAM, "--device-id", "123456789", "--pin", "abc234",
                             "--signal-url", "ws://127.0.0.1:1/ws"},
                            o);
  EXPECT_EQ(host.read_line(20s), "Device ID: 123456789");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (root_size(xorg.display()) != std::pair{1920, 1080} &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(root_size(xorg.display()), (std::pair{1920, 1080}));
  host.write_stdin("quit\n");
  EXPECT_EQ(host.wait(30s), 0);
}

}  // namespace
