// Capture of a real X server (Xvfb): pictures encoded by x264 and decoded by ffmpeg, the SPS
// rewrite checked by ffmpeg's trace_headers, RandR monitors, windows with and without a
// window manager, a window that resizes and closes, cursor names and pictures.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/subprocess.hpp"
#include "tests/support/xvfb.hpp"
#include "tq-platform/capture/capture.hpp"
#include "tq-platform/capture/display_lists.hpp"
#include "tq-platform/encode/sps_vui.hpp"
#include "tq-platform/x11/x11_capture.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Goes through sh because `command` is built into the shell. The name is pasted in unquoted, so
// pass plain tool names.
bool have(const char* tool) {
  return test::run_and_capture({"sh", "-c", std::string("command -v ") + tool}).has_value();
}

// Drawing on the test's own connection.
struct Painter {
  std::shared_ptr<x11::Connection> c;
  // One context serves every fill, which just changes its foreground. It belongs to the
  // connection, and the X server releases it when that closes.
  xcb_gcontext_t gc = 0;
  explicit Painter(std::shared_ptr<x11::Connection> conn) : c(std::move(conn)) {
    gc = xcb_generate_id(c->get());
    xcb_create_gc(c->get(), gc, c->root(), 0, nullptr);
  }
  // Returns after the server has drawn, so a time taken after the call is later than the change on
  // screen. Positions and sizes are narrowed to 16 bits, as the X protocol carries them.
  void fill(xcb_drawable_t d, int x, int y, int w, int h, std::uint32_t rgb) {
    xcb_change_gc(c->get(), gc, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c->get(), d, gc, 1, &r);
    xcb_aux_sync();
  }
  // Asks for something that needs a reply and waits for it. The server handles one connection's
  // requests in order, so the reply means that every earlier request on this connection has been
  // carried out.
  void xcb_aux_sync() {
    x11::Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c->get(), xcb_get_input_focus(c->get()), nullptr));
  }
  xcb_window_t window(int x, int y, int w, int h, const std::string& title) {
    xcb_window_t win = xcb_generate_id(c->get());
    // The background pixel makes the server paint the window green by itself when it is mapped,
    // with no fill needed.
    std::uint32_t values[] = {0x00FF00};
    xcb_create_window(c->get(), XCB_COPY_FROM_PARENT, win, c->root(), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    xcb_change_property(c->get(), XCB_PROP_MODE_REPLACE, win, c->atom("_NET_WM_NAME"),
                        c->atom("UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()),
                        title.data());
    // The window names the test's own process, which is why the window list is expected to show
    // the test program as its application.
    std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c->get(), XCB_PROP_MODE_REPLACE, win, c->atom("_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    // Mapped last, so whoever sees the window appear already finds its title and process id.
    xcb_map_window(c->get(), win);
    xcb_aux_sync();
    return win;
  }
};

// An upper bound, not a delay: the waits return as soon as their condition holds, so a generous
// value costs time just when a test fails.
constexpr auto kPatience = 20s;

// The frames a capture delivers; a test waits on their arrival.
struct Collected {
  // Guards the members below, since the capture's callback adds frames while the test counts them.
  // Tests read the vectors directly once the capture has stopped.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<EncodedFrame> frames;
  // Kept from frame to frame, and used under the lock because the rewrite takes it by reference
  // with each frame.
  SpsRewriteCache cache;
  std::vector<std::string> outcomes;
  void add(EncodedFrame f) {
    {
      std::lock_guard lock(mutex);
      // Rewrites the frame's bytes in place before they are stored, so the file written later
      // holds the rewritten stream. A description is kept just for frames where the rewrite
      // reports an outcome.
      if (auto o = rewrite_access_unit_sps(f.data, cache, kSessionVideoSignal))
        outcomes.push_back(describe_sps_rewrite(*o));
      frames.push_back(std::move(f));
    }
    arrived.notify_all();
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  // Waits until `n` frames encode pictures taken after `t` (the next frame may still encode
  // one taken before: its pass began before `t`).
  bool await_after(Steady::time_point t, std::size_t n) {
    std::unique_lock lock(mutex);
    // Recounts all frames at each wake-up, so frames that came before the wait count too if their
    // pictures are later than `t`. An empty time point is the clock's epoch, which makes it a wait
    // for the first `n` frames.
    return arrived.wait_for(lock, kPatience, [&] {
      return static_cast<std::size_t>(
                 std::count_if(frames.begin(), frames.end(),
                               [&](const auto& f) { return f.capture_time > t; })) >= n;
    });
  }
  // Joins the frames end to end with no container, which ffmpeg can read as a raw H.264 stream.
  void write(const std::string& path) {
    std::lock_guard lock(mutex);
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : frames)
      out.write(reinterpret_cast<const char*>(f.data.data()),
                static_cast<std::streamsize>(f.data.size()));
  }
};

// Waits (up to kPatience) until `done()` holds, checking again whenever a property of the root
// window changes: a window manager announces itself and its client list that way.
bool await_root_change(x11::Connection& c, const std::function<bool()>& done) {
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The events are selected before the first check of `done()`. A change that falls between a
  // check and the sleep then leaves an event behind and is not missed.
  xcb_change_window_attributes(c.get(), c.root(), XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c.get());
  const auto deadline = Steady::now() + kPatience;
  while (!done()) {
    // Events must be taken from xcb's own queue before sleeping: `done()` may talk to the server
    // on this connection, and reading its replies can pull events off the socket, where poll would
    // no longer see them. If there were any, the condition is checked again first.
    bool any = false;
    while (x11::Reply<xcb_generic_event_t> ev{xcb_poll_for_event(c.get())}) any = true;
    if (any) continue;
    // Rounded up, so that a remaining 0.4 ms sleeps for 1 ms. Rounding down would give 0 and end
    // the wait before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left <= 0ms) return false;
    // The result of poll does not matter: after an event, a timeout or a signal alike, the loop
    // checks the condition and the time again.
    pollfd p{xcb_get_file_descriptor(c.get()), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

// Sees every picture the capture converts (the still-tile feed): how many, and one pixel.
struct PictureWatch : StillTilesPlanner {
  std::mutex mutex;
  std::condition_variable seen;
  int pictures = 0;
  std::uint32_t pixel = 0;  // 0xRRGGBB at (x, y)
  // Set these before attaching the watch, as the planner reads them during the capture. They must
  // lie inside the picture, since the offset is not checked against its size.
  std::uint32_t x = 0, y = 0;
  void plan_still_tiles(std::uint64_t, const BgraView& v) override {
    {
      std::lock_guard lock(mutex);
      ++pictures;
      // Rows are `stride` bytes apart, which may be more than four times the width. The bytes are
      // in the order blue, green, red, so a red pixel has 0xFF in p[2] and gives 0xFF0000.
      const std::uint8_t* p = v.bytes.data() + y * v.stride + x * 4;
      pixel = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }
    seen.notify_all();
  }
  // Looks at the latest picture only, so a colour that has already been replaced is missed. As
  // `pixel` starts at 0, waiting for black would succeed before any picture came.
  bool await_pixel(std::uint32_t rgb) {
    std::unique_lock lock(mutex);
    return seen.wait_for(lock, kPatience, [&] { return pixel == rgb; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return pictures;
  }
};

// The parameter is the width and height of the screen, which the capture must keep as its frame
// size.
class X11Capture : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(X11Capture, AMovingPatternIsCapturedEncodedAndDecodedToTheRightColours) {
  if (!have("Xvfb") || !have("ffmpeg")) GTEST_SKIP() << "Xvfb or ffmpeg is not installed";
  auto [w, h] = GetParam();
  test::Xvfb xvfb(fmt::format("{}x{}x24", w, h));
  ASSERT_TRUE(xvfb.ok());
  auto conn = x11::Connection::open(xvfb.display().c_str());
  ASSERT_TRUE(conn);
  Painter paint(*conn);
  paint.fill((*conn)->root(), 0, 0, w, h, 0x000000);

  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  // Taken after DISPLAY is set, since the call has no argument that could name the test's server.
  auto env = system_capture_environment();
  ASSERT_TRUE(env) << env.error().display();
  auto frames = std::make_shared<Collected>();
  auto handle = start_capture(
      CaptureSource::display(1), {static_cast<std::uint32_t>(w), 100, 30, 6000},
      [frames](EncodedFrame f) { frames->add(std::move(f)); }, *env);
  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_EQ((*handle)->encoder_name(), kSoftwareEncoderName);
  EXPECT_EQ((*handle)->frame_size(), (std::pair<std::uint32_t, std::uint32_t>(w, h)));
  // A white bar moving across a black screen, each position captured, then the final
  // picture: red left, blue right.
  for (int i = 0; i < 10; ++i) {
    paint.fill((*conn)->root(), 0, 0, w, h, 0x000000);
    // The bar is a tenth of the width: at 1920 it is 192 pixels wide and starts at 576 for i = 3.
    // The fill has reached the screen before the time for the wait is taken, so the two frames
    // awaited were captured after the bar was drawn.
    paint.fill((*conn)->root(), i * w / 10, 0, w / 10, h, 0xFFFFFF);
    ASSERT_TRUE(frames->await_after(Steady::now(), 2));
  }
  paint.fill((*conn)->root(), 0, 0, w / 2, h, 0xFF0000);
  // The right half takes the remainder, so an odd width would leave no black column at the edge.
  paint.fill((*conn)->root(), w / 2, 0, w - w / 2, h, 0x0000FF);
  // Refinement frames of the still picture, at the frame rate for its first two seconds.
  ASSERT_TRUE(frames->await_after(Steady::now(), 20));
  (*handle)->stop();
  // After this the frames and outcomes are read without the lock, so the capture must really have
  // ended, not just been asked to.
  ASSERT_TRUE((*handle)->wait_stopped(3s));
  ASSERT_GT(frames->size(), 5u);
  // A decoder can start only at a keyframe, and the file written below begins with this frame.
  EXPECT_TRUE(frames->frames.front().keyframe);

  test::TempDir dir;
  const std::string stream = dir.path() + "/capture.h264";
  frames->write(stream);
  const std::string raw = dir.path() + "/last.rgb";
  // The filter names the matrix and range for the conversion to RGB, so the colours checked below
  // do not depend on what ffmpeg would assume by default.
  ASSERT_TRUE(test::run_and_capture(
      {"ffmpeg", "-loglevel", "error", "-y", "-i", stream, "-vf",
       "scale=in_color_matrix=bt709:in_range=full:out_range=full,format=rgb24", "-f", "rawvideo",
       raw}));
  // Only the last decoded picture is read.
  const std::size_t frame = std::size_t(w) * h * 3;
  // Opened at the end, so the position is the file's length. The last picture starts one frame
  // before it, which for 1280x720 is 2,764,800 bytes.
  std::ifstream in(raw, std::ios::binary | std::ios::ate);
  const auto length = static_cast<std::size_t>(in.tellg());
  ASSERT_GE(length, frame);
  std::vector<std::uint8_t> rgb(frame);
  in.seekg(static_cast<std::streamoff>(length - frame));
  in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(frame));
  const std::uint8_t* last = rgb.data();
  auto pixel = [&](int x, int y) { return last + (std::size_t(y) * w + x) * 3; };
  // The middle of each half, far from the border between the colours, where halved chroma
  // resolution mixes red and blue. The limits of 240 and 16 leave room for lossy coding.
  const std::uint8_t* left = pixel(w / 4, h / 2);
  const std::uint8_t* right = pixel(3 * w / 4, h / 2);
  EXPECT_GT(left[0], 240);
  EXPECT_LT(left[1], 16);
  EXPECT_LT(left[2], 16);
  EXPECT_LT(right[0], 16);
  EXPECT_LT(right[1], 16);
  EXPECT_GT(right[2], 240);

  // The stream as sent states no reordering and its colours; ffmpeg reads them back.
  auto trace = test::run_and_capture(
      {"sh", "-c",
       "ffmpeg -hide_banner -i '" + stream + "' -c copy -bsf:v trace_headers -f null - 2>&1"});
  // The filter reports through ffmpeg's log on standard error, hence the shell and its
  // redirection. With "-c copy" the headers shown are those of the captured stream, not of a new
  // encoding.
  ASSERT_TRUE(trace);
  for (const char* want :
       {"max_num_reorder_frames  ", "video_full_range_flag  ", "colour_primaries  ",
        "transfer_characteristics  ", "matrix_coefficients  "})
    EXPECT_NE(trace->find(want), std::string::npos) << want;
  // Reads the number after the first "= " that follows the name, so a line ending in "= 13" gives
  // 13. The space after the name keeps a longer field name from matching, and -1 stands for a
  // field that is absent.
  auto value_of = [&](const std::string& name) {
    auto at = trace->find(name + " ");
    if (at == std::string::npos) return -1;
    auto eq = trace->find("= ", at);
    return std::atoi(trace->c_str() + eq + 2);
  };
  // Zero tells a decoder that it need not hold pictures back to reorder them, so each can be shown
  // as soon as it is decoded.
  EXPECT_EQ(value_of("max_num_reorder_frames"), 0);
  EXPECT_EQ(value_of("video_full_range_flag"), 1);
  // In the H.264 colour tables, 1 is BT.709 for both primaries and matrix, and 13 is the sRGB
  // transfer curve.
  EXPECT_EQ(value_of("colour_primaries"), 1);
  EXPECT_EQ(value_of("transfer_characteristics"), 13);
  EXPECT_EQ(value_of("matrix_coefficients"), 1);
  // The reordering limit is present in the header only when this flag is set.
  EXPECT_EQ(value_of("bitstream_restriction_flag"), 1);
  ASSERT_FALSE(frames->outcomes.empty());
  EXPECT_NE(frames->outcomes[0].find("Baseline (66) level"), std::string::npos)
      << frames->outcomes[0];
}

// H.264 codes blocks of 16 rows: 720 is 45 of them, while 1080 is not a multiple, so that stream
// codes 1088 rows and crops the rest.
INSTANTIATE_TEST_SUITE_P(Sizes, X11Capture,
                         ::testing::Values(std::pair{1920, 1080}, std::pair{1280, 720}));

TEST(X11Lists, TwoRandrMonitorsAreListed) {
  if (!have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  test::Xvfb xvfb("1920x1080x24");
  ASSERT_TRUE(xvfb.ok());
  auto conn = x11::Connection::open(xvfb.display().c_str());
  ASSERT_TRUE(conn);
  if (!have("xrandr")) GTEST_SKIP() << "xrandr is not installed";
  // The geometry is pixels/millimetres for width and height, then the position; "none" ties the
  // monitor to no output. The two halves together cover the 1920 pixels of the screen.
  for (auto args : {std::vector<std::string>{"LEFT", "960/254x1080/286+0+0", "none"},
                    std::vector<std::string>{"RIGHT", "960/254x1080/286+960+0", "none"}}) {
    std::vector<std::string> argv{"xrandr", "-display", xvfb.display(), "--setmonitor"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(test::run_and_capture(argv));
  }
  // The assertion holds whatever xrandr answers, since there may be no monitor called "screen" to
  // delete.
  ASSERT_TRUE(
      test::run_and_capture({"xrandr", "-display", xvfb.display(), "--delmonitor", "screen"}) ||
      true);
  x11::X11MonitorSource source(*conn);
  auto list = list_monitors(source);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.name);
  auto find = [&](const std::string& n) {
    for (const auto& m : *list)
      if (m.name == n) return std::optional(m);
    return std::optional<proto::MonitorInfo>();
  };
  auto l = find("LEFT");
  auto r = find("RIGHT");
  ASSERT_TRUE(l && r) << ::testing::PrintToString(names);
  EXPECT_EQ(l->width, 960u);
  EXPECT_EQ(r->height, 1080u);
  EXPECT_NEAR(l->scale_factor, 1.0, 0.01);  // 960 px over 254 mm is 96 DPI
  auto entries = sys::collect_monitors(source);
  auto right_entry = sys::find_monitor_by_device_name(source, "RIGHT");
  ASSERT_TRUE(right_entry);
  // The rectangle holds edges, not a size: left 960, top 0, right 1920, bottom 1080.
  EXPECT_EQ(right_entry->rect, (sys::MonitorRect{960, 0, 1920, 1080}));
}

void expect_window_listed(x11::Connection& c, x11::X11WindowSource& source,
                          const std::string& title, bool listed) {
  std::optional<proto::WindowInfo> found;
  // The outcome of the wait is not used, because the checks below judge the last list read. For a
  // window expected to be absent, the wait ends at the first list without it.
  await_root_change(c, [&] {
    auto list = list_windows(source);
    // Cleared on each pass, or a window seen in an earlier list would still count as listed.
    found.reset();
    if (!list) return false;
    for (const auto& w : *list)
      if (w.title == title) found = w;
    return found.has_value() == listed;
  });
  EXPECT_EQ(found.has_value(), listed) << title;
  if (found && listed) {
    EXPECT_EQ(found->app_name, "capture-e2e-tests");
    // Every window that the tests expect to find here is created 400 pixels wide.
    EXPECT_EQ(found->width, 400u);
  }
}

// An Xvfb of the test's own at 1280x720 and a connection to it; DISPLAY names it.
class X11Server : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies can
    // use `conn` without checking it.
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<test::Xvfb>("1280x720x24");
    ASSERT_TRUE(xvfb->ok());
    auto c = x11::Connection::open(xvfb->display().c_str());
    ASSERT_TRUE(c);
    conn = *c;
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  }
  // Declared before the connection, so it is destroyed after it: the connection closes while its
  // server still runs.
  std::unique_ptr<test::Xvfb> xvfb;
  std::shared_ptr<x11::Connection> conn;
};

TEST_F(X11Server, WindowsWithAndWithoutAWindowManager) {
  Painter paint(conn);
  x11::X11WindowSource source(conn);
  paint.window(10, 10, 400, 300, "Plain window");
  paint.window(10, 10, 119, 300, "Too narrow");
  auto small = paint.window(10, 10, 400, 300, "Unmapped later");
  // The window exists with a title and a sufficient size, so being unmapped is the one thing that
  // sets it apart from the plain window.
  xcb_unmap_window(conn->get(), small);
  paint.xcb_aux_sync();
  expect_window_listed(*conn, source, "Plain window", true);
  expect_window_listed(*conn, source, "Too narrow", false);
  expect_window_listed(*conn, source, "Unmapped later", false);
  // By now the checks without a window manager have run; the skip leaves out just the part that
  // needs one.
  if (!have("openbox")) GTEST_SKIP() << "openbox is not installed";
  test::SubprocessOptions opts;
  opts.env["DISPLAY"] = xvfb->display();
  opts.quiet = true;
  test::Subprocess wm({"openbox", "--sm-disable"}, opts);
  // A window manager that follows EWMH sets this property on the root window. The next window is
  // created only after that, so that it is managed from the start.
  ASSERT_TRUE(await_root_change(*conn, [&] {
    auto r = x11::Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
        conn->get(),
        xcb_get_property(conn->get(), 0, conn->root(), conn->atom("_NET_SUPPORTING_WM_CHECK"),
                         XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    return r && xcb_get_property_value_length(r.get()) > 0;
  }));
  paint.window(50, 50, 400, 300, "Managed window");
  expect_window_listed(*conn, source, "Managed window", true);
}

TEST_F(X11Server, AWindowThatResizesAndClosesPausesAndRecovers) {
  Painter paint(conn);
  auto win = paint.window(20, 20, 400, 300, "Captured window");
  auto env = system_capture_environment();
  ASSERT_TRUE(env);
  auto frames = std::make_shared<Collected>();
  auto handle = start_capture(
      CaptureSource::window(win), {1920, 100, 30, 2000},
      [frames](EncodedFrame f) { frames->add(std::move(f)); }, *env);
  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_EQ((*handle)->frame_size(), (std::pair<std::uint32_t, std::uint32_t>(400, 300)));
  ASSERT_TRUE(frames->await_after({}, 1));
  std::uint32_t size[] = {600, 200};
  // The values are read in the order of the mask bits, width before height, so the window becomes
  // 600 by 200.
  xcb_configure_window(conn->get(), win, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  paint.xcb_aux_sync();
  // The resized window is read again and scaled into the stream.
  EXPECT_TRUE(frames->await_after(Steady::now(), 2));
  // A change of size alone must not pause the capture; the steps below do that by taking the
  // window off the screen.
  EXPECT_FALSE((*handle)->pause_reason());
  auto paused = [](const CaptureStatus& s) { return s.pause_reason.has_value(); };
  auto capturing = [](const CaptureStatus& s) { return !s.pause_reason; };
  xcb_unmap_window(conn->get(), win);
  paint.xcb_aux_sync();
  EXPECT_TRUE((*handle)->wait_for_status(kPatience, paused));
  // Mapping the same window again is enough to resume, with no new call to start_capture.
  xcb_map_window(conn->get(), win);
  paint.xcb_aux_sync();
  EXPECT_TRUE((*handle)->wait_for_status(kPatience, capturing));
  xcb_destroy_window(conn->get(), win);
  paint.xcb_aux_sync();
  // A destroyed window also shows as a pause, not as the end of the capture, which still has to be
  // stopped below.
  EXPECT_TRUE((*handle)->wait_for_status(kPatience, paused));
  (*handle)->stop();
  EXPECT_TRUE((*handle)->wait_stopped(3s));
}

TEST_F(X11Server, AStillWindowIsReadOnceAndAgainWhenItChanges) {
  Painter paint(conn);
  auto win = paint.window(20, 20, 400, 300, "Still window");
  auto env = system_capture_environment();
  ASSERT_TRUE(env);
  auto frames = std::make_shared<Collected>();
  auto handle = start_capture(
      CaptureSource::window(win), {1920, 100, 30, 2000},
      [frames](EncodedFrame f) { frames->add(std::move(f)); }, *env);
  ASSERT_TRUE(handle) << handle.error().display();
  auto watch = std::make_shared<PictureWatch>();
  // The centre of the 400x300 window, which the fills below cover completely.
  watch->x = 200;
  watch->y = 150;
  (*handle)->attach_still_tiles(watch, 1);
  ASSERT_TRUE(frames->await_after(Steady::now(), 2));  // the planner is attached by now
  paint.fill(win, 0, 0, 400, 300, 0xFF0000);
  ASSERT_TRUE(watch->await_pixel(0xFF0000));
  // Taken once the red picture has been seen. The fifteen frames awaited next must then come from
  // that picture, with no further conversion to raise the count.
  const int read = watch->count();
  // Refinements of the unchanged window come without reading it again.
  ASSERT_TRUE(frames->await_after(Steady::now(), 15));
  EXPECT_EQ(watch->count(), read);
  // After the still stretch a new change must be noticed again, or the saving above would have
  // frozen the picture.
  paint.fill(win, 0, 0, 400, 300, 0x0000FF);
  EXPECT_TRUE(watch->await_pixel(0x0000FF));
  (*handle)->stop();
  EXPECT_TRUE((*handle)->wait_stopped(3s));
}

TEST(X11Displays, WithoutSharedMemoryTheDisplayIsStillCaptured) {
  if (!have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // The server runs without the shared memory extension, so images cannot be handed over through a
  // shared segment.
  test::Xvfb xvfb("1280x720x24", {"-extension", "MIT-SHM"});
  ASSERT_TRUE(xvfb.ok());
  auto conn = x11::Connection::open(xvfb.display().c_str());
  ASSERT_TRUE(conn);
  // Checks the premise first: if the extension were still there, the test would pass without
  // exercising the other path.
  ASSERT_FALSE(xcb_get_extension_data((*conn)->get(), &xcb_shm_id)->present);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  auto env = system_capture_environment();
  ASSERT_TRUE(env);
  auto frames = std::make_shared<Collected>();
  auto handle = start_capture(
      CaptureSource::display(1), {1280, 100, 30, 2000},
      [frames](EncodedFrame f) { frames->add(std::move(f)); }, *env);
  ASSERT_TRUE(handle) << handle.error().display();
  auto watch = std::make_shared<PictureWatch>();
  watch->x = 10;
  watch->y = 10;
  (*handle)->attach_still_tiles(watch, 1);
  ASSERT_TRUE(frames->await_after(Steady::now(), 2));
  Painter paint(*conn);
  // Drawn after the watch is attached, so the green picture is sure to pass through it.
  paint.fill((*conn)->root(), 0, 0, 1280, 720, 0x00FF00);
  EXPECT_TRUE(watch->await_pixel(0x00FF00));
  EXPECT_FALSE((*handle)->pause_reason());
  (*handle)->stop();
  EXPECT_TRUE((*handle)->wait_stopped(3s));
}

TEST(X11Displays, ChangesOnAnotherMonitorDoNotReadThisOne) {
  if (!have("Xvfb") || !have("xrandr")) GTEST_SKIP() << "Xvfb or xrandr is not installed";
  test::Xvfb xvfb("1920x1080x24");
  ASSERT_TRUE(xvfb.ok());
  for (auto args : {std::vector<std::string>{"LEFT", "960/254x1080/286+0+0", "none"},
                    std::vector<std::string>{"RIGHT", "960/254x1080/286+960+0", "none"}}) {
    std::vector<std::string> argv{"xrandr", "-display", xvfb.display(), "--setmonitor"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(test::run_and_capture(argv));
  }
  auto conn = x11::Connection::open(xvfb.display().c_str());
  ASSERT_TRUE(conn);
  x11::X11MonitorSource monitors(*conn);
  auto right = sys::find_monitor_by_device_name(monitors, "RIGHT");
  ASSERT_TRUE(right);
  // The pointer stays off the captured monitor (moving it there would change its picture).
  xcb_warp_pointer((*conn)->get(), XCB_NONE, (*conn)->root(), 0, 0, 0, 0, 100, 100);
  Painter paint(*conn);
  // Makes sure that the server has moved the pointer before the capture starts, so the move itself
  // cannot count as a change.
  paint.xcb_aux_sync();
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  auto env = system_capture_environment();
  ASSERT_TRUE(env);
  auto frames = std::make_shared<Collected>();
  auto handle = start_capture(
      CaptureSource::display(right->number), {1920, 100, 30, 2000},
      [frames](EncodedFrame f) { frames->add(std::move(f)); }, *env);
  ASSERT_TRUE(handle) << handle.error().display();
  // The frame has the size of the one monitor, not of the 1920-pixel screen that both share.
  EXPECT_EQ((*handle)->frame_size(), (std::pair<std::uint32_t, std::uint32_t>(960, 1080)));
  auto watch = std::make_shared<PictureWatch>();
  // Relative to the captured monitor: its centre, which lies at 1440, 540 on the whole screen.
  watch->x = 480;
  watch->y = 540;
  (*handle)->attach_still_tiles(watch, 1);
  ASSERT_TRUE(frames->await_after(Steady::now(), 2));
  const int read = watch->count();  // the first picture, if the planner came in time for it
  for (int i = 0; i < 10; ++i) {
    // Each fill ends at column 960, where the captured monitor begins. The grey runs from black to
    // 0x707070 and starts again at i = 8, so every fill changes the left monitor.
    paint.fill((*conn)->root(), 0, 0, 960, 1080, 0x101010 * static_cast<std::uint32_t>(i % 8));
    ASSERT_TRUE(frames->await_after(Steady::now(), 2));
  }
  EXPECT_EQ(watch->count(), read);
  paint.fill((*conn)->root(), 960, 0, 960, 1080, 0xFF0000);
  EXPECT_TRUE(watch->await_pixel(0xFF0000));
  // One fill on the captured monitor costs exactly one more picture; the ten on the other monitor
  // cost none.
  EXPECT_EQ(watch->count(), read + 1);
  (*handle)->stop();
  EXPECT_TRUE((*handle)->wait_stopped(3s));
}

// Whether `rows` names every row of [first, end).
bool names_rows(const std::vector<RowSpan>& rows, std::uint32_t first, std::uint32_t end) {
  for (std::uint32_t y = first; y < end; ++y)
    if (std::none_of(rows.begin(), rows.end(),
                     [y](const RowSpan& r) { return r.first <= y && y < r.end; }))
      return false;
  return true;
}

// The rows a display source names with each new image are all the rows in which it differs
// from the image before, also while another client draws during the reads: converting only
// those into the conversion of the image before gives the image's whole conversion.
TEST(X11Displays, TheChangedRowsOfEachImageAreAllTheRowsThatChanged) {
  if (!have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const std::uint32_t w = 640, h = 480;
  test::Xvfb xvfb("640x480x24");
  ASSERT_TRUE(xvfb.ok());
  auto conn = x11::Connection::open(xvfb.display().c_str());
  ASSERT_TRUE(conn);
  x11::X11MonitorSource monitors(*conn);
  auto entries = sys::collect_monitors(monitors);
  ASSERT_FALSE(entries.empty());
  auto backend = x11::X11CaptureBackend::open(xvfb.display());
  ASSERT_TRUE(backend) << backend.error().display();
  auto source = (*backend)->open({false, entries[0].device_name, 0});
  ASSERT_TRUE(source) << source.error().display();
  auto first = (*source)->acquire(0ms);
  ASSERT_EQ(first.kind, sys::Acquired::kNewImage);
  // There is no earlier image to differ from, so no rows are named and the whole picture has to be
  // converted.
  EXPECT_FALSE(first.changed_rows);
  // The first buffer is carried along and updated by the named rows alone; the second is converted
  // afresh each time as the reference.
  std::vector<std::uint8_t> nv12(nv12_size(w, h)), whole(nv12_size(w, h));
  ASSERT_TRUE(bgra_to_nv12((*source)->picture(), w, h, nv12));

  Painter paint(*conn);
  // Rows 101 to 140. NV12 keeps one row of chroma for two rows of picture, so the odd start makes
  // row 101 share its chroma with row 100, which was not drawn, and the partial conversion has to
  // get that right.
  paint.fill((*conn)->root(), 0, 101, w, 40, 0xFF0000);
  paint.fill((*conn)->root(), 300, 400, 20, 3, 0x00FF00);
  auto got = (*source)->acquire(1s);
  ASSERT_EQ(got.kind, sys::Acquired::kNewImage);
  ASSERT_TRUE(got.changed_rows);
  EXPECT_TRUE(names_rows(*got.changed_rows, 101, 141));
  EXPECT_TRUE(names_rows(*got.changed_rows, 400, 403));
  EXPECT_FALSE(names_rows(*got.changed_rows, 0, 1));  // not drawn: the image is read in part
  ASSERT_TRUE(bgra_rows_to_nv12((*source)->picture(), w, h, nv12, *got.changed_rows));
  ASSERT_TRUE(bgra_to_nv12((*source)->picture(), w, h, whole));
  EXPECT_EQ(nv12, whole);

  // Another client draws bands at changing rows, in a window and on the root, while images
  // are read.
  auto other = x11::Connection::open(xvfb.display().c_str());
  // A second connection lets the drawing overlap the reads; on one connection the server would
  // handle the requests one after the other.
  ASSERT_TRUE(other);
  std::atomic<bool> stop{false};
  std::thread drawer([&] {
    Painter p(*other);
    const xcb_window_t win = p.window(0, 0, 320, 480, "drawn");
    for (std::uint32_t i = 0; !stop.load(); ++i) {
      // Steps of 37 rows scatter the bands: i = 20 gives 740 % 472 = 268. The start is at most 471
      // and a band at most 7 high, so each stays within the 480 rows.
      const int y = static_cast<int>((i * 37) % (h - 8));
      if (i % 2)
        p.fill(win, 0, y, 320, 1 + static_cast<int>(i % 7), 0x010203 * (i % 80));
      else
        p.fill((*other)->root(), 320, y, 320, 1 + static_cast<int>(i % 5), 0x030201 * (i % 80));
      std::this_thread::sleep_for(1ms);
    }
  });
  // Counts the images whose named rows leave some out. Without this check, a source that always
  // named every row would pass the comparison.
  int partial = 0;
  for (int i = 0; i < 60; ++i) {
    auto next = (*source)->acquire(1s);
    // Without a new image the carried buffer still matches the last one, so the round can be
    // passed over.
    if (next.kind != sys::Acquired::kNewImage) continue;
    ASSERT_TRUE(next.changed_rows);
    partial += names_rows(*next.changed_rows, 0, h) ? 0 : 1;
    ASSERT_TRUE(bgra_rows_to_nv12((*source)->picture(), w, h, nv12, *next.changed_rows));
    ASSERT_TRUE(bgra_to_nv12((*source)->picture(), w, h, whole));
    ASSERT_EQ(nv12, whole) << "image " << i;
    std::this_thread::sleep_for(3ms);
  }
  // The drawer loops until it sees this flag, so it has to be set before the join.
  stop = true;
  drawer.join();
  EXPECT_GT(partial, 0);
}

bool valid_png(const std::vector<std::uint8_t>& png) {
  png_image image;
  // libpng's simplified interface wants the structure zeroed and its version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  // Set before the size is computed, because PNG_IMAGE_SIZE depends on it: four bytes for each
  // pixel in RGBA.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  // Decodes the whole picture, so damage behind an intact header is found as well. A row stride of
  // 0 means rows without gaps.
  return png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) != 0;
}

TEST_F(X11Server, CursorNamesBecomeKeywordsAndCustomCursorsPngs) {
  xcb_connection_t* c = conn->get();
  // An XFixes client has to state its version before it uses the extension; naming a cursor needs
  // version 2 or later.
  x11::Reply<xcb_xfixes_query_version_reply_t> xf(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  ASSERT_TRUE(xf);
  xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  auto glyph = [&](std::uint16_t shape) {
    xcb_cursor_t cur = xcb_generate_id(c);
    // In the cursor font the mask of a shape is the glyph after it, hence shape + 1. The colours
    // are black on white.
    xcb_create_glyph_cursor(c, cur, font, font, shape, static_cast<std::uint16_t>(shape + 1), 0, 0,
                            0, 0xFFFF, 0xFFFF, 0xFFFF);
    return cur;
  };
  xcb_cursor_t text = glyph(152);    // the I-beam of the cursor font
  xcb_cursor_t custom = glyph(150);  // the watch, left without a name
  const char* name = "xterm";
  xcb_xfixes_set_cursor_name(c, text, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_change_window_attributes(c, conn->root(), XCB_CW_CURSOR, &text);
  // The centre of the 1280x720 screen, so the reported position must be about 0.5.
  xcb_warp_pointer(c, XCB_NONE, conn->root(), 0, 0, 0, 0, 640, 360);
  Painter(conn).xcb_aux_sync();

  auto env = system_capture_environment();
  ASSERT_TRUE(env);
  auto handle = start_capture(
      CaptureSource::display(1), {1280, 100, 30, 2000}, [](EncodedFrame) {}, *env);
  ASSERT_TRUE(handle) << handle.error().display();
  std::mutex m;
  std::condition_variable updated;
  // Filled by the listener under the lock. The listener holds references to these locals, so the
  // capture has to end before the test returns.
  std::vector<PointerUpdate> seen;
  (*handle)->set_pointer_listener([&](const PointerUpdate& u) {
    {
      std::lock_guard lock(m);
      seen.push_back(u);
    }
    updated.notify_all();
  });
  auto wait_for = [&](auto pred) {
    std::unique_lock lock(m);
    // Searches every update received so far, so one that arrived before the wait began is found
    // too.
    return updated.wait_for(lock, kPatience,
                            [&] { return std::any_of(seen.begin(), seen.end(), pred); });
  };
  EXPECT_TRUE(wait_for([](const PointerUpdate& u) {
    // The name "xterm" has to come out as the keyword "text". The position is a fraction of the
    // width, 640 / 1280, and the tolerance of 0.01 is about 13 pixels.
    return u.visible && u.image && u.image->keyword == "text" && u.position &&
           std::abs(u.position->first - 0.5) < 0.01;
  }));
  xcb_change_window_attributes(c, conn->root(), XCB_CW_CURSOR, &custom);
  Painter(conn).xcb_aux_sync();
  EXPECT_TRUE(wait_for([](const PointerUpdate& u) {
    // A cursor without a name falls back to the keyword "default" and brings its picture, which
    // must decode completely.
    return u.image && u.image->png && u.image->keyword == "default" && valid_png(*u.image->png);
  }));
  (*handle)->stop();
  EXPECT_TRUE((*handle)->wait_stopped(3s));
}

}  // namespace
}  // namespace tq::platform
