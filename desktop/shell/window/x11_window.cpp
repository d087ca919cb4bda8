/*
 * Finds the browser's top-level window by process id and WM class over a shared xcb connection,
 * then shows, hides, focuses, moves and inspects it. Readers wait for the server's reply, and a
 * missing one becomes an empty result or false; writers only queue requests, so they flush before
 * returning. The found window is cached in window_, while the other methods act on the id the
 * caller passes. Dragging runs on its own thread beside these calls.
 */
#include "desktop/shell/window/x11_window.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace desktop::window {
namespace x11 = tq::platform::x11;

namespace {

constexpr uint32_t kRedirectAndNotify =
    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;

template <class T>
std::vector<T> property_values(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                               xcb_atom_t type, uint32_t max_words = 1024) {
  x11::Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, max_words), nullptr));
  // An absent property has format 0 and so ends here too. The value length below is in bytes: 8
  // bytes of 32-bit ids give 2 entries. max_words counts 32-bit units, so the default cuts a
  // window list after 1024 ids.
  if (!r || r->format != sizeof(T) * 8) return {};
  auto* data = static_cast<const T*>(xcb_get_property_value(r.get()));
  return std::vector<T>(data, data + xcb_get_property_value_length(r.get()) / sizeof(T));
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

X11Window::X11Window(std::shared_ptr<x11::Connection> conn) : conn_(std::move(conn)) {}

std::optional<uint32_t> X11Window::cardinal(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  auto v = property_values<uint32_t>(conn_->get(), w, property, type, 1);
  if (v.empty()) return std::nullopt;
  return v[0];
}

bool X11Window::ours(xcb_window_t w, pid_t pid) {
  auto owner = cardinal(w, conn_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
  if (!owner || *owner != static_cast<uint32_t>(pid)) return false;
  // WM_CLASS is two NUL-terminated strings: instance, then class.
  auto cls = property_values<char>(conn_->get(), w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  std::string text(cls.begin(), cls.end());
  auto nul = text.find('\0');
  // For "a\0Quorvane\0" the first NUL is at 1, the rest is "Quorvane\0", and the final NUL must go
  // before the comparison.
  std::string klass = nul == std::string::npos ? "" : text.substr(nul + 1);
  if (!klass.empty() && klass.back() == '\0') klass.pop_back();
  return lower(klass) == "quorvane" || lower(text.substr(0, nul)) == "quorvane";
}

std::optional<xcb_window_t> X11Window::find(pid_t pid) {
  auto* c = conn_->get();
  if (window_) {
    x11::Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *window_), nullptr));
    // The id is checked again because the server may reuse it once the window is gone. Visibility
    // is not asked for here, so a withdrawn window is still found.
    if (a && ours(*window_, pid)) return window_;
    window_.reset();
  }
  // The window manager's list first; then the root's children and their children (frames).
  std::vector<xcb_window_t> candidates = property_values<xcb_window_t>(
      c, conn_->root(), conn_->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  x11::Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, conn_->root()), nullptr));
  // A window may now be listed twice, which is harmless as the first match wins. The second level
  // is needed where a window manager has put the client inside a frame.
  if (tree) {
    auto* kids = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      candidates.push_back(kids[i]);
      x11::Reply<xcb_query_tree_reply_t> sub(
          xcb_query_tree_reply(c, xcb_query_tree(c, kids[i]), nullptr));
      if (!sub) continue;
      auto* inner = xcb_query_tree_children(sub.get());
      candidates.insert(candidates.end(), inner, inner + xcb_query_tree_children_length(sub.get()));
    }
  }
  // Chromium keeps an unmapped leader window of the same class: a shown one is the window.
  for (auto w : candidates) {
    if (ours(w, pid) && viewable(w)) return window_ = w;
  }
  return std::nullopt;
}

void X11Window::map(xcb_window_t w) {
  xcb_map_window(conn_->get(), w);
  xcb_flush(conn_->get());
}

void X11Window::withdraw(xcb_window_t w) {
  auto* c = conn_->get();
  xcb_unmap_window(c, w);
  xcb_unmap_notify_event_t e{};
  e.response_type = XCB_UNMAP_NOTIFY;
  e.event = conn_->root();
  e.window = w;
  // An already unmapped window, such as a minimized one, yields no real UnmapNotify, so this
  // synthetic one tells the window manager to drop it.
  xcb_send_event(c, 0, conn_->root(), kRedirectAndNotify, reinterpret_cast<const char*>(&e));
  xcb_flush(c);
}

void X11Window::activate(xcb_window_t w) {
  auto* c = conn_->get();
  // Only the property's presence counts: it marks a window manager that follows EWMH and can be
  // asked. Otherwise the window is raised and focused directly.
  if (cardinal(conn_->root(), conn_->atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW)) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = conn_->atom("_NET_ACTIVE_WINDOW");
    e.data.data32[0] = 2;  // a request on the user's behalf: no focus-stealing rule applies
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, conn_->root(), kRedirectAndNotify, reinterpret_cast<const char*>(&e));
  } else {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  }
  xcb_flush(c);
}

void X11Window::set_decorations(xcb_window_t w, bool on) {
  // flags (decorations given), functions, decorations, input mode, status.
  const uint32_t hints[5] = {2, 0, on ? 1u : 0u, 0, 0};
  auto atom = conn_->atom("_MOTIF_WM_HINTS");
  xcb_change_property(conn_->get(), XCB_PROP_MODE_REPLACE, w, atom, atom, 32, 5, hints);
  xcb_flush(conn_->get());
}

void X11Window::set_min_size(xcb_window_t w, uint32_t width, uint32_t height) {
  auto hints = property_values<uint32_t>(conn_->get(), w, XCB_ATOM_WM_NORMAL_HINTS,
                                         XCB_ATOM_WM_SIZE_HINTS, 18);
  // Hints already set are kept, and a missing or shorter property is filled with zeros, since all
  // 18 words are written back.
  hints.resize(18, 0);
  hints[0] |= 16;  // PMinSize
  hints[5] = width;
  hints[6] = height;
  xcb_change_property(conn_->get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints.data());
  xcb_flush(conn_->get());
}

bool X11Window::has_min_size(xcb_window_t w, uint32_t width, uint32_t height) {
  auto hints = property_values<uint32_t>(conn_->get(), w, XCB_ATOM_WM_NORMAL_HINTS,
                                         XCB_ATOM_WM_SIZE_HINTS, 18);
  // The size test comes first, because a missing property gives an empty vector.
  return hints.size() >= 7 && (hints[0] & 16) && hints[5] == width && hints[6] == height;
}

void X11Window::drag(xcb_window_t w) {
  // The thread holds its own share of the connection, so it can outlive this object.
  std::thread([conn = conn_, w] {
    auto* c = conn->get();
    auto pointer = [&] {
      return x11::Reply<xcb_query_pointer_reply_t>(
          xcb_query_pointer_reply(c, xcb_query_pointer(c, conn->root()), nullptr));
    };
    auto start = pointer();
    x11::Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, w, conn->root(), 0, 0), nullptr));
    if (!start || !at || !(start->mask & XCB_BUTTON_MASK_1)) return;
    // The window manager places the frame's corner where a move asks for the window.
    auto extents =
        property_values<uint32_t>(c, w, conn->atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
    extents.resize(4, 0);
    // The extents are left, right, top, bottom. A client area at x 110 with a left border of 10
    // gives x0 = 100; without the property the borders count as 0.
    const int x0 = at->dst_x - static_cast<int>(extents[0]);
    const int y0 = at->dst_y - static_cast<int>(extents[2]);
    int last_x = start->root_x, last_y = start->root_y;
    // At most 6000 polls of 10 ms, about a minute, so the thread ends even if the button never
    // reads as released.
    for (int polls = 0; polls < 60 * 100; ++polls) {
      auto now = pointer();
      if (!now || !(now->mask & XCB_BUTTON_MASK_1)) return;
      if (now->root_x != last_x || now->root_y != last_y) {
        last_x = now->root_x;
        last_y = now->root_y;
        // Measured from the start and not from the last poll, so missed positions add no drift: x0
        // 100 with the pointer gone from 500 to 520 asks for 120.
        const int32_t pos[2] = {x0 + last_x - start->root_x, y0 + last_y - start->root_y};
        xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
        xcb_flush(c);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pointer polling rate
    }
  }).detach();
}

bool X11Window::viewable(xcb_window_t w) {
  auto* c = conn_->get();
  x11::Reply<xcb_get_window_attributes_reply_t> a(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
  return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool X11Window::has_net_state(xcb_window_t w, const char* state) {
  auto states =
      property_values<xcb_atom_t>(conn_->get(), w, conn_->atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
  return std::find(states.begin(), states.end(), conn_->atom(state)) != states.end();
}

bool X11Window::iconic(xcb_window_t w) {
  auto wm_state = conn_->atom("WM_STATE");
  auto state = cardinal(w, wm_state, wm_state);
  // 3 is IconicState in ICCCM. Either sign is enough, as window managers differ in which they set.
  return (state && *state == 3) || has_net_state(w, "_NET_WM_STATE_HIDDEN");
}

bool X11Window::maximized(xcb_window_t w) {
  return has_net_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") &&
         has_net_state(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
}

}  // namespace desktop::window
