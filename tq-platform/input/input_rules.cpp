/*
 * Turns viewer events into batches of mouse and key records and hands them to the sink. `handle`
 * picks the routine for an event's variant; free functions do the arithmetic, table lookups and
 * text decoding without touching any state. The state is the record of held keys and held buttons:
 * presses add to it, releases consult it, and `release_all` empties it. Text and special-key
 * combinations leave no trace there, because their presses and releases travel together.
 */
#include "tq-platform/input/input_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tq-base/log.hpp"
#include "tq-base/text.hpp"

namespace tq::platform {
namespace {

namespace mf = sys::mouse_flag;
namespace kf = sys::key_flag;

constexpr const char* kInputTarget = "tq_platform::x11::input";

// Decodes one scalar value at `i`; U+FFFD (advancing one byte) for an invalid sequence.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest value that needs each length, indexed by `len`. It turns away overlong forms: C0
  // 80 decodes to 0, which is below 0x80. Surrogates and values above 0x10FFFF are not scalar
  // values either.
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Values from 0x10000 up become a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give
// D83D and lower ten bits DE00.
void append_utf16(char32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool finite(const DesktopRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height);
}

// One axis: fraction → pixel inside the area → 0..65535 over the virtual desktop.
std::int32_t axis(double fraction, double origin, double size, std::int32_t v_origin,
                  std::int32_t v_size) {
  const double f = std::clamp(fraction, 0.0, 1.0);
  // Keeps the right or bottom edge on the last pixel of the area: with origin 0 and size 1920,
  // fraction 1.0 gives 1919, not 1920.
  const double p = std::min(origin + f * size, origin + std::max(size - 1.0, 0.0));
  // The last pixel, not the size, maps to 65535. The outer bound of 1 avoids a division by zero on
  // a desktop one pixel wide.
  const double span = std::max(static_cast<double>(std::max(v_size, 1)) - 1.0, 1.0);
  const double a = std::round((p - v_origin) * 65535.0 / span);  // halves away from zero
  return static_cast<std::int32_t>(std::clamp(a, 0.0, 65535.0));
}

// A delta of 100 becomes 120, or -120 when negated. Negating and clamping happen while the value
// is still a double, so the cast to 32 bits cannot overflow; the unsigned result carries a
// negative amount in two's complement.
std::uint32_t wheel_amount(double delta, bool negate) {
  double v = std::round(delta / 100.0 * 120.0);
  if (negate) v = -v;
  v = std::clamp(v, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                 static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

std::pair<std::uint32_t, std::uint32_t> button_flags(HostButton b) {
  switch (b) {
    case HostButton::kLeft:
      return {mf::kLeftDown, mf::kLeftUp};
    case HostButton::kRight:
      return {mf::kRightDown, mf::kRightUp};
    case HostButton::kMiddle:
      return {mf::kMiddleDown, mf::kMiddleUp};
    // Both side buttons share one pair of flags; `mouse_data` tells them apart.
    case HostButton::kBack:
    case HostButton::kForward:
      return {mf::kXDown, mf::kXUp};
  }
  return {mf::kMiddleDown, mf::kMiddleUp};
}

// Carries no move flag, so the position does not move the pointer; `mouse_button` puts a separate
// move record in front when it has one.
sys::MouseRecord button_record(HostButton b, bool down, std::int32_t ax, std::int32_t ay) {
  const auto [d, u] = button_flags(b);
  sys::MouseRecord r{ax, ay, 0, (down ? d : u) | mf::kVirtualDesk | mf::kAbsolute};
  if (b == HostButton::kBack) r.mouse_data = mf::kXButton1;
  if (b == HostButton::kForward) r.mouse_data = mf::kXButton2;
  return r;
}

}  // namespace

HostButton host_button(const proto::MouseButton& button) {
  using K = proto::MouseButton::Kind;
  switch (button.kind) {
    case K::kLeft:
      return HostButton::kLeft;
    case K::kRight:
      return HostButton::kRight;
    case K::kMiddle:
      return HostButton::kMiddle;
    case K::kOther:
      if (button.other == 3) return HostButton::kBack;
      if (button.other == 4) return HostButton::kForward;
      return HostButton::kMiddle;
  }
  return HostButton::kMiddle;
}

// The area may be a part of the desktop. With a 1920-wide area starting at 1920 on a 3840-wide
// desktop, x = 0 is pixel 1920, and 1920 × 65535 / 3839 rounds to 32776.
std::optional<std::pair<std::int32_t, std::int32_t>> normalised_position(
    double x, double y, const DesktopRect& area, const sys::VirtualScreen& screen) {
  if (!std::isfinite(x) || !std::isfinite(y) || !finite(area)) return std::nullopt;
  return std::pair{axis(x, area.x, area.width, screen.x, screen.width),
                   axis(y, area.y, area.height, screen.y, screen.height)};
}

// Each axis gets its own record, and a delta smaller than 1 gets none. The result may therefore be
// empty, which `send` ignores. Vertical deltas change sign and horizontal ones do not.
std::vector<sys::InputRecord> wheel_records(double delta_x, double delta_y) {
  std::vector<sys::InputRecord> out;
  // A NaN fails both comparisons; an infinity saturates.
  if (std::fabs(delta_y) >= 1.0)
    out.push_back(sys::MouseRecord{0, 0, wheel_amount(delta_y, true), mf::kWheel});
  if (std::fabs(delta_x) >= 1.0)
    out.push_back(sys::MouseRecord{0, 0, wheel_amount(delta_x, false), mf::kHWheel});
  return out;
}

std::optional<char32_t> one_character(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::size_t i = 0;
  const auto b0 = static_cast<unsigned char>(key[0]);
  const char32_t cp = decode_utf8(key, i);
  // Anything left over means more than one character, as in the key name "Enter".
  if (i != key.size()) return std::nullopt;
  // A lone invalid byte decodes to U+FFFD but is not that character.
  if (cp == 0xFFFD && b0 != 0xEF) return std::nullopt;
  if (is_control(cp)) return std::nullopt;
  return cp;
}

// Gives up at the first character that cannot match, so the caller sees no partly lowered text.
// "Ctrl+Alt+Del" becomes "ctrl+alt+del".
std::optional<std::string> lower_combo(std::string_view combo) {
  std::string out;
  out.reserve(combo.size());
  for (std::size_t i = 0; i < combo.size();) {
    const auto b = static_cast<unsigned char>(combo[i]);
    if (b < 0x80) {
      out.push_back(tq::base::ascii_lower(static_cast<char>(b)));
      ++i;
      continue;
    }
    // Of all non-ASCII characters only the Kelvin sign lower-cases to an ASCII letter; any other
    // stays outside ASCII and cannot match an entry of the table.
    if (decode_utf8(combo, i) != U'\u212A') return std::nullopt;
    out.push_back('k');
  }
  return out;
}

// Super+L counts whatever Ctrl and Alt are; the other combinations need both Ctrl and Alt, and
// Super makes no difference to them.
bool is_system_key_press(std::string_view code, bool ctrl, bool alt, bool meta) {
  if (meta && code == "KeyL") return true;
  if (!ctrl || !alt) return false;
  if (code == "Delete" || code == "NumpadDecimal" || code == "Backspace") return true;
  const auto key = key_code_to_virtual_key(code);
  // The test on the code's first letter keeps to names such as "F5"; "KeyF" fails it.
  return key && code.starts_with('F') && key->vk >= vk::kF1 && key->vk <= vk::kF12;
}

// Matches the whole lowered text, so the parts must come in the order written here: "alt+ctrl+del"
// finds nothing. Unknown combinations give the default kind, `kNone`. The "cmd" spellings map to a
// host counterpart, for example "cmd+tab" to Alt+Tab.
SpecialKeyAction special_key_action(std::string_view combo) {
  using K = SpecialKeyAction::Kind;
  const auto lowered = lower_combo(combo);
  if (!lowered) return {};
  const std::string& c = *lowered;
  const VirtualKey win{vk::kLWin, true};
  auto keys = [](std::initializer_list<VirtualKey> k) { return SpecialKeyAction{K::kKeys, k}; };
  if (c == "ctrl+alt+del") return {K::kSecureAttention, {}};
  // Presses the three keys as ordinary records, where "ctrl+alt+del" asks the sink for the secure
  // attention sequence.
  if (c == "ctrl+alt+delete+keys")
    return keys({{vk::kControl, false}, {vk::kMenu, false}, {vk::kDelete, true}});
  if (c == "win+l" || c == "lock") return {K::kLock, {}};
  if (c == "win") return keys({win});
  if (c == "win+r") return keys({win, {0x52, false}});
  if (c == "win+d") return keys({win, {0x44, false}});
  if (c == "win+e") return keys({win, {0x45, false}});
  if (c == "win+space" || c == "cmd+space") return keys({win, {vk::kSpace, false}});
  if (c == "alt+tab" || c == "cmd+tab") return keys({{vk::kMenu, false}, {vk::kTab, false}});
  if (c == "alt+f4") return keys({{vk::kMenu, false}, {vk::kF4, false}});
  if (c == "escape") return keys({{vk::kEscape, false}});
  if (c == "ctrl+shift+esc" || c == "cmd+opt+esc")
    return keys({{vk::kControl, false}, {vk::kShift, false}, {vk::kEscape, false}});
  return {};
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // The byte count is always enough: one to three bytes, or one invalid byte, give one unit, and
  // four bytes give two.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_utf16(decode_utf8(text, i), out);
  return out;
}

InputInjection::~InputInjection() { release_all(); }

// A short count is logged and nothing is sent again. The held keys and buttons stay as the caller
// recorded them, whatever the sink injected.
void InputInjection::send(const std::vector<sys::InputRecord>& batch) {
  if (batch.empty()) return;
  const std::size_t injected = sink_.send(batch);
  if (injected != batch.size())
    base::logger(kInputTarget)->warn("SendInput injected {} of {} events", injected, batch.size());
}

sys::KeyRecord InputInjection::key_record(VirtualKey key, bool up) {
  std::uint32_t flags = key.extended ? kf::kExtended : 0;
  if (up) flags |= kf::kKeyUp;
  return sys::KeyRecord{key.vk, sink_.scan_code(key.vk), flags};
}

// For Unicode records the virtual key is 0 and the UTF-16 unit takes the scan code's place. Each
// unit is pressed and released at once, so a surrogate pair makes four records.
void InputInjection::append_text(std::u16string_view units,
                                 std::vector<sys::InputRecord>& batch) const {
  for (char16_t u : units) {
    batch.push_back(sys::KeyRecord{0, u, kf::kUnicode});
    batch.push_back(sys::KeyRecord{0, u, kf::kUnicode | kf::kKeyUp});
  }
}

void InputInjection::mouse_move(double x, double y, const DesktopRect& area) {
  const auto pos = normalised_position(x, y, area, sink_.virtual_screen());
  if (!pos) return;
  send(
      {sys::MouseRecord{pos->first, pos->second, 0, mf::kMove | mf::kVirtualDesk | mf::kAbsolute}});
}

void InputInjection::mouse_button(const proto::MouseButton& button, bool down, double x, double y,
                                  const DesktopRect& area) {
  const HostButton host = host_button(button);
  std::vector<sys::InputRecord> batch;
  // Coordinates that are not finite are ignored; the button still acts where the pointer is.
  const auto pos = normalised_position(x, y, area, sink_.virtual_screen());
  // These zeros stay in the button record when there is no position; without a move flag they do
  // not take the pointer to the corner.
  std::int32_t ax = 0, ay = 0;
  if (pos) {
    std::tie(ax, ay) = *pos;
    batch.push_back(sys::MouseRecord{ax, ay, 0, mf::kMove | mf::kVirtualDesk | mf::kAbsolute});
  }
  // Tells apart viewer buttons that share a host button. If the middle button and button 5 are
  // both down, the first press sends the down record, the second adds only a holder, and the host
  // button goes up when the second of them is released.
  const auto id = static_cast<std::uint16_t>(
      static_cast<unsigned>(button.kind) * 256 +
      (button.kind == proto::MouseButton::Kind::kOther ? button.other : 0));
  auto& holders = held_buttons_[host];
  // Has to be read before the insert below, which would make every press look like a repeat.
  const bool was_held = !holders.empty();
  if (down) {
    holders.insert(id);
    if (!was_held) batch.push_back(button_record(host, true, ax, ay));
  } else {
    // Only the release of the last viewer button holding a host button releases it; a release of
    // a button the viewer never pressed here releases nothing.
    if (holders.erase(id) != 0 && holders.empty())
      batch.push_back(button_record(host, false, ax, ay));
  }
  // Drops the empty entry that the lookup above may have created; `holds_anything` takes any entry
  // as a held button.
  if (holders.empty()) held_buttons_.erase(host);
  send(batch);
}

void InputInjection::mouse_wheel(double delta_x, double delta_y) {
  send(wheel_records(delta_x, delta_y));
}

// A key-down either types its character as text or presses a virtual key, and the second way alone
// is recorded as held. Key-ups go by the physical key's code, so a change of modifiers or layout
// in between does not matter.
void InputInjection::key(bool down, std::string_view key, std::string_view code, bool ctrl,
                         bool alt, bool meta) {
  const auto found = key_code_to_virtual_key(code);
  const auto ch = one_character(key);
  if (!down) {
    // Releases what this physical key's key-down pressed, whatever the modifiers are now.
    auto it = std::find_if(held_keys_.begin(), held_keys_.end(),
                           [&](const auto& h) { return h.first == code; });
    // Nothing is recorded for a key that was typed as text, refused or not mapped, so its key-up
    // ends here.
    if (it == held_keys_.end()) return;
    const VirtualKey pressed = it->second;
    held_keys_.erase(it);
    send({key_record(pressed, true)});
    return;
  }
  // Plain characters are typed as such, which makes the result independent of the host's layout.
  // With Ctrl, Alt or Super named, a mapped key goes on as a virtual key so that shortcuts work:
  // "a" alone types U+0061, while Ctrl with KeyA presses the key. An unmapped code still types its
  // character.
  if (ch && (!found || (!ctrl && !alt && !meta))) {
    std::u16string units;
    append_utf16(*ch, units);
    std::vector<sys::InputRecord> batch;
    append_text(units, batch);
    send(batch);
    return;
  }
  if (!found) return;
  // The keys held on the host count as much as the modifiers the event names: a viewer that
  // holds Ctrl and Alt and then sends F1 with no modifiers named must not switch the console.
  const bool held_ctrl = holds_any({vk::kLControl, vk::kRControl});
  const bool held_alt = holds_any({vk::kLMenu, vk::kRMenu});
  const bool held_meta = holds_any({vk::kLWin, vk::kRWin});
  // A press the event itself names as a system key passes, since the session checks that right
  // before queueing; the refusal is for one that becomes a system key through held keys. It comes
  // before the key is recorded, so no later release is owed.
  if (!is_system_key_press(code, ctrl, alt, meta) &&
      is_system_key_press(code, ctrl || held_ctrl, alt || held_alt, meta || held_meta)) {
    base::logger(kInputTarget)
        ->warn("A system key that its event does not name as one was refused: {}",
               base::peer_text(code, 32));
    return;
  }
  // A repeated key-down of a key already held repeats the key that is held.
  auto it = std::find_if(held_keys_.begin(), held_keys_.end(),
                         [&](const auto& h) { return h.first == code; });
  if (it == held_keys_.end()) {
    held_keys_.emplace_back(std::string(code), *found);
    // Taken afresh because adding an element may move the list's storage.
    it = held_keys_.end() - 1;
  }
  send({key_record(it->second, false)});
}

// Looks at the virtual keys recorded by `key`; those pressed by `special_key` are not in the list.
bool InputInjection::holds_any(std::initializer_list<std::uint16_t> keys) const {
  return std::any_of(held_keys_.begin(), held_keys_.end(), [&](const auto& h) {
    return std::find(keys.begin(), keys.end(), h.second.vk) != keys.end();
  });
}

void InputInjection::special_key(std::string_view combo) {
  auto log = base::logger(kInputTarget);
  log->info("X11 InputInjector received SpecialKey: {}", base::peer_text(combo, 64));
  const SpecialKeyAction action = special_key_action(combo);
  switch (action.kind) {
    case SpecialKeyAction::Kind::kNone:
      return;
    case SpecialKeyAction::Kind::kSecureAttention:
      if (auto r = sink_.secure_attention(); !r)
        log->debug("The secure attention sequence is not sent: {}", r.error().display());
      return;
    case SpecialKeyAction::Kind::kLock:
      if (auto r = sink_.lock_workstation(); !r)
        log->warn("LockWorkStation failed: {}", r.error().display());
      return;
    case SpecialKeyAction::Kind::kKeys: {
      std::vector<sys::InputRecord> batch;
      for (const auto& k : action.keys) batch.push_back(key_record(k, false));
      // Releasing in reverse keeps the modifiers down around the last key: Alt+Tab gives Alt down,
      // Tab down, Tab up, Alt up. One batch holds both halves, so nothing is left to record as
      // held.
      for (auto it = action.keys.rbegin(); it != action.keys.rend(); ++it)
        batch.push_back(key_record(*it, true));
      send(batch);
      return;
    }
  }
}

void InputInjection::clipboard_paste(std::string_view text) {
  auto log = base::logger(kInputTarget);
  // Counted in full before typing starts, so an overlong text is refused whole instead of being
  // cut off midway.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    decode_utf8(text, i);
    ++chars;
  }
  log->info("X11 InputInjector typing {} chars of clipboard text", chars);
  if (chars > kMaxPasteChars) {
    log->warn("Clipboard text of {} chars is longer than {}; it is not typed", chars,
              kMaxPasteChars);
    return;
  }
  std::vector<sys::InputRecord> batch;
  batch.reserve(std::min(text.size() * 2, kPasteBatchRecords * 2));
  const VirtualKey enter{vk::kReturn, false};
  std::u16string units;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = decode_utf8(text, i);
    if (cp == U'\n') {
      batch.push_back(key_record(enter, false));
      batch.push_back(key_record(enter, true));
      continue;
    }
    // Line feeds press Enter, so skipping carriage returns makes a CR LF pair press it once.
    if (cp == U'\r') continue;
    units.clear();
    append_utf16(cp, units);
    append_text(units, batch);
    // Tested after a whole character has been appended, so a surrogate pair is never split between
    // two batches.
    if (batch.size() >= kPasteBatchRecords) {
      send(batch);
      batch.clear();
    }
  }
  send(batch);
}

void InputInjection::handle(const proto::InputEvent& event, const DesktopRect& area) {
  namespace in = proto::input;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, in::MouseMove>) {
          mouse_move(e.x, e.y, area);
        } else if constexpr (std::is_same_v<T, in::MouseDown> || std::is_same_v<T, in::MouseUp>) {
          mouse_button(e.button, std::is_same_v<T, in::MouseDown>, e.x, e.y, area);
        } else if constexpr (std::is_same_v<T, in::MouseWheel>) {
          mouse_wheel(e.delta_x, e.delta_y);
        } else if constexpr (std::is_same_v<T, in::KeyDown> || std::is_same_v<T, in::KeyUp>) {
          // shift is not read: the character in `key` already says what shift made of it.
          key(std::is_same_v<T, in::KeyDown>, e.key, e.code, e.modifiers.ctrl, e.modifiers.alt,
              e.modifiers.meta);
        } else if constexpr (std::is_same_v<T, in::SpecialKey>) {
          special_key(e.combo);
        } else {
          // Takes the one remaining alternative by its `text` member; a new event type without
          // that member would fail to compile here.
          clipboard_paste(e.text);
        }
      },
      event);
}

// Safe to call repeatedly: once the records are cleared, a further call, such as the destructor's,
// sends nothing. Keys go up in the reverse of the order pressed, then the buttons, one record for
// each host button however many viewer buttons hold it.
void InputInjection::release_all() {
  if (!holds_anything()) return;
  std::vector<sys::InputRecord> batch;
  for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it)
    batch.push_back(key_record(it->second, true));
  for (const auto& [host, holders] : held_buttons_) {
    // Released where the pointer is: a button record without kMove does not move it.
    const auto [d, u] = button_flags(host);
    (void)d;
    sys::MouseRecord r{0, 0, 0, u};
    if (host == HostButton::kBack) r.mouse_data = mf::kXButton1;
    if (host == HostButton::kForward) r.mouse_data = mf::kXButton2;
    batch.push_back(r);
  }
  held_keys_.clear();
  held_buttons_.clear();
  send(batch);
}

}  // namespace tq::platform
