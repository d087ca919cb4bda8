#pragma once
// One xcb connection to the X server. xcb reports a broken connection as a state, never by
// exiting the process (as Xlib's I/O error handler would).

#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tq-base/result.hpp"

namespace tq::platform::x11 {

// Owns an xcb reply or event (malloc'd by xcb).
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class Connection {
 public:
  // `display` as in DISPLAY; null uses the environment.
  static Result<std::shared_ptr<Connection>> open(const char* display = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return conn_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  bool broken() const { return xcb_connection_has_error(conn_) != 0; }

  // Interned atoms, cached; XCB_ATOM_NONE when the server cannot be asked.
  xcb_atom_t atom(std::string_view name);
  std::string atom_name(xcb_atom_t atom);

 private:
  Connection(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), screen_(screen) {}
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  std::mutex mutex_;
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;
};

}  // namespace tq::platform::x11
