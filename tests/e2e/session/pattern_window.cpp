// A full-screen X client that paints a known picture for the viewers to find in the decoded
// stream: four quadrants (red, green, blue, white) and a marker square in the middle.
// Commands, one per line on stdin:
//   marker N     paint the marker white (N odd) or black (N even); answers
//                "marker N <CLOCK_MONOTONIC ns>" once the X server has drawn it
//   cursor N     give the window glyph N of the X cursor font (0: no cursor of its own)
// With "--moving" a band sweeps across the top eighth at 60 steps a second, so the encoder
// always has new content. Prints "ready WxH" once the window is mapped and drawn.
// With "--desk" it paints a desktop for the still-tile checks instead, laid out on the 64-pixel
// tile grid: a smooth gradient over the whole screen, a block of still text, the marker inside
// that block, and a frame counter in one tile, redrawn 60 times a second. The "ready" line then
// names the rectangles: "ready WxH text X Y W H marker X Y W H counter X Y W H".
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

xcb_connection_t* conn;
xcb_screen_t* screen;
xcb_window_t win;
xcb_gcontext_t gc;
xcb_font_t cursor_font;
xcb_font_t text_font;
uint16_t width, height;
bool marker_white = false;
int band = 0;
bool desk = false;
uint32_t counter = 0;

struct Rect {
  int16_t x, y;
  uint16_t w, h;
};
// The desk's layout: whole tiles for the text and the counter, the marker off the tile edges.
constexpr Rect kText{2 * 64, 2 * 64, 8 * 64, 5 * 64};
constexpr Rect kDeskMarker{460, 300, 60, 60};
constexpr Rect kCounter{15 * 64, 8 * 64, 64, 64};

void fill(uint32_t rgb, int16_t x, int16_t y, uint16_t w, uint16_t h) {
  xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &rgb);
  xcb_rectangle_t r{x, y, w, h};
  xcb_poly_fill_rectangle(conn, win, gc, 1, &r);
}

uint16_t marker_size() { return static_cast<uint16_t>(height / 8); }

void draw_marker() {
  const uint32_t colour = marker_white ? 0xFFFFFF : 0x000000;
  if (desk) {
    fill(colour, kDeskMarker.x, kDeskMarker.y, kDeskMarker.w, kDeskMarker.h);
    return;
  }
  const uint16_t m = marker_size();
  fill(colour, static_cast<int16_t>(width / 2 - m / 2), static_cast<int16_t>(height / 2 - m / 2), m,
       m);
}

void text(uint32_t fg, uint32_t bg, int16_t x, int16_t y, const std::string& s) {
  const uint32_t values[] = {fg, bg, text_font};
  xcb_change_gc(conn, gc, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, values);
  xcb_image_text_8(conn, static_cast<uint8_t>(s.size()), win, gc, x, y, s.c_str());
}

// A triangle wave of period 510: neighbours always differ by exactly one, and never sharply.
uint32_t ramp(int v) {
  const int m = v % 510;
  return static_cast<uint32_t>(m < 256 ? m : 510 - m);
}

// Every horizontal neighbour differs and no difference is sharp: content for the video, not
// for lossless tiles.
void draw_gradient() {
  std::vector<uint32_t> rows(static_cast<size_t>(width) * 16);
  for (int top = 0; top < height; top += 16) {
    const int n = std::min(16, height - top);
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < width; ++x) {
        const int yy = top + y;
        rows[static_cast<size_t>(y) * width + static_cast<size_t>(x)] =
            ramp(x) << 16 | ramp(yy * 2) << 8 | ramp(x + yy);
      }
    }
    xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, width, static_cast<uint16_t>(n), 0,
                  static_cast<int16_t>(top), 0, screen->root_depth,
                  static_cast<uint32_t>(width) * static_cast<uint32_t>(n) * 4,
                  reinterpret_cast<const uint8_t*>(rows.data()));
  }
}

void draw_counter() {
  fill(0x303030, kCounter.x, kCounter.y, kCounter.w, kCounter.h);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06u", counter % 1000000);
  text(0xFFFFFF, 0x303030, static_cast<int16_t>(kCounter.x + 8),
       static_cast<int16_t>(kCounter.y + 36), digits);
  ++counter;
}

void draw_desk() {
  draw_gradient();
  fill(0xFFFFFF, kText.x, kText.y, kText.w, kText.h);
  static const char* const kWords[] = {"still", "text",  "stays", "sharp",    "when",  "the",
                                       "video", "blurs", "it;",   "lossless", "tiles", "cover"};
  for (int line = 0; line < 23; ++line) {
    std::string s = std::to_string(line + 1) + ":";
    for (int i = 0; s.size() < 80; ++i) s += std::string(" ") + kWords[(line * 5 + i) % 12];
    text(0x000000, 0xFFFFFF, static_cast<int16_t>(kText.x + 4),
         static_cast<int16_t>(kText.y + 14 + line * 13), s.substr(0, 80));
  }
  draw_marker();
  draw_counter();
}

void draw_all() {
  if (desk) {
    draw_desk();
    return;
  }
  const auto w2 = static_cast<uint16_t>(width / 2), h2 = static_cast<uint16_t>(height / 2);
  fill(0xFF0000, 0, 0, w2, h2);
  fill(0x00FF00, static_cast<int16_t>(w2), 0, static_cast<uint16_t>(width - w2), h2);
  fill(0x0000FF, 0, static_cast<int16_t>(h2), w2, static_cast<uint16_t>(height - h2));
  fill(0xFFFFFF, static_cast<int16_t>(w2), static_cast<int16_t>(h2),
       static_cast<uint16_t>(width - w2), static_cast<uint16_t>(height - h2));
  draw_marker();
}

// The band: a dark stripe moving over a grey strip at the top.
void draw_band() {
  const auto strip = static_cast<uint16_t>(height / 8);
  fill(0x808080, 0, 0, width, strip);
  const int x = (band * 16) % width;
  fill(0x202020, static_cast<int16_t>(x), 0, 64, strip);
  ++band;
}

void round_trip() {
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void set_cursor(int glyph) {
  uint32_t value = XCB_NONE;
  xcb_cursor_t c = XCB_NONE;
  if (glyph > 0) {
    c = xcb_generate_id(conn);
    xcb_create_glyph_cursor(conn, c, cursor_font, cursor_font, static_cast<uint16_t>(glyph),
                            static_cast<uint16_t>(glyph + 1), 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    value = c;
  }
  xcb_change_window_attributes(conn, win, XCB_CW_CURSOR, &value);
  if (c != XCB_NONE) xcb_free_cursor(conn, c);
}

void command(const std::string& line) {
  if (line.rfind("marker ", 0) == 0) {
    const long n = std::strtol(line.c_str() + 7, nullptr, 10);
    marker_white = n % 2 != 0;
    draw_marker();
    round_trip();
    std::printf("marker %ld %lld\n", n, static_cast<long long>(monotonic_ns()));
  } else if (line.rfind("cursor ", 0) == 0) {
    set_cursor(std::atoi(line.c_str() + 7));
    round_trip();
    std::printf("cursor %s\n", line.c_str() + 7);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool moving = argc > 1 && std::strcmp(argv[1], "--moving") == 0;
  desk = argc > 1 && std::strcmp(argv[1], "--desk") == 0;
  conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) return 1;
  screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  width = screen->width_in_pixels;
  height = screen->height_in_pixels;
  win = xcb_generate_id(conn);
  const uint32_t values[] = {0, 1, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, win, 0, nullptr);
  cursor_font = xcb_generate_id(conn);
  xcb_open_font(conn, cursor_font, 6, "cursor");
  text_font = xcb_generate_id(conn);
  xcb_open_font(conn, text_font, 5, "fixed");
  xcb_map_window(conn, win);
  xcb_flush(conn);

  std::string pending;
  auto next_band = std::chrono::steady_clock::now();
  bool ready = false;
  while (true) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
      const auto type = e->response_type & 0x7f;
      if (type == XCB_EXPOSE || type == XCB_MAP_NOTIFY) {
        draw_all();
        if (!ready) {
          round_trip();
          ready = true;
          if (desk) {
            std::printf("ready %ux%u", width, height);
            for (const auto& [name, r] :
                 {std::pair{"text", kText}, std::pair{"marker", kDeskMarker},
                  std::pair{"counter", kCounter}}) {
              std::printf(" %s %d %d %u %u", name, r.x, r.y, r.w, r.h);
            }
            std::printf("\n");
          } else {
            std::printf("ready %ux%u\n", width, height);
          }
          std::fflush(stdout);
        }
      }
      std::free(e);
    }
    if (xcb_connection_has_error(conn)) return 1;
    xcb_flush(conn);
    int timeout = -1;
    if ((moving || desk) && ready) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_band) {
        if (desk) {
          draw_counter();
        } else {
          draw_band();
        }
        xcb_flush(conn);
        next_band += std::chrono::microseconds(16667);
        if (next_band < now) next_band = now + std::chrono::microseconds(16667);
      }
      // A late step (a slow draw on a loaded machine) must not turn into an endless wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next_band - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0)) + 1;
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        command(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
}
