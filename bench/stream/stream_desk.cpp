// The screen the stream benchmark shares: a still desktop picture (panels and lines of
// "text"), a band scrolling 2 px per update, and a frame counter redrawn 50 times a second as
// 16 black-or-white blocks (bit 15 first) at the top left. After each update has reached the
// X server it prints "n <CLOCK_REALTIME ns>"; prints "ready" first. Ends with stdin.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int kBits = 16, kBlock = 32, kPitch = 40, kCounterX = 64, kCounterY = 64;
constexpr int kBandY = 400, kBandH = 120;

xcb_connection_t* conn;
xcb_window_t win;
xcb_gcontext_t gc;
uint16_t width, height;

void fill(uint32_t rgb, int x, int y, int w, int h) {
  xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &rgb);
  xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                    static_cast<uint16_t>(h)};
  xcb_poly_fill_rectangle(conn, win, gc, 1, &r);
}

void draw_desktop() {
  fill(0x2E4A62, 0, 0, width, height);
  // Windows with title bars and lines of dark "text" on light paper.
  const int panels[][4] = {
      {760, 60, 520, 300}, {1340, 60, 520, 300}, {64, 560, 880, 460}, {1000, 560, 860, 460}};
  for (const auto& p : panels) {
    fill(0xF4F4F4, p[0], p[1], p[2], p[3]);
    fill(0x3C3C64, p[0], p[1], p[2], 24);
    for (int y = p[1] + 40; y + 10 < p[1] + p[3]; y += 18)
      for (int x = p[0] + 16; x + 40 < p[0] + p[2]; x += 48 + (x * 7 + y) % 23)
        fill(0x202020, x, y, 28 + (x + y) % 17, 10);
  }
  fill(0x000000, kCounterX - 8, kCounterY - 8, kBits * kPitch + 8, kBlock + 16);
}

void draw_counter(unsigned n) {
  for (int i = 0; i < kBits; ++i)
    fill((n >> (kBits - 1 - i)) & 1 ? 0xFFFFFF : 0x000000, kCounterX + i * kPitch, kCounterY,
         kBlock, kBlock);
}

// Vertical stripes of several shades, shifted 2 px each update.
void draw_band(int shift) {
  for (int x = -64; x < width; x += 32) {
    const int sx = x + shift % 64;
    const uint32_t shade = static_cast<uint32_t>(0x40 + ((x / 32) & 7) * 0x18);
    fill(shade << 16 | shade << 8 | 0x80, sx, kBandY, 32, kBandH);
  }
}

int64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void round_trip() {
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

}  // namespace

int main() {
  conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  width = screen->width_in_pixels;
  height = screen->height_in_pixels;
  win = xcb_generate_id(conn);
  const uint32_t values[] = {0, 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, win, 0, nullptr);
  xcb_map_window(conn, win);
  round_trip();
  draw_desktop();
  round_trip();
  std::printf("ready\n");
  std::fflush(stdout);

  unsigned n = 0;
  auto next = std::chrono::steady_clock::now();
  while (!xcb_connection_has_error(conn)) {
    ++n;
    draw_band(static_cast<int>(2 * n));
    draw_counter(n & 0xFFFF);
    round_trip();
    std::printf("%u %lld\n", n & 0xFFFF, static_cast<long long>(realtime_ns()));
    std::fflush(stdout);
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) std::free(e);
    next += std::chrono::milliseconds(20);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    pollfd in{0, POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
    if (::poll(&in, 1, static_cast<int>(wait.count())) > 0) {
      char buf[64];
      if (::read(0, buf, sizeof buf) <= 0) return 0;
    }
  }
  return 1;
}
