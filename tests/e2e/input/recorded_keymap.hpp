#pragma once
// The keyboard mapping as a recording client sees it: fetched at start and again on every
// MappingNotify, so that a key event is read under the mapping current when it arrives.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tq::test {

class RecordedKeymap {
 public:
  void fetch(xcb_connection_t* conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    min_ = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* r =
        xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, min_, count), nullptr);
    if (!r) return;
    per_code_ = r->keysyms_per_keycode;
    const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(r);
    syms_.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(r));
    std::free(r);
  }

  // The keysym a key gives with this modifier state (Shift picks the second level).
  xcb_keysym_t keysym(xcb_keycode_t code, std::uint16_t state) const {
    const std::size_t row = static_cast<std::size_t>(code - min_) * per_code_;
    if (per_code_ < 2 || row + 1 >= syms_.size()) return 0;
    const xcb_keysym_t plain = syms_[row], shifted = syms_[row + 1];
    if ((state & XCB_MOD_MASK_SHIFT) && shifted != 0) return shifted;
    return plain;
  }

 private:
  xcb_keycode_t min_ = 8;
  std::uint8_t per_code_ = 0;
  std::vector<xcb_keysym_t> syms_;
};

}  // namespace tq::test
