// Input injection on Xvfb, seen by a separate X client: latency from inject() to the event's
// arrival (pointer moves and key presses), and the rate of typing pasted text, beside
// `xdotool type` on the same display in the same run.
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/input/recorded_keymap.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/xvfb.hpp"
#include "tq-base/log.hpp"
#include "tq-platform/input/input_injector.hpp"
#include "tq-platform/x11/x11_input.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace in = tq::proto::input;

// A client with one full-screen window holding the focus; counts what arrives.
class Recorder {
 public:
  explicit Recorder(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    const xcb_window_t w = window_ = xcb_generate_id(conn_);
    // Values follow the order of the mask bits, so override-redirect (1) comes before the event
    // mask. It keeps a window manager from moving or resizing the window; the structure events
    // bring the map notice awaited below.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                           XCB_EVENT_MASK_POINTER_MOTION |
                                           XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, s->width_in_pixels,
                      s->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, w);
    xcb_flush(conn_);
    // Loaded before the reader thread exists. From then on run() alone reloads and reads it, so
    // keymap_ needs no lock.
    keymap_.fetch(conn_);
    // The server refuses focus to a window that is not yet viewable, so the constructor reads
    // events itself until the map notice. The mask 0x7f drops the bit that marks events sent with
    // SendEvent.
    while (xcb_generic_event_t* e = xcb_wait_for_event(conn_)) {
      const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
      std::free(e);
      if (mapped) break;
    }
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    // A round trip: requests are handled in order, so once this reply is here the focus change has
    // been processed and keys injected later go to the window.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    // Started last, since a second reader could take the map notice the loop above waits for.
    thread_ = std::thread([this] { run(); });
  }
  ~Recorder() {
    // Wakes the reader with an event of our own; the connection goes only after it has stopped.
    xcb_client_message_event_t stop{};
    stop.response_type = XCB_CLIENT_MESSAGE;
    stop.format = 32;
    stop.window = window_;
    // With an empty event mask the server delivers to the client that created the window, which is
    // this connection, so the reader gets the message without having selected for it.
    xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&stop));
    xcb_flush(conn_);
    thread_.join();
    xcb_disconnect(conn_);
  }
  // What has arrived since the start or the last reset(). A key release moves `last` on but adds
  // nothing to `text`, which gathers the characters of presses.
  struct Counts {
    std::uint64_t motions = 0, presses = 0, releases = 0;
    Clock::time_point last;
    std::u32string text;
  };
  Counts counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  // Returns false once the limit passes. The predicate is tested before sleeping, so an event that
  // came in ahead of the call is not missed. It runs with mutex_ held: calling counts() or reset()
  // from it would lock the mutex twice.
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(counts_); });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    counts_ = {};
  }

 private:
  // Turns a key press into its character. Keysyms from 0x01000000 up carry the code point, so
  // 0x010003B3 gives U+03B3; 0xff0d is Return; those below 0x100 are taken as Latin-1. Others,
  // such as Shift at 0xffe1, give 0, which run() leaves out of the text.
  char32_t character(xcb_keycode_t code, std::uint16_t state) {
    const xcb_keysym_t k = keymap_.keysym(code, state);
    if (k >= 0x01000000) return static_cast<char32_t>(k - 0x01000000);
    if (k == 0xff0d) return U'\n';
    return k < 0x100 ? static_cast<char32_t>(k) : 0;
  }
  void run() {
    while (xcb_generic_event_t* e = xcb_wait_for_event(conn_)) {
      const auto type = e->response_type & 0x7f;
      // Taken before the lock, so time spent waiting for mutex_ does not count as latency.
      const auto t = Clock::now();
      if (type == XCB_CLIENT_MESSAGE) {
        std::free(e);
        return;
      }
      // Events come in order, so reloading here decodes the presses that follow with the new
      // layout; characters typed through remapped keys would otherwise be read with the old one.
      if (type == XCB_MAPPING_NOTIFY) keymap_.fetch(conn_);
      {
        std::lock_guard lock(mutex_);
        if (type == XCB_MOTION_NOTIFY) ++counts_.motions;
        if (type == XCB_KEY_PRESS) {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          ++counts_.presses;
          if (const char32_t c = character(k->detail, k->state)) counts_.text += c;
        }
        if (type == XCB_KEY_RELEASE) ++counts_.releases;
        counts_.last = t;
      }
      changed_.notify_all();
      std::free(e);
    }
  }

  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
  tq::test::RecordedKeymap keymap_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Counts counts_;
  std::thread thread_;
};

struct Latency {
  double median_us = 0, p99_us = 0;
};

// Sorts its own copy; no samples give zeros. With 2000 samples the median is element 1000, the
// upper of the two middle ones, and the p99 is element 1980.
Latency summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return {};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Decodes UTF-8 so that lengths and comparisons are in characters. The lead byte sets the length,
// and the input must be well formed. For bytes D0 BC the length is 2, and 0x10 shifted by 6 and
// joined with 0x3C gives U+043C.
std::u32string utf32(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += c;
    i += len;
  }
  return out;
}

// Repeats a word list up to the wanted number of characters. Both calls in main() end on a whole
// word: 2000 is 35 rounds of the 56-character Latin list plus its first eight words, and 500 is 22
// rounds of the other list's 22 characters plus four words.
std::string text_of(std::size_t chars, bool latin) {
  const std::vector<std::string> ascii = {"The ", "quick ", "brown ", "fox, ",  "jumps ", "over ",
                                          "42 ",  "lazy ",  "dogs! ", "(yes) ", "#1; "};
  const std::vector<std::string> other = {"\xC3\xA9t\xC3\xA9 ", "\xCE\xB3\xCE\xB5\xCE\xB9\xCE\xB1 ",
                                          "\xD0\xBC\xD0\xB8\xD1\x80 ", "\xE6\x97\xA5\xE6\x9C\xAC ",
                                          "na\xC3\xAFve "};
  const auto& words = latin ? ascii : other;
  std::string out;
  for (std::size_t i = 0; utf32(out).size() < chars; ++i) out += words[i % words.size()];
  while (utf32(out).size() > chars) out.pop_back();
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

struct Rate {
  double cps = 0;
  bool exact = false;
};

// An `op` other than ">=" is taken as "<=". An anchor of zero or less gives ratio 0, which misses
// a ">=" target of 1. The verdict is printed and does not reach the exit status.
void goal(const char* name, double ours, double anchor, const char* unit, const char* op,
          double target) {
  const double ratio = anchor > 0 ? ours / anchor : 0;
  const bool pass = std::string(op) == ">=" ? ratio >= target : ratio <= target;
  std::printf("goal %s: ours %.1f %s, anchor %.1f %s, ratio %.2f (target %s %.2f) %s\n", name, ours,
              unit, anchor, unit, ratio, op, target, pass ? "PASS" : "FAIL");
}

}  // namespace

int main() {
  tq::base::set_log_filter("error");
  tq::test::Xvfb xvfb("1920x1080x24");
  if (!xvfb.ok()) {
    std::printf("Xvfb is not available; nothing measured\n");
    return 0;
  }
  Recorder recorder(xvfb.display());
  tq::platform::x11::X11InputOptions options;
  options.display = xvfb.display().c_str();
  auto sink = tq::platform::x11::open_x11_input_sink(options);
  if (!sink) {
    std::printf("no input sink: %s\n", sink.error().display().c_str());
    return 0;
  }
  auto injector = tq::platform::InputInjector::start(std::move(*sink));
  if (!injector) return 0;
  const tq::platform::DesktopRect area{0, 0, 1920, 1080};

  // Latency, one event in flight at a time.
  constexpr int kSamples = 2000;
  std::vector<double> move_us, key_us;
  for (int i = 0; i < kSamples; ++i) {
    // Read before the injection, so the wait below cannot be satisfied by an older motion.
    const auto before = recorder.counts().motions;
    const auto t0 = Clock::now();
    // Switching between two places makes the pointer really move; repeating a position could leave
    // no motion event to wait for.
    injector->inject({in::MouseMove{(i % 2) ? 0.25 : 0.75, 0.5, 0}, area});
    recorder.wait([&](const auto& c) { return c.motions > before; });
    move_us.push_back(
        std::chrono::duration<double, std::micro>(recorder.counts().last - t0).count());
  }
  const tq::proto::KeyModifiers ctrl{false, true, false, false};
  for (int i = 0; i < kSamples; ++i) {
    // The press count also serves as the mark for the releases below, which relies on presses and
    // releases being level when a round starts. Waiting for the release keeps it out of the next
    // round's `last`.
    const auto before = recorder.counts().presses;
    const auto t0 = Clock::now();
    injector->inject({in::KeyDown{"k", "KeyK", ctrl}, area});
    recorder.wait([&](const auto& c) { return c.presses > before; });
    key_us.push_back(
        std::chrono::duration<double, std::micro>(recorder.counts().last - t0).count());
    injector->inject({in::KeyUp{"k", "KeyK", ctrl}, area});
    recorder.wait([&](const auto& c) { return c.releases > before; });
  }
  const Latency move = summarize(move_us), key = summarize(key_us);

  // Typing rate: ours through the input thread, then xdotool's, on the same display.
  auto ours = [&](const std::string& text) {
    const auto want = utf32(text);
    // Clears the text left by the latency keys or the previous run, before the clock starts.
    recorder.reset();
    const auto t0 = Clock::now();
    injector->inject({in::ClipboardPaste{text}, area});
    // Ends on the number of characters, right or wrong; `exact` tells which. If some are lost it
    // runs to the limit, but the rate uses the arrival time of the last event, so the idle wait is
    // left out.
    recorder.wait([&](const auto& c) { return c.text.size() >= want.size(); }, 120s);
    const auto c = recorder.counts();
    if (std::getenv("TQ_BENCH_DEBUG") && c.text != want) {
      std::size_t i = 0;
      while (i < want.size() && i < c.text.size() && want[i] == c.text[i]) ++i;
      std::printf("mismatch at %zu of %zu/%zu: want U+%04X got U+%04X\n", i, want.size(),
                  c.text.size(), i < want.size() ? unsigned(want[i]) : 0u,
                  i < c.text.size() ? unsigned(c.text[i]) : 0u);
    }
    // 2000 characters whose last event came 0.5 s after t0 make 4000 chars/s.
    return Rate{
        static_cast<double>(want.size()) / std::chrono::duration<double>(c.last - t0).count(),
        c.text == want};
  };
  auto xdotool = [&](const std::string& text) {
    const auto want = utf32(text);
    recorder.reset();
    tq::test::SubprocessOptions o;
    o.env["DISPLAY"] = xvfb.display();
    o.quiet = true;
    // Taken before the process is created, so launching xdotool and its connection to the display
    // count towards its time.
    const auto t0 = Clock::now();
    tq::test::Subprocess p({"xdotool", "type", "--delay", "0", text}, o);
    recorder.wait([&](const auto& c) { return c.text.size() >= want.size(); }, 120s);
    p.wait(60s);
    const auto c = recorder.counts();
    return Rate{
        static_cast<double>(want.size()) / std::chrono::duration<double>(c.last - t0).count(),
        c.text == want};
  };
  const std::string latin = text_of(2000, true), other = text_of(500, false);
  const Rate ours_latin = ours(latin);
  std::this_thread::sleep_for(700ms);  // let the remapped keys go back before xdotool runs
  const Rate xdo_latin = xdotool(latin);
  const Rate ours_other = ours(other);
  std::this_thread::sleep_for(700ms);
  const Rate xdo_other = xdotool(other);

  std::printf("%-36s %12s %12s\n", "measure", "ours", "xdotool");
  std::printf("%-36s %12.1f %12s\n", "pointer move latency median (us)", move.median_us, "-");
  std::printf("%-36s %12.1f %12s\n", "pointer move latency p99 (us)", move.p99_us, "-");
  std::printf("%-36s %12.1f %12s\n", "key press latency median (us)", key.median_us, "-");
  std::printf("%-36s %12.1f %12s\n", "key press latency p99 (us)", key.p99_us, "-");
  std::printf("%-36s %12.0f %12.0f\n", "typing, 2000 Latin chars (chars/s)", ours_latin.cps,
              xdo_latin.cps);
  std::printf("%-36s %12s %12s\n", "  text arrived exactly", ours_latin.exact ? "yes" : "no",
              xdo_latin.exact ? "yes" : "no");
  std::printf("%-36s %12.0f %12.0f\n", "typing, 500 non-Latin (chars/s)", ours_other.cps,
              xdo_other.cps);
  std::printf("%-36s %12s %12s\n", "  text arrived exactly", ours_other.exact ? "yes" : "no",
              xdo_other.exact ? "yes" : "no");
  goal("typing_rate_latin", ours_latin.cps, xdo_latin.cps, "chars/s", ">=", 1.0);
  goal("typing_rate_non_latin", ours_other.cps, xdo_other.cps, "chars/s", ">=", 1.0);
  // The input thread is not joined; wait for it to finish before the process tears down.
  auto finished = injector->finished();
  { auto gone = std::move(*injector); }
  // The handle had to be fetched while the injector still existed; the block above has destroyed
  // it by now. After ten seconds the process goes on to exit even if the thread has not finished.
  finished.wait_for(10s);
  return 0;
}
