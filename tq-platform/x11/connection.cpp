/*
 * Opens an xcb connection, finds the screen the display name asks for, and translates between
 * atoms and their names. The name-to-atom cache is shared by all users of the connection and
 * guarded by its mutex.
 */
#include "tq-platform/x11/connection.hpp"

#include <fmt/format.h>

namespace tq::platform::x11 {

Result<std::shared_ptr<Connection>> Connection::open(const char* display) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display, &screen_number);
  // xcb_connect hands back an object even on failure, so it must still be disconnected.
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    return fail(fmt::format(
        "Cannot connect to the X server {}",
        display ? display : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(DISPLAY unset)")));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // A display of ":0.1" gives screen number 1, hence one step along the list.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    return fail("The X server has no screen");
  }
  return std::shared_ptr<Connection>(new Connection(conn, it.data));
}

Connection::~Connection() { xcb_disconnect(conn_); }

xcb_atom_t Connection::atom(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  auto cookie = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data());
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookie, nullptr));
  // A failure is not cached, so the next call asks the server again.
  if (!reply) return XCB_ATOM_NONE;
  atoms_.emplace(std::string(name), reply->atom);
  return reply->atom;
}

std::string Connection::atom_name(xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace tq::platform::x11
