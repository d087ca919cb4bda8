/*
 * Turns virtual keys and characters into X keycodes, using a local copy of the server's keyboard
 * mapping. Both become keysyms first, which are then searched in syms_; remap_for instead lends a
 * keysym one of the keycodes that were empty at construction. on_mapping_notify only marks the
 * copy stale and the next keycode_for or find_typable fetches it again, so pending events must be
 * handed in before a lookup. remapped_ records the borrowed keycodes, which lookups skip and
 * restore empties.
 */
#include "tq-platform/x11/x11_keymap.hpp"

#include <algorithm>
#include <thread>

#include "tq-platform/input/key_code.hpp"

namespace tq::platform::x11 {
namespace {

// X keysyms (X11/keysymdef.h and XF86keysym.h values).
constexpr Keysym kBackSpace = 0xff08, kTab = 0xff09, kReturn = 0xff0d, kPause = 0xff13,
                 kScrollLock = 0xff14, kEscape = 0xff1b, kHome = 0xff50, kLeft = 0xff51,
                 kUp = 0xff52, kRight = 0xff53, kDown = 0xff54, kPrior = 0xff55, kNext = 0xff56,
                 kEnd = 0xff57, kPrint = 0xff61, kInsert = 0xff63, kMenu = 0xff67,
                 kNumLock = 0xff7f, kKpEnter = 0xff8d, kKpMultiply = 0xffaa, kKpAdd = 0xffab,
                 kKpSubtract = 0xffad, kKpDecimal = 0xffae, kKpDivide = 0xffaf, kKp0 = 0xffb0,
                 kF1 = 0xffbe, kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3,
                 kControlR = 0xffe4, kCapsLock = 0xffe5, kAltL = 0xffe9, kAltR = 0xffea,
                 kSuperL = 0xffeb, kSuperR = 0xffec, kDelete = 0xffff,
                 kAudioLowerVolume = 0x1008ff11, kAudioMute = 0x1008ff12,
                 kAudioRaiseVolume = 0x1008ff13, kAudioPlay = 0x1008ff14, kAudioStop = 0x1008ff15,
                 kAudioPrev = 0x1008ff16, kAudioNext = 0x1008ff17;

// A keycode reused for another character this soon after it was pressed could be read by a
// client that has not yet fetched the mapping it was pressed under: a client fetches the mapping
// when it reaches the MappingNotify, so the guard must cover how far a busy client lags behind
// its event queue (50 ms was seen to be too short on a loaded machine).
constexpr auto kReuseGuard = std::chrono::milliseconds(250);

}  // namespace

// Letters, digits, function keys and numpad digits are consecutive on both sides, so an offset is
// enough: 0x41 becomes 0x61, and kF1 + 4 becomes 0xffbe + 4 = 0xffc2. In the switch, the extended
// flag matters only for Return, Control and Menu. A key without a keysym is reported by the input
// sink as not injected.
std::optional<Keysym> virtual_key_to_keysym(std::uint16_t v, bool extended) {
  if (v >= 0x41 && v <= 0x5A) return Keysym{v} + 0x20u;  // lower-case letter keysyms
  if (v >= 0x30 && v <= 0x39) return Keysym{v};
  if (v >= vk::kF1 && v <= vk::kF12) return kF1 + (v - vk::kF1);
  if (v >= vk::kNumpad0 && v <= vk::kNumpad0 + 9) return kKp0 + (v - vk::kNumpad0);
  switch (v) {
    case vk::kReturn:
      return extended ? kKpEnter : kReturn;
    case vk::kTab:
      return kTab;
    case vk::kSpace:
      return Keysym{' '};
    case vk::kBack:
      return kBackSpace;
    case vk::kEscape:
      return kEscape;
    case vk::kPause:
      return kPause;
    case vk::kCapital:
      return kCapsLock;
    case vk::kNumLock:
      return kNumLock;
    case vk::kScroll:
      return kScrollLock;
    case vk::kSnapshot:
      return kPrint;
    case vk::kInsert:
      return kInsert;
    case vk::kDelete:
      return kDelete;
    case vk::kHome:
      return kHome;
    case vk::kEnd:
      return kEnd;
    case vk::kPrior:
      return kPrior;
    case vk::kNext:
      return kNext;
    case vk::kLeft:
      return kLeft;
    case vk::kUp:
      return kUp;
    case vk::kRight:
      return kRight;
    case vk::kDown:
      return kDown;
    case vk::kShift:
    case vk::kLShift:
      return kShiftL;
    case vk::kRShift:
      return kShiftR;
    case vk::kControl:
      return extended ? kControlR : kControlL;
    case vk::kLControl:
      return kControlL;
    case vk::kRControl:
      return kControlR;
    case vk::kMenu:
      return extended ? kAltR : kAltL;
    case vk::kLMenu:
      return kAltL;
    case vk::kRMenu:
      return kAltR;
    case vk::kLWin:
      return kSuperL;
    case vk::kRWin:
      return kSuperR;
    case vk::kApps:
      return kMenu;
    case vk::kMultiply:
      return kKpMultiply;
    case vk::kAdd:
      return kKpAdd;
    case vk::kSubtract:
      return kKpSubtract;
    case vk::kDecimal:
      return kKpDecimal;
    case vk::kDivide:
      return kKpDivide;
    // From kOem1 to kOem7 these are the unshifted characters of a US layout; Shift arrives as a
    // key of its own.
    case vk::kOem1:
      return Keysym{';'};
    case vk::kOemPlus:
      return Keysym{'='};
    case vk::kOemComma:
      return Keysym{','};
    case vk::kOemMinus:
      return Keysym{'-'};
    case vk::kOemPeriod:
      return Keysym{'.'};
    case vk::kOem2:
      return Keysym{'/'};
    case vk::kOem3:
      return Keysym{'`'};
    case vk::kOem4:
      return Keysym{'['};
    case vk::kOem5:
      return Keysym{'\\'};
    case vk::kOem6:
      return Keysym{']'};
    case vk::kOem7:
      return Keysym{'\''};
    case vk::kOem102:
      return Keysym{'<'};  // the extra key of ISO keyboards
    case vk::kVolumeMute:
      return kAudioMute;
    case vk::kVolumeDown:
      return kAudioLowerVolume;
    case vk::kVolumeUp:
      return kAudioRaiseVolume;
    case vk::kMediaNextTrack:
      return kAudioNext;
    case vk::kMediaPrevTrack:
      return kAudioPrev;
    case vk::kMediaStop:
      return kAudioStop;
    case vk::kMediaPlayPause:
      return kAudioPlay;
    default:
      return std::nullopt;
  }
}

Keysym keysym_for_char(char32_t c) {
  // Latin-1 characters are their own keysyms; every other character is 0x01000000 + its code.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return Keysym{c};
  // The prefix lies above the highest code point, 0x10FFFF, so the bits never mix: U+20AC gives
  // 0x010020AC.
  return 0x01000000u | static_cast<Keysym>(c);
}

Keymap::Keymap(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {
  const xcb_setup_t* setup = xcb_get_setup(conn_->get());
  min_ = setup->min_keycode;
  max_ = setup->max_keycode;
  refresh();
  for (int code = min_; code <= max_; ++code) {
    const auto* row = &syms_[static_cast<std::size_t>(code - min_) * per_code_];
    if (std::all_of(row, row + per_code_, [](Keysym s) { return s == 0; }))
      spare_.push_back(static_cast<xcb_keycode_t>(code));
  }
}

Keymap::~Keymap() { restore(); }

void Keymap::refresh() {
  const auto count = static_cast<std::uint8_t>(max_ - min_ + 1);
  Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
      conn_->get(), xcb_get_keyboard_mapping(conn_->get(), min_, count), nullptr));
  stale_ = false;
  if (!reply) return;
  per_code_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(reply.get());
  syms_.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
  // Pads a short reply so that every keycode in the range can be indexed. With min_ 8 and 7
  // keysyms per keycode, level 1 of keycode 10 is at 2 * 7 + 1 = 15.
  syms_.resize(static_cast<std::size_t>(count) * per_code_, 0);
}

void Keymap::on_mapping_notify(const xcb_mapping_notify_event_t& event) {
  if (event.request != XCB_MAPPING_KEYBOARD) return;
  // set_keysym has already updated syms_ for a remap, so its echo needs no new fetch. The echoes
  // of restore are read after remapped_ was emptied and do mark the table stale.
  const bool ours = event.count == 1 && remapped_.count(event.first_keycode) != 0;
  if (!ours) stale_ = true;
}

// Borrowed keycodes are skipped because they show their keysym only until the next reuse or
// restore.
xcb_keycode_t Keymap::keycode_for(Keysym keysym) {
  if (stale_) refresh();
  if (per_code_ == 0) return 0;
  // With levels as the outer loop, a key that needs no modifier wins even over a lower keycode
  // that needs Shift.
  for (std::uint8_t level = 0; level < per_code_; ++level)
    for (int code = min_; code <= max_; ++code)
      if (syms_[static_cast<std::size_t>(code - min_) * per_code_ + level] == keysym &&
          remapped_.count(static_cast<xcb_keycode_t>(code)) == 0)
        return static_cast<xcb_keycode_t>(code);
  return 0;
}

std::optional<Keymap::Found> Keymap::find_typable(Keysym keysym) {
  if (stale_) refresh();
  // Keysym 0 marks an empty level, so a search for it would match unused keys.
  if (per_code_ < 2 || keysym == 0) return std::nullopt;
  // With '1' and '!' on one key, '!' fails in the first pass and matches in the second, giving
  // shift true.
  for (std::uint8_t level = 0; level < 2; ++level)
    for (int code = min_; code <= max_; ++code) {
      const std::size_t row = static_cast<std::size_t>(code - min_) * per_code_;
      // A key whose second level is empty shows its first on both.
      const Keysym shifted = syms_[row + 1] != 0 ? syms_[row + 1] : syms_[row];
      if ((level == 0 ? syms_[row] : shifted) == keysym &&
          remapped_.count(static_cast<xcb_keycode_t>(code)) == 0)
        return Found{static_cast<xcb_keycode_t>(code), level == 1};
    }
  return std::nullopt;
}

void Keymap::set_keysym(xcb_keycode_t code, Keysym keysym) {
  // The same keysym on every level, so that a held Shift or a locked Caps changes nothing.
  std::vector<xcb_keysym_t> row(std::max<std::uint8_t>(per_code_, 1), keysym);
  // Only queued here. The server handles one connection's requests in order, so a key press sent
  // afterwards meets the new mapping.
  xcb_change_keyboard_mapping(conn_->get(), 1, code, static_cast<std::uint8_t>(row.size()),
                              row.data());
  if (per_code_ > 0)
    std::fill_n(syms_.begin() + static_cast<std::ptrdiff_t>((code - min_) * per_code_), per_code_,
                keysym);
}

xcb_keycode_t Keymap::remap_for(Keysym keysym) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [code, r] : remapped_)
    if (r.keysym == keysym) {
      // Renewing the time keeps a character just typed again from being the next one replaced.
      r.used = now;
      return code;
    }
  if (spare_.empty()) return 0;
  xcb_keycode_t code = 0;
  for (auto c : spare_)
    if (remapped_.count(c) == 0) {
      code = c;
      break;
    }
  if (code == 0) {
    // All in use: take the one pressed longest ago, once clients have had time to read it.
    auto oldest = std::min_element(remapped_.begin(), remapped_.end(),
                                   [](auto& a, auto& b) { return a.second.used < b.second.used; });
    // With the oldest press at 0 ms and now at 100 ms, the wait lasts until 250 ms; at 300 ms
    // there is none.
    const auto ready = oldest->second.used + kReuseGuard;
    if (ready > now) {
      // The round trip flushes the queued presses and waits until the server has processed them.
      // Otherwise they could sit in the output buffer through the sleep, and the guard would cover
      // nothing.
      Reply<xcb_get_input_focus_reply_t> sync(
          xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr));
      std::this_thread::sleep_until(ready);
    }
    code = oldest->first;
  }
  set_keysym(code, keysym);
  // The clock is read again because the sleep may have outdated now. For a reused keycode this
  // overwrites the old entry, so its former character needs a new remap.
  remapped_[code] = Remap{keysym, std::chrono::steady_clock::now()};
  return code;
}

// The keycodes stay in spare_ for later remaps. The flush matters because no later request may
// follow to push the changes out.
void Keymap::restore() {
  if (remapped_.empty()) return;
  for (const auto& [code, r] : remapped_) set_keysym(code, 0);
  remapped_.clear();
  xcb_flush(conn_->get());
}

}  // namespace tq::platform::x11
