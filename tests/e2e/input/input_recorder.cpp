// A tiny X client that covers the screen with one window, takes the keyboard focus and prints
// every pointer and key event it receives, one line each:
//   motion X Y | button_press B X Y STATE | button_release B X Y STATE |
//   key_press CODE STATE KEYSYM | key_release CODE STATE KEYSYM
// KEYSYM is resolved through the keyboard mapping current when the event is read, hex.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/e2e/input/recorded_keymap.hpp"

namespace {

xcb_connection_t* conn;
tq::test::RecordedKeymap keymap;

}  // namespace

int main() {
  conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_window_t w = xcb_generate_id(conn);
  const std::uint32_t values[] = {
      1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
             XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
             XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn, w);
  keymap.fetch(conn);
  xcb_flush(conn);
  while (xcb_generic_event_t* e = xcb_wait_for_event(conn)) {
    switch (e->response_type & 0x7f) {
      case XCB_MAP_NOTIFY:
        xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        // A round trip, so that the focus is set before anyone is told to start.
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        std::printf("ready\n");
        break;
      case XCB_MAPPING_NOTIFY:
        keymap.fetch(conn);
        break;
      case XCB_MOTION_NOTIFY: {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
        std::printf("motion %d %d\n", m->root_x, m->root_y);
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        std::printf(
            "%s %u %d %d %u\n",
            (e->response_type & 0x7f) == XCB_BUTTON_PRESS ? "button_press" : "button_release",
            b->detail, b->root_x, b->root_y, b->state);
        break;
      }
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        std::printf("%s %u %u %x\n",
                    (e->response_type & 0x7f) == XCB_KEY_PRESS ? "key_press" : "key_release",
                    k->detail, k->state, keymap.keysym(k->detail, k->state));
        break;
      }
      default:
        break;
    }
    std::fflush(stdout);
    std::free(e);
  }
  return 0;
}
