// An X client that keeps a patch of the screen changing in a way no encoder can compress: a
// window of seeded random pixels, repainted 30 times a second, so that the video needs more
// bitrate than a limited link carries. `noise_window X Y W H` places it over whatever is
// there (override-redirect); prints "ready" once the first picture is drawn; ends with stdin.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: noise_window X Y W H\n");
    return 2;
  }
  const auto x = static_cast<int16_t>(std::atoi(argv[1]));
  const auto y = static_cast<int16_t>(std::atoi(argv[2]));
  const auto w = static_cast<uint16_t>(std::atoi(argv[3]));
  const auto h = static_cast<uint16_t>(std::atoi(argv[4]));
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_window_t win = xcb_generate_id(conn);
  const uint32_t values[] = {0, 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, win, 0, nullptr);
  xcb_map_window(conn, win);

  // Rows are put one band at a time: a whole 24-bit picture can exceed the request limit.
  std::mt19937 rng(7);
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * 16);
  auto paint = [&] {
    for (uint16_t top = 0; top < h; top += 16) {
      const auto rows = static_cast<uint16_t>(std::min<int>(16, h - top));
      for (auto& p : pixels) p = rng() & 0xFFFFFF;
      xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, w, rows, 0, static_cast<int16_t>(top),
                    0, screen->root_depth, static_cast<uint32_t>(w) * rows * 4,
                    reinterpret_cast<const uint8_t*>(pixels.data()));
    }
    xcb_flush(conn);
  };
  paint();
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  std::printf("ready\n");
  std::fflush(stdout);

  auto next = std::chrono::steady_clock::now();
  while (!xcb_connection_has_error(conn)) {
    next += std::chrono::milliseconds(33);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) > 0) {
      char buf[64];
      if (::read(0, buf, sizeof buf) <= 0) return 0;
    }
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) std::free(e);
    paint();
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
  }
  return 1;
}
