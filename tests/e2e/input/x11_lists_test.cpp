// What the X11 backend lists for a viewer to choose from, on an Xvfb of the test's own: the
// displays' scale from the desktop's Xft.dpi, and window titles that are not UTF-8.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/support/subprocess.hpp"
#include "tests/support/xvfb.hpp"
#include "tq-platform/capture/display_lists.hpp"
#include "tq-platform/x11/x11_capture.hpp"
#include "tq-platform/x11/x11_monitors.hpp"
#include "tq-proto/control.hpp"

namespace tq::platform {
namespace {

bool have(const char* tool) {
  return test::run_and_capture({"sh", "-c", std::string("command -v ") + tool}).has_value();
}

TEST(XftDpi, ReadFromTheResourceDatabase) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"Xft.dpi:\t144\n", 144.0},
      {"Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t120\nXft.hinting:\t1\n", 120.0},
      {"  Xft.dpi :  96.5", 96.5},  // last line without its newline
      {"Xft.dpix:\t144\n", std::nullopt},
      {"*.dpi:\t144\n", std::nullopt},
      {"Xft.dpi:\tlarge\n", std::nullopt},
      {"Xft.dpi:\t0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(x11::xft_dpi(text), want) << text;
}

class X11Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    // 100 DPI in the server's millimetres: a scale from them would be 1.04.
    xvfb_ = std::make_unique<test::Xvfb>("1280x720x24", std::vector<std::string>{"-dpi", "100"});
    ASSERT_TRUE(xvfb_->ok());
    auto c = x11::Connection::open(xvfb_->display().c_str());
    ASSERT_TRUE(c);
    conn_ = *c;
  }

  void sync() {
    x11::Reply<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr));
  }

  // A mapped top-level window with the given title properties (as raw bytes).
  void window(std::optional<std::string> wm_name, std::optional<std::string> net_wm_name) {
    xcb_connection_t* c = conn_->get();
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, conn_->root(), 0, 0, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (wm_name)
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(wm_name->size()), wm_name->data());
    if (net_wm_name)
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, conn_->atom("_NET_WM_NAME"),
                          conn_->atom("UTF8_STRING"), 8,
                          static_cast<std::uint32_t>(net_wm_name->size()), net_wm_name->data());
    xcb_map_window(c, w);
    sync();
  }

  std::optional<double> scale() {
    x11::X11MonitorSource source(conn_);
    auto list = list_monitors(source);
    if (!list || list->empty()) return std::nullopt;
    return list->front().scale_factor;
  }

  std::unique_ptr<test::Xvfb> xvfb_;
  std::shared_ptr<x11::Connection> conn_;
};

TEST_F(X11Lists, DisplayScaleIsTheDesktopsXftDpi) {
  if (!have("xrdb")) GTEST_SKIP() << "xrdb is not installed";
  EXPECT_EQ(scale(), 1.0);  // unset
  test::TempDir dir;
  const std::string file = dir.path() + "/resources";
  std::ofstream(file) << "Xft.dpi: 144\n";
  ASSERT_TRUE(
      test::run_and_capture({"xrdb", "-display", xvfb_->display(), "-nocpp", "-merge", file}));
  EXPECT_EQ(scale(), 1.5);
  ASSERT_TRUE(test::run_and_capture({"xrdb", "-display", xvfb_->display(), "-remove"}));
  EXPECT_EQ(scale(), 1.0);
}

TEST_F(X11Lists, TitlesArriveAsValidUtf8) {
  window("Caf\xE9 cr\xE8me", std::nullopt);  // WM_NAME is Latin-1
  window(std::nullopt, "Bad \xFF name");     // _NET_WM_NAME that is not UTF-8
  window("Ignored",
         "Gr\xC3\xBC\xC3\x9F"
         "e");  // _NET_WM_NAME wins over WM_NAME
  x11::X11WindowSource source(conn_);
  auto list = list_windows(source);
  ASSERT_TRUE(list);
  // The list goes to the viewer as one message, which our own reader must take.
  auto json = proto::control_message_to_json(proto::control::WindowList{*list});
  ASSERT_TRUE(json);
  auto back = proto::parse_control_message(*json);
  ASSERT_TRUE(back) << *json;
  std::vector<std::string> titles;
  for (const auto& w : std::get<proto::control::WindowList>(*back).windows)
    titles.push_back(w.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Caf\xC3\xA9 cr\xC3\xA8me", "Bad \xEF\xBF\xBD name",
                                              "Gr\xC3\xBC\xC3\x9F"
                                              "e"}));
}

}  // namespace
}  // namespace tq::platform
