/*
 * Turns the messages of a viewer's input channel into desktop input, one at a time.
 * handle_input_channel publishes the injector in the session record and then loops: a message is
 * parsed, judged by InputGate against the rights of that moment, recorded as pointer or press,
 * injected and followed by a capture burst. A detached watcher works on the same record and
 * releases what is held when keyboard_mouse is withdrawn. The last press is shared by the whole
 * process, while the set of held buttons belongs to one channel.
 */
#include "tq-core/session/input_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "tq-base/log.hpp"
#include "tq-platform/input/input_injector.hpp"

namespace tq::core::session {
namespace {

namespace input = proto::input;

auto log() { return base::logger("tq_core::session"); }

std::mutex& press_mutex() {
  static std::mutex m;
  return m;
}
std::optional<base::TimePoint>& last_press() {
  static std::optional<base::TimePoint> t;
  return t;
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Drops the session's reference to the injector when the task ends, so that the input thread
// ends with it, and ends the watch of the rights.
struct InjectorSlot {
  SessionShared& shared;
  // Owned jointly with the detached watch_rights, which can wake after this task's frame is gone
  // and must still be able to read the flag.
  std::shared_ptr<std::atomic<bool>> ended;
  ~InjectorSlot() {
    shared.input_injector.set(nullptr);
    // Stored before the notification, because the woken watcher reads it to decide whether to end;
    // in the other order it could look too early and go back to waiting.
    ended->store(true);
    shared.permissions_changed.notify();
  }
};

// Releases what the viewer holds when a change of the rights withdraws keyboard_mouse.
boost::asio::awaitable<void> watch_rights(std::shared_ptr<SessionShared> shared,
                                          std::shared_ptr<std::atomic<bool>> ended) {
  SessionShared& s = *shared;
  bool had = s.permissions.read().keyboard_mouse;
  while (true) {
    auto waiting = s.permissions_changed.wait();
    co_await std::move(waiting);
    if (ended->load()) co_return;
    const bool now_has = s.permissions.read().keyboard_mouse;
    // Only the step from granted to withdrawn releases; a change that grants the right or leaves
    // it as it was does nothing here.
    if (had && !now_has) {
      if (auto injector = s.input_injector.get()) injector->release_held();
    }
    had = now_has;
  }
}

}  // namespace

std::uint32_t button_bit(const proto::MouseButton& button) {
  using K = proto::MouseButton::Kind;
  switch (button.kind) {
    case K::kLeft:
      return 1u << 0;
    case K::kRight:
      return 1u << 1;
    case K::kMiddle:
      return 1u << 2;
    case K::kOther:
      break;
  }
  // The remainder is at most 23, so the highest bit is 26 and the shift stays within 32 bits:
  // other 4 takes bit 7, and other 28 takes the same one.
  return 1u << (3 + button.other % 24);
}

bool passes_shell_key_filter(const std::string& code, const proto::KeyModifiers& modifiers) {
  if (modifiers.meta) return false;
  if (starts_with(code, "Meta") || starts_with(code, "OS")) return false;
  if (code == "ContextMenu") return false;
  if (code == "Escape" && modifiers.ctrl) return false;
  return true;
}

InputGate::Verdict InputGate::check(const proto::InputEvent& event,
                                    const proto::SessionPermissions& rights) {
  Verdict v;
  if (!rights.keyboard_mouse) return v;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, input::KeyDown> || std::is_same_v<T, input::KeyUp>) {
          // The platform's system keys (console switches, the desktop lock) need the right too,
          // whatever the shell-key filter says of them.
          v.accept = rights.system_keys || (passes_shell_key_filter(e.code, e.modifiers) &&
                                            !platform::needs_system_keys(event));
        } else if constexpr (std::is_same_v<T, input::SpecialKey>) {
          v.accept = rights.system_keys;
        } else if constexpr (std::is_same_v<T, input::ClipboardPaste>) {
          v.accept = rights.clipboard;
        } else {
          v.accept = true;
        }
      },
      event);
  // A refused event leaves the held buttons alone, so a bit is set only by a press that was let
  // through.
  if (!v.accept) return v;
  if (const auto* d = std::get_if<input::MouseDown>(&event))
    pressed_buttons_ |= button_bit(d->button);
  if (const auto* u = std::get_if<input::MouseUp>(&event))
    pressed_buttons_ &= ~button_bit(u->button);
  const bool is_move = std::holds_alternative<input::MouseMove>(event);
  v.record_pointer = is_move || std::holds_alternative<input::MouseDown>(event) ||
                     std::holds_alternative<input::MouseUp>(event);
  v.press = !is_move;
  // The held set is already updated here, so a drag counts: with left held it is 1 and a move asks
  // for a burst, while a move with the set at 0 does not.
  v.boost = !is_move || pressed_buttons_ != 0;
  return v;
}

void record_viewer_press(base::TimePoint now) {
  std::lock_guard lock(press_mutex());
  auto& t = last_press();
  // Sessions share this instant, so an older press must not replace a newer one.
  if (!t || *t < now) t = now;
}

bool pressed_recently(base::TimePoint now) {
  std::lock_guard lock(press_mutex());
  const auto& t = last_press();
  if (!t) return false;
  // A press 999 ms old still counts, one exactly a second old does not.
  return *t > now || now - *t < std::chrono::seconds(1);
}

std::optional<base::TimePoint> last_viewer_press() {
  std::lock_guard lock(press_mutex());
  return last_press();
}

void forget_viewer_presses() {
  std::lock_guard lock(press_mutex());
  last_press().reset();
}

void update_session_permissions(SessionShared& shared, proto::SessionPermissions permissions) {
  // Reads the old right and stores the new ones in a single write, so the comparison is with the
  // rights being replaced; the release follows once the write is done.
  const bool withdrawn = shared.permissions.with_write([&](proto::SessionPermissions& p) {
    const bool had = p.keyboard_mouse;
    p = permissions;
    return had && !permissions.keyboard_mouse;
  });
  if (!withdrawn) return;
  if (auto injector = shared.input_injector.get()) injector->release_held();
}

boost::asio::awaitable<void> handle_input_channel(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<SessionChannel> channel) {
  SessionShared& s = *shared;
  std::shared_ptr<platform::InputInjector> injector;
  if (s.control_hooks.open_input_sink) {
    auto sink = s.control_hooks.open_input_sink();
    if (sink) {
      auto started = platform::InputInjector::start(std::move(*sink));
      if (started) injector = std::make_shared<platform::InputInjector>(std::move(*started));
    } else {
      base::logger("tq_platform")->warn("Input injection unavailable: {}", sink.error().display());
    }
  }
  // The loop runs without an injector too: recording the pointer and presses and asking for bursts
  // do not depend on it.
  if (!injector)
    log()->info("Input injection unavailable on this platform; input channel will be ignored");
  s.input_injector.set(injector);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, watch_rights(shared, ended), boost::asio::detached);
  // Its destructor does the clean-up for whichever co_return below ends the task.
  InjectorSlot slot{s, ended};
  InputGate gate;

  while (true) {
    auto polling = channel->poll_event();
    std::optional<ChannelEvent> event = co_await std::move(polling);
    if (!event) co_return;
    if (s.stop_requested.load()) co_return;
    if (event->kind == ChannelEvent::Kind::kClosing) co_return;
    if (event->kind != ChannelEvent::Kind::kMessage) continue;

    auto parsed = proto::parse_input_event(std::span<const std::uint8_t>(event->data));
    if (!parsed) continue;
    // Until the viewer's code is proven, messages are read and dropped, so they do not pile up for
    // later.
    if (!s.code_proven.load()) continue;
    const InputGate::Verdict v = gate.check(*parsed, s.permissions.read());
    if (!v.accept) continue;
    const base::TimePoint now = s.clock->now();
    if (v.record_pointer) {
      auto [x, y] = std::visit(
          [](const auto& e) -> std::pair<double, double> {
            if constexpr (requires { e.x; }) return {e.x, e.y};
            return {0, 0};
          },
          *parsed);
      s.viewer_pointer.set(ViewerPointer{now, x, y});
    }
    const std::optional<platform::DesktopRect> area = current_desktop_area(s);
    // With no desktop area known, the pointer is already recorded, but the press, the injection
    // and the burst are skipped.
    if (!area) continue;
    if (v.press) record_viewer_press(now);
    if (injector) injector->inject(std::move(*parsed), *area);
    if (v.boost) {
      if (auto capture = s.capture.get()) capture->boost();
    }
  }
}

boost::asio::awaitable<void> input_channel_task(std::shared_ptr<SessionShared> shared,
                                                std::shared_ptr<webrtc::DataChannel> channel) {
  auto task = handle_input_channel(std::move(shared), session_channel(std::move(channel)));
  co_await std::move(task);
}

}  // namespace tq::core::session
