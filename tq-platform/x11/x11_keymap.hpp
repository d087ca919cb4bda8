#pragma once
// X11 side of the key table: virtual keys to keysyms, keysyms to keycodes through the server's
// current keyboard mapping, and the temporary remap of spare keycodes (those with no keysym)
// through which characters that have no key of their own are typed.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tq-platform/x11/connection.hpp"

namespace tq::platform::x11 {

using Keysym = std::uint32_t;

// The keysym a virtual key (with its extended flag) presses; none for keys X has no name for.
std::optional<Keysym> virtual_key_to_keysym(std::uint16_t vk, bool extended);

// The keysym of a Unicode character.
Keysym keysym_for_char(char32_t c);

// The current keyboard mapping of one connection, with the spare keycodes this program remaps.
// Used on the input thread only.
class Keymap {
 public:
  explicit Keymap(std::shared_ptr<Connection> conn);
  ~Keymap();  // puts every remapped keycode back to no keysym

  // The keycode that has `keysym`, preferring one where it needs no modifier; 0 for none.
  xcb_keycode_t keycode_for(Keysym keysym);

  // A keycode that has `keysym` on its first level (shift 0) or its second (shift 1), not one
  // of ours; none when the mapping lacks it.
  struct Found {
    xcb_keycode_t code;
    bool shift;
  };
  std::optional<Found> find_typable(Keysym keysym);

  // A spare keycode showing `keysym` on every level, remapping one when needed; 0 when the
  // keyboard has no spare keycode.
  xcb_keycode_t remap_for(Keysym keysym);

  // Returns remapped keycodes to no keysym.
  void restore();
  bool has_remaps() const { return !remapped_.empty(); }

  // A MappingNotify seen on the connection; refreshes the mapping unless it was our own remap.
  void on_mapping_notify(const xcb_mapping_notify_event_t& event);

  std::size_t spare_count() const { return spare_.size(); }

 private:
  void refresh();
  void set_keysym(xcb_keycode_t code, Keysym keysym);

  struct Remap {
    Keysym keysym;
    std::chrono::steady_clock::time_point used;
  };

  std::shared_ptr<Connection> conn_;
  xcb_keycode_t min_ = 8, max_ = 255;
  std::uint8_t per_code_ = 0;
  std::vector<Keysym> syms_;          // (code - min) * per_code + level
  std::vector<xcb_keycode_t> spare_;  // no keysym at all when first seen
  std::map<xcb_keycode_t, Remap> remapped_;
  bool stale_ = true;
};

}  // namespace tq::platform::x11
