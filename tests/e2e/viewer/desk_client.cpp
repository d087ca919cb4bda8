// An X client of the viewer tests that changes the host's desk on command, one per line on stdin,
// each answered on stdout once the X server has done it:
//   cursor xterm|hand2|argb|default   the cursor over the whole screen (an input-only window on
//                                     top, since a window manager's own windows set theirs): a
//                                     glyph of the cursor font named as X programs name it, a
//                                     16x16 ARGB picture with its hot spot at (3, 5), or the
//                                     default one; "cursor off" takes the window away
//   window NAME W H RRGGBB            a managed top-level window titled and classed NAME, filled
//                                     with the colour; answers "window NAME <id>" once mapped
//   close NAME                        destroys that window
//   warp X Y                          moves the pointer to the root position
//   probe | probe off                 a full-screen surface with the keyboard focus for the
//                                     latency probe: a magenta square follows the pointer and
//                                     the key square (x 176, y 976, 48 x 48 of a 1920 x 1080
//                                     frame, scaled to the screen) turns yellow or dark on each
//                                     key press; still lines of text fill the left of the screen
#include <poll.h>
#include <unistd.h>
#include <xcb/render.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

xcb_connection_t* conn;
xcb_screen_t* screen;
xcb_font_t cursor_font;
xcb_font_t text_font;
std::map<std::string, xcb_window_t> windows;
xcb_window_t cursor_window = XCB_NONE;

constexpr uint32_t kProbeBackground = 0x202020;
constexpr uint32_t kMagenta = 0xFF00FF;
constexpr uint32_t kYellow = 0xFFFF00;
constexpr int kMarker = 16;

struct Probe {
  xcb_window_t win = XCB_NONE;
  xcb_gcontext_t gc = XCB_NONE;
  bool key_on = false;
  int x = -1, y = -1;
} probe;

void round_trip() {
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

xcb_cursor_t glyph_cursor(uint16_t glyph, const char* name) {
  const xcb_cursor_t c = xcb_generate_id(conn);
  xcb_create_glyph_cursor(conn, c, cursor_font, cursor_font, glyph,
                          static_cast<uint16_t>(glyph + 1), 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
  xcb_xfixes_set_cursor_name(conn, c, static_cast<uint16_t>(std::strlen(name)), name);
  return c;
}

// The ARGB32 picture format of the server's Render extension.
xcb_render_pictformat_t argb_format() {
  auto* r = xcb_render_query_pict_formats_reply(conn, xcb_render_query_pict_formats(conn), nullptr);
  xcb_render_pictformat_t id = 0;
  if (!r) return id;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(r); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    const auto& f = *it.data;
    if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 32 && f.direct.alpha_shift == 24 &&
        f.direct.alpha_mask == 0xFF && f.direct.red_shift == 16 && f.direct.blue_shift == 0) {
      id = f.id;
      break;
    }
  }
  std::free(r);
  return id;
}

// 16 x 16, opaque: orange on the left half, teal on the right, a black first row.
xcb_cursor_t argb_cursor() {
  constexpr uint16_t n = 16;
  std::vector<uint32_t> pixels(n * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      pixels[y * n + x] = y == 0 ? 0xFF000000 : x < n / 2 ? 0xFFFF8000 : 0xFF008080;
  const xcb_pixmap_t pm = xcb_generate_id(conn);
  xcb_create_pixmap(conn, 32, pm, screen->root, n, n);
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, pm, 0, nullptr);
  xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc, n, n, 0, 0, 0, 32,
                static_cast<uint32_t>(pixels.size() * 4),
                reinterpret_cast<const uint8_t*>(pixels.data()));
  const xcb_render_picture_t pic = xcb_generate_id(conn);
  xcb_render_create_picture(conn, pic, pm, argb_format(), 0, nullptr);
  const xcb_cursor_t c = xcb_generate_id(conn);
  xcb_render_create_cursor(conn, c, pic, 3, 5);
  xcb_render_free_picture(conn, pic);
  xcb_free_gc(conn, gc);
  xcb_free_pixmap(conn, pm);
  return c;
}

void set_cursor(const std::string& name) {
  if (name == "off") {
    if (cursor_window != XCB_NONE) xcb_destroy_window(conn, cursor_window);
    cursor_window = XCB_NONE;
    return;
  }
  if (cursor_window == XCB_NONE) {
    cursor_window = xcb_generate_id(conn);
    const uint32_t override_redirect = 1;
    xcb_create_window(conn, 0, cursor_window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
    xcb_map_window(conn, cursor_window);
  }
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(conn, cursor_window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_cursor_t c = XCB_NONE;
  if (name == "xterm")
    c = glyph_cursor(152, "xterm");
  else if (name == "hand2")
    c = glyph_cursor(60, "hand2");
  else if (name == "argb")
    c = argb_cursor();
  else
    c = glyph_cursor(68, "left_ptr");
  xcb_change_window_attributes(conn, cursor_window, XCB_CW_CURSOR, &c);
  xcb_free_cursor(conn, c);
}

void fill(xcb_window_t w, xcb_gcontext_t gc, uint32_t rgb, int x, int y, int width, int height) {
  xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
  xcb_poly_fill_rectangle(conn, w, gc, 1, &r);
}

void wait_for(xcb_window_t w, uint8_t type);

void open_window(const std::string& name, uint16_t w, uint16_t h, uint32_t rgb) {
  const xcb_window_t win = xcb_generate_id(conn);
  const uint32_t values[] = {rgb, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, 40, 40, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const auto len = static_cast<uint32_t>(name.size());
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, len,
                      name.data());
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"),
                      8, len, name.data());
  const std::string klass = name + '\0' + "DeskClient" + '\0';
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(klass.size()), klass.data());
  xcb_map_window(conn, win);
  wait_for(win, XCB_MAP_NOTIFY);
  windows[name] = win;
}

void draw_probe_marker(int x, int y) {
  if (probe.x >= 0)
    fill(probe.win, probe.gc, kProbeBackground, probe.x - kMarker / 2, probe.y - kMarker / 2,
         kMarker, kMarker);
  probe.x = x;
  probe.y = y;
  fill(probe.win, probe.gc, kMagenta, x - kMarker / 2, y - kMarker / 2, kMarker, kMarker);
}

void draw_key_square() {
  const double sx = screen->width_in_pixels / 1920.0, sy = screen->height_in_pixels / 1080.0;
  const int x0 = static_cast<int>(std::floor(176 * sx)),
            y0 = static_cast<int>(std::floor(976 * sy));
  const int x1 = static_cast<int>(std::ceil(224 * sx)), y1 = static_cast<int>(std::ceil(1024 * sy));
  fill(probe.win, probe.gc, probe.key_on ? kYellow : kProbeBackground, x0, y0, x1 - x0, y1 - y0);
}

// Still text on the left of the surface, where the marker does not go in the benchmark.
void draw_probe_text() {
  const uint32_t colours[] = {0xC8C8C8, kProbeBackground};
  xcb_change_gc(conn, probe.gc, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND, colours);
  xcb_change_gc(conn, probe.gc, XCB_GC_FONT, &text_font);
  const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 ~!@#$%^&*() ";
  const auto chars = static_cast<size_t>(screen->width_in_pixels * 0.45 / 6);
  for (int y = 16, n = 0; y < screen->height_in_pixels * 0.8; y += 14, ++n) {
    std::string text;
    while (text.size() < chars) text += line.substr(static_cast<size_t>(n) % 7);
    text.resize(chars);
    xcb_image_text_8(conn, static_cast<uint8_t>(text.size()), probe.win, probe.gc, 4,
                     static_cast<int16_t>(y), text.c_str());
  }
}

void start_probe() {
  probe.win = xcb_generate_id(conn);
  const uint32_t values[] = {kProbeBackground, 1,
                             XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_POINTER_MOTION |
                                 XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, probe.win, screen->root, 0, 0,
                    screen->width_in_pixels, screen->height_in_pixels, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  probe.gc = xcb_generate_id(conn);
  xcb_create_gc(conn, probe.gc, probe.win, 0, nullptr);
  xcb_map_window(conn, probe.win);
  wait_for(probe.win, XCB_MAP_NOTIFY);
  // A window manager may hand the focus elsewhere once it notices a window going: the keyboard
  // is held while the probe runs.
  xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, probe.win, XCB_CURRENT_TIME);
  std::free(xcb_grab_keyboard_reply(conn,
                                    xcb_grab_keyboard(conn, 1, probe.win, XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr));
  probe.key_on = false;
  probe.x = -1;
  draw_probe_text();
  draw_key_square();
}

void stop_probe() {
  if (probe.win == XCB_NONE) return;
  xcb_ungrab_keyboard(conn, XCB_CURRENT_TIME);
  xcb_free_gc(conn, probe.gc);
  xcb_destroy_window(conn, probe.win);
  probe = Probe{};
}

// Events of our windows: the probe's input, and the map notices that commands wait for.
bool handle(xcb_generic_event_t* e, xcb_window_t want = XCB_NONE, uint8_t want_type = 0) {
  const auto type = e->response_type & 0x7f;
  bool matched = false;
  if (type == XCB_MOTION_NOTIFY && probe.win != XCB_NONE) {
    auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
    draw_probe_marker(m->event_x, m->event_y);
  } else if (type == XCB_KEY_PRESS && probe.win != XCB_NONE) {
    probe.key_on = !probe.key_on;
    draw_key_square();
  } else if (type == XCB_EXPOSE && probe.win != XCB_NONE) {
    draw_probe_text();
    draw_key_square();
  } else if (type == XCB_MAP_NOTIFY) {
    matched = type == want_type && reinterpret_cast<xcb_map_notify_event_t*>(e)->window == want;
  }
  std::free(e);
  xcb_flush(conn);
  return matched;
}

void wait_for(xcb_window_t w, uint8_t type) {
  xcb_flush(conn);
  while (xcb_generic_event_t* e = xcb_wait_for_event(conn))
    if (handle(e, w, type)) return;
}

void command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, name;
  in >> verb >> name;
  if (verb == "cursor") {
    set_cursor(name);
  } else if (verb == "window") {
    unsigned w = 0, h = 0;
    std::string rgb;
    in >> w >> h >> rgb;
    open_window(name, static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                static_cast<uint32_t>(std::strtoul(rgb.c_str(), nullptr, 16)));
    name += " " + std::to_string(windows[name]);
  } else if (verb == "close" && windows.count(name)) {
    xcb_destroy_window(conn, windows[name]);
    windows.erase(name);
  } else if (verb == "warp") {
    const int x = std::atoi(name.c_str());
    int y = 0;
    in >> y;
    xcb_warp_pointer(conn, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<int16_t>(x),
                     static_cast<int16_t>(y));
    name = line.substr(5);
  } else if (verb == "probe") {
    if (name == "off")
      stop_probe();
    else if (probe.win == XCB_NONE)
      start_probe();
  } else {
    std::printf("unknown %s\n", line.c_str());
    std::fflush(stdout);
    return;
  }
  round_trip();
  std::printf("%s%s%s\n", verb.c_str(), name.empty() ? "" : " ", name.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) return 1;
  screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  std::free(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), nullptr));
  std::free(xcb_render_query_version_reply(conn, xcb_render_query_version(conn, 0, 11), nullptr));
  cursor_font = xcb_generate_id(conn);
  xcb_open_font(conn, cursor_font, 6, "cursor");
  text_font = xcb_generate_id(conn);
  xcb_open_font(conn, text_font, 5, "fixed");
  round_trip();
  std::printf("ready\n");
  std::fflush(stdout);
  std::string pending;
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) handle(e);
    if (xcb_connection_has_error(conn)) return 1;
    xcb_flush(conn);
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        command(pending.substr(0, nl));
    }
  }
}
