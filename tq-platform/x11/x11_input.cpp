#include "tq-platform/x11/x11_input.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "tq-base/log.hpp"
#include "tq-platform/x11/connection.hpp"
#include "tq-platform/x11/x11_keymap.hpp"

extern char** environ;

namespace tq::platform::x11 {
namespace {

namespace mf = sys::mouse_flag;
namespace kf = sys::key_flag;

// More notches than this in one event are not turned: a viewer's absurd delta must not become
// millions of clicks.
constexpr std::int64_t kMaxNotches = 100;

class X11InputSink final : public sys::InputSink {
 public:
  X11InputSink(std::shared_ptr<Connection> conn, X11InputOptions options)
      : conn_(std::move(conn)), options_(std::move(options)), keymap_(conn_) {
    Reply<xcb_get_keyboard_control_reply_t> kc(xcb_get_keyboard_control_reply(
        conn_->get(), xcb_get_keyboard_control(conn_->get()), nullptr));
    if (kc) std::copy(std::begin(kc->auto_repeats), std::end(kc->auto_repeats), auto_repeats_);
  }

  ~X11InputSink() override {
    // The rules release what the viewer held; this catches whatever a failed batch left down.
    for (auto code : keys_down_) {
      fake(XCB_KEY_RELEASE, code);
      set_repeat(code, true);
    }
    for (auto b : buttons_down_) fake(XCB_BUTTON_RELEASE, b);
    keymap_.restore();
    // A round trip: the server may drop requests of a connection that closes before it has
    // read them, and these releases must not be lost.
    sync();
  }

  sys::VirtualScreen virtual_screen() override {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(
        conn_->get(), xcb_get_geometry(conn_->get(), conn_->root()), nullptr));
    if (!g) return {0, 0, conn_->screen()->width_in_pixels, conn_->screen()->height_in_pixels};
    return {0, 0, g->width, g->height};
  }

  std::uint16_t scan_code(std::uint16_t vk) override {
    drain_events();
    const auto ks = virtual_key_to_keysym(vk, false);
    return ks ? keymap_.keycode_for(*ks) : 0;
  }

  std::size_t send(std::span<const sys::InputRecord> batch) override {
    drain_events();
    modifiers_.reset();
    std::size_t injected = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (const auto* m = std::get_if<sys::MouseRecord>(&batch[i])) {
        injected += mouse(*m) ? 1 : 0;
      } else {
        const auto& k = std::get<sys::KeyRecord>(batch[i]);
        if (k.flags & kf::kUnicode) {
          injected += unicode(batch, i);
        } else {
          injected += key(k) ? 1 : 0;
        }
      }
    }
    xcb_flush(conn_->get());
    if (conn_->broken()) return 0;
    return injected;
  }

  Result<void> secure_attention() override {
    return fail("the secure attention sequence has no meaning on X11");
  }

  Result<void> lock_workstation() override { return run_fixed_command(options_.lock_commands); }

  bool wants_idle() override { return keymap_.has_remaps(); }
  void idle() override {
    keymap_.restore();
    xcb_flush(conn_->get());
  }

 private:
  void sync() {
    Reply<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr));
  }

  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(conn_->get(), type, detail, XCB_CURRENT_TIME, conn_->root(), x, y, 0);
  }

  void drain_events() {
    while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(conn_->get())}) {
      if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY)
        keymap_.on_mapping_notify(*reinterpret_cast<xcb_mapping_notify_event_t*>(e.get()));
    }
  }

  bool mouse(const sys::MouseRecord& m) {
    if (m.flags & mf::kMove) {
      const auto s = virtual_screen();
      auto pixel = [](std::int32_t a, std::int32_t origin, std::int32_t size) {
        const double span = std::max(size - 1, 1);
        const double p = std::round(std::clamp(a, 0, 65535) * span / 65535.0);
        return static_cast<std::int16_t>(std::clamp(p, 0.0, std::max(size - 1, 0) * 1.0) + origin);
      };
      fake(XCB_MOTION_NOTIFY, 0, pixel(m.dx, s.x, s.width), pixel(m.dy, s.y, s.height));
    }
    auto button = [&](std::uint32_t down_flag, std::uint32_t up_flag, std::uint8_t b) {
      if (m.flags & down_flag) {
        fake(XCB_BUTTON_PRESS, b);
        buttons_down_.insert(b);
      }
      if (m.flags & up_flag) {
        fake(XCB_BUTTON_RELEASE, b);
        buttons_down_.erase(b);
      }
    };
    button(mf::kLeftDown, mf::kLeftUp, 1);
    button(mf::kMiddleDown, mf::kMiddleUp, 2);
    button(mf::kRightDown, mf::kRightUp, 3);
    if (m.flags & (mf::kXDown | mf::kXUp)) {
      // Buttons 8 and 9 are X's back and forward.
      button(mf::kXDown, mf::kXUp, m.mouse_data == mf::kXButton2 ? 9 : 8);
    }
    if (m.flags & mf::kWheel) wheel(static_cast<std::int32_t>(m.mouse_data), wheel_v_, 4, 5);
    if (m.flags & mf::kHWheel) wheel(static_cast<std::int32_t>(m.mouse_data), wheel_h_, 7, 6);
    return true;
  }

  // X turns a wheel by whole clicks; parts of a notch add up across events.
  void wheel(std::int32_t amount, std::int64_t& rest, std::uint8_t positive,
             std::uint8_t negative) {
    rest += amount;
    std::int64_t notches = rest / 120;
    rest -= notches * 120;
    notches = std::clamp(notches, -kMaxNotches, kMaxNotches);
    const std::uint8_t b = notches > 0 ? positive : negative;
    for (std::int64_t i = 0; i < std::abs(notches); ++i) {
      fake(XCB_BUTTON_PRESS, b);
      fake(XCB_BUTTON_RELEASE, b);
    }
  }

  bool key(const sys::KeyRecord& k) {
    const auto ks = virtual_key_to_keysym(k.vk, (k.flags & kf::kExtended) != 0);
    if (!ks) return false;
    const xcb_keycode_t code = keymap_.keycode_for(*ks);
    if (code == 0) return false;
    if (k.flags & kf::kKeyUp) {
      fake(XCB_KEY_RELEASE, code);
      if (keys_down_.erase(code) != 0) set_repeat(code, true);
    } else {
      // The server's autorepeat is off while the viewer holds a key: it would add to the
      // viewer's own repeats and keep going if the key-up were lost. A key-down of a key that
      // is down already is such a repeat; X ignores a second press, so it goes as a release
      // and a press, as X's own autorepeat does.
      if (keys_down_.insert(code).second) {
        set_repeat(code, false);
      } else {
        fake(XCB_KEY_RELEASE, code);
      }
      fake(XCB_KEY_PRESS, code);
    }
    return true;
  }

  // Turns the server's autorepeat of one key off, or back on if it was on before.
  void set_repeat(xcb_keycode_t code, bool on) {
    if (!(auto_repeats_[code / 8] & (1u << (code % 8)))) return;
    const std::uint32_t values[] = {code, on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
    xcb_change_keyboard_control(conn_->get(), XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
  }

  // One UTF-16 record. A character beyond the BMP comes as high down, high up, low down,
  // low up: it is pressed at the high unit's down and released at the low unit's up.
  std::size_t unicode(std::span<const sys::InputRecord> batch, std::size_t i) {
    const auto& rec = std::get<sys::KeyRecord>(batch[i]);
    const bool up = (rec.flags & kf::kKeyUp) != 0;
    char32_t c = rec.scan;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (up) return 1;
      const auto* lo = i + 2 < batch.size() ? std::get_if<sys::KeyRecord>(&batch[i + 2]) : nullptr;
      if (!lo || lo->scan < 0xDC00 || lo->scan > 0xDFFF) return 0;
      c = 0x10000 + ((c - 0xD800) << 10) + (lo->scan - 0xDC00u);
      pending_high_ = c;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      if (!up) return pending_high_ ? 1 : 0;
      if (!pending_high_) return 0;
      c = *pending_high_;
      pending_high_.reset();
    }
    const Keysym ks = keysym_for_char(c);
    if (!up) {
      // A character the keyboard has needs no remap, when no modifier (beyond Num Lock) is in
      // force that would change what its key gives.
      const auto found = keymap_.find_typable(ks);
      if (found && (current_modifiers() & ~XCB_MOD_MASK_2) == 0) {
        if (found->shift && shift_code() != 0) fake(XCB_KEY_PRESS, shift_code());
        fake(XCB_KEY_PRESS, found->code);
        typed_[c] = *found;
        return 1;
      }
      const xcb_keycode_t code = keymap_.remap_for(ks);
      if (code == 0) return 0;
      fake(XCB_KEY_PRESS, code);
      typed_[c] = Keymap::Found{code, false};
      return 1;
    }
    const auto it = typed_.find(c);
    if (it == typed_.end()) return 0;
    fake(XCB_KEY_RELEASE, it->second.code);
    if (it->second.shift && shift_code() != 0) fake(XCB_KEY_RELEASE, shift_code());
    typed_.erase(it);
    return 1;
  }

  // The modifier state, read once per batch.
  std::uint16_t current_modifiers() {
    if (!modifiers_) {
      Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(
          conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr));
      modifiers_ = p ? static_cast<std::uint16_t>(p->mask & 0xff) : std::uint16_t{0xff};
    }
    return *modifiers_;
  }

  xcb_keycode_t shift_code() {
    if (shift_code_ == 0) shift_code_ = keymap_.keycode_for(0xffe1);  // Shift_L
    return shift_code_;
  }

  std::shared_ptr<Connection> conn_;
  X11InputOptions options_;
  Keymap keymap_;
  std::set<xcb_keycode_t> keys_down_;
  std::uint8_t auto_repeats_[32] = {};  // the server's autorepeat bits when we started
  std::set<std::uint8_t> buttons_down_;
  std::int64_t wheel_v_ = 0, wheel_h_ = 0;
  std::optional<char32_t> pending_high_;
  std::optional<std::uint16_t> modifiers_;
  std::map<char32_t, Keymap::Found> typed_;  // characters pressed and not yet released
  xcb_keycode_t shift_code_ = 0;
};

}  // namespace

Result<std::unique_ptr<sys::InputSink>> open_x11_input_sink(X11InputOptions options) {
  auto conn = Connection::open(options.display);
  if (!conn) return Unexpected(conn.error());
  auto c = (*conn)->get();
  Reply<xcb_test_get_version_reply_t> version(
      xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
  if (!version) return fail("The X server has no XTest extension");
  return std::unique_ptr<sys::InputSink>(new X11InputSink(std::move(*conn), std::move(options)));
}

Result<InputInjector> start_input_injector(X11InputOptions options) {
  auto sink = open_x11_input_sink(std::move(options));
  if (!sink) {
    tq::base::logger("tq_platform::x11::input")
        ->warn("Input injection unavailable: {}", sink.error().display());
    return Unexpected(sink.error());
  }
  return InputInjector::start(std::move(*sink));
}

Result<void> run_fixed_command(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/' ||
        ::access(argv[0].c_str(), X_OK) != 0)
      continue;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (const int err = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
        err != 0)
      return fail(fmt::format("{} could not start: {} ({})", argv[0], std::strerror(err), err));
    // A locker answers at once; one that keeps running is left to finish on its own.
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        return fail(fmt::format("{} failed with status {}", argv[0],
                                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
  }
  return fail("no screen locker is installed");
}

}  // namespace tq::platform::x11
