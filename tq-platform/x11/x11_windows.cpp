/*
 * Lists the X server's windows as probes for the caller and turns a process id into a program name
 * through /proc. windows() takes the client list that a window manager keeps on the root window,
 * or the root's direct children when that list is empty, then queries the windows one after
 * another, waiting for each reply. The helpers above it read one property or id at a time and give
 * an empty result when it is missing or has the wrong format, so a window with few properties is
 * still listed.
 */
#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <fstream>

#include "tq-platform/capture/display_lists.hpp"
#include "tq-platform/x11/x11_capture.hpp"

namespace tq::platform::x11 {
namespace {

// `longs` counts 32-bit units, so the default of 1024 reads at most 4096 bytes and a longer value
// is cut there. Errors are dropped, which leaves a null reply; u32_list() and text() accept that.
Reply<xcb_get_property_reply_t> property(Connection& c, xcb_window_t w, xcb_atom_t name,
                                         xcb_atom_t type, std::uint32_t longs = 1024) {
  return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
      c.get(), xcb_get_property(c.get(), 0, w, name, type, 0, longs), nullptr));
}

std::vector<std::uint32_t> u32_list(const xcb_get_property_reply_t* r) {
  // An unset property comes back as a reply with format 0, not as a null one, so both are checked.
  if (!r || r->format != 32) return {};
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
  // The length is in bytes: 12 bytes make 3 entries.
  return {v, v + xcb_get_property_value_length(r) / 4};
}

std::optional<std::string> text(const xcb_get_property_reply_t* r) {
  // An empty text counts as none, so windows() goes on from an empty _NET_WM_NAME to WM_NAME.
  if (!r || r->format != 8 || xcb_get_property_value_length(r) <= 0) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<std::size_t>(xcb_get_property_value_length(r)));
}

// WM_NAME in UTF-8: a STRING is Latin-1; some clients store UTF8_STRING there; other
// encodings (COMPOUND_TEXT) are not read.
std::optional<std::string> wm_name(Connection& c, xcb_window_t w) {
  auto r = property(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
  auto t = text(r.get());
  if (!t) return std::nullopt;
  if (r->type == XCB_ATOM_STRING) return latin1_to_utf8(*t);
  if (r->type == c.atom("UTF8_STRING")) return t;
  return std::nullopt;
}

std::optional<std::uint32_t> client_pid(Connection& c, xcb_window_t w) {
  // Clients set this property themselves, and it wins over what the server knows.
  auto pid = u32_list(property(c, w, c.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1).get());
  if (!pid.empty()) return pid[0];
  // Any resource id of a client identifies it to the server, so the window's own id will do.
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> ids(xcb_res_query_client_ids_reply(
      c.get(), xcb_res_query_client_ids(c.get(), 1, &spec), nullptr));
  if (!ids) return std::nullopt;
  // Entries vary in length, so only xcb's iterator can step through them; the first one that
  // carries a pid is taken.
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0;
       xcb_res_client_id_value_next(&it))
    if (it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID &&
        xcb_res_client_id_value_value_length(it.data) >= 1)
      return *xcb_res_client_id_value_value(it.data);
  return std::nullopt;
}

}  // namespace

Result<std::vector<sys::WindowProbe>> X11WindowSource::windows() {
  Connection& c = *conn_;
  if (c.broken()) return fail("EnumWindows failed: the connection to the X server is lost");
  auto list = u32_list(property(c, c.root(), c.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW).get());
  if (list.empty()) {
    // Without a window manager's list, the root's children stand in, override-redirect windows
    // included.
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), c.root()), nullptr));
    if (!tree) return fail("EnumWindows failed: the window tree cannot be read");
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    list.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
  }
  const xcb_atom_t hidden = c.atom("_NET_WM_STATE_HIDDEN");
  std::vector<xcb_atom_t> tool_types;
  for (const char* t : {"_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                        "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_MENU",
                        "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                        "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                        "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP"})
    tool_types.push_back(c.atom(t));
  std::vector<sys::WindowProbe> out;
  for (xcb_window_t w : list) {
    sys::WindowProbe p;
    p.handle = w;
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), w), nullptr));
    // A window can be destroyed between the listing and this query; it is left out and the rest go
    // on.
    if (!attrs) continue;
    // Viewable means that the window and all its ancestors are mapped.
    p.visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    p.no_activate = attrs->override_redirect != 0;
    // The property holds several atoms at once, so the flag accumulates over all of them.
    for (auto s : u32_list(property(c, w, c.atom("_NET_WM_STATE"), XCB_ATOM_ATOM).get()))
      p.minimised |= s == hidden;
    for (auto t : u32_list(property(c, w, c.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM).get()))
      p.tool_window |= std::find(tool_types.begin(), tool_types.end(), t) != tool_types.end();
    p.title = text(property(c, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING")).get());
    if (!p.title) p.title = wm_name(c, w);
    p.rect = window_rect(c, w);
    p.pid = client_pid(c, w);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> X11WindowSource::process_image_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink() adds no terminator, so the path is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<std::size_t>(n));
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // The exe link of another user's process is usually unreadable, while comm can be read; the
  // kernel cuts that name to 15 characters.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

}  // namespace tq::platform::x11
