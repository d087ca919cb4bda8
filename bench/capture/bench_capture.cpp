// Capture benchmark: (1) NV12 conversion beside libyuv, (2) capture to encoded frame under
// Xvfb beside ffmpeg's x11grab + libx264 on the same display, (3) CPU of an idle desktop.

#include <fcntl.h>
#include <fmt/format.h>
#include <libyuv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "tests/support/subprocess.hpp"
#include "tests/support/xvfb.hpp"
#include "tq-base/log.hpp"
#include "tq-platform/capture/capture.hpp"
#include "tq-platform/capture/convert.hpp"

// posix_spawnp takes the child's environment as an argument, so spawn() passes this one on and
// children see what setenv has changed.
extern char** environ;

namespace tq::platform {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto s = Steady::now();
    f();
    t.push_back(ms_since(s));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void goal(const std::string& name, double ours, double anchor, const char* unit, const char* op,
          double target) {
  const double ratio = anchor > 0 ? ours / anchor : 0;
  const bool pass = std::string(op) == "<=" ? ratio <= target : ratio >= target;
  fmt::print("goal {}: ours {:.3f} {}, anchor {:.3f} {}, ratio {:.3f} (target {} {}) {}\n", name,
             ours, unit, anchor, unit, ratio, op, target, pass ? "PASS" : "FAIL");
}

// User and system time together, in milliseconds: 1.5 s of user time and 250000 µs of system time
// give 1750. Both the process's own figures and ffmpeg's go through here, so the two are counted
// alike.
double rusage_ms(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// With RUSAGE_SELF this covers the threads of this process but not its children, so the CPU of
// Xvfb, the painter and ffmpeg stays out of our figure.
double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  return rusage_ms(u);
}

// The fixed seed gives the same picture on every run, so timings can be compared between runs.
// Each byte takes the low 8 bits of one draw.
BgraImage noise(std::uint32_t w, std::uint32_t h) {
  auto img = BgraImage::zeroed(w, h);
  std::mt19937 rng(7);
  for (auto& b : img.bytes) b = static_cast<std::uint8_t>(rng());
  return img;
}

// Medians of A and B, run alternately so that both see the same load on a shared machine.
template <class A, class B>
std::pair<double, double> alternating_medians(int runs, A&& a, B&& b) {
  // The two lists are kept apart and sorted on their own. With an even count the upper of the two
  // middle values is taken: 200 runs read index 100. At least one run is needed, or the index
  // would fall outside an empty list.
  std::vector<double> ta, tb;
  for (int i = 0; i < runs; ++i) {
    auto s = Steady::now();
    a();
    ta.push_back(ms_since(s));
    s = Steady::now();
    b();
    tb.push_back(ms_since(s));
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

void conversion() {
  fmt::print("\n| conversion | ours ms | libyuv ms |\n|---|---|---|\n");
  auto src = noise(1920, 1080);
  // The buffers are made once, outside the timed lambdas, so allocation is not measured. The
  // chroma plane has half the rows but the full row width, because U and V bytes alternate: 1920 *
  // 540 = 1036800 bytes beside 2073600 of luma.
  std::vector<std::uint8_t> nv12(nv12_size(1920, 1080)), y(1920 * 1080), uv(1920 * 540);
  auto [ours, yuv] = alternating_medians(
      200, [&] { (void)bgra_to_nv12(src.view(), 1920, 1080, nv12); },
      [&] {
        // libyuv names ARGB by the little-endian word, which is B, G, R, A in memory, so the same
        // source bytes serve both converters. The strides are in bytes: 4 per pixel for the
        // source, 1920 for both output planes.
        libyuv::ARGBToNV12(src.bytes.data(), 1920 * 4, y.data(), 1920, uv.data(), 1920, 1920, 1080);
      });
  fmt::print("| 1920x1080 BGRA to NV12 | {:.3f} | {:.3f} |\n", ours, yuv);
  auto big = noise(2560, 1440);
  // Holds libyuv's intermediate picture at 4 bytes per pixel. Our converter gets the large picture
  // and the target size in one call, while libyuv needs a scale and then a conversion, and both
  // steps are timed.
  std::vector<std::uint8_t> scaled(1920 * 1080 * 4);
  auto [ours_s, yuv_s] = alternating_medians(
      50, [&] { (void)bgra_to_nv12(big.view(), 1920, 1080, nv12); },
      [&] {
        libyuv::ARGBScale(big.bytes.data(), 2560 * 4, 2560, 1440, scaled.data(), 1920 * 4, 1920,
                          1080, libyuv::kFilterBilinear);
        libyuv::ARGBToNV12(scaled.data(), 1920 * 4, y.data(), 1920, uv.data(), 1920, 1920, 1080);
      });
  fmt::print("| 2560x1440 scaled to 1920x1080 NV12 | {:.3f} | {:.3f} |\n", ours_s, yuv_s);
  goal("nv12_1080p", ours, yuv, "ms", "<=", 1.0);
  goal("nv12_scaled_1440p_to_1080p", ours_s, yuv_s, "ms", "<=", 1.0);
}

// A moving bar, repainted about 120 times a second, in a child process of its own.
int paint(const char* display, int w, int h) {
  // xcb_connect gives back a connection object even on failure, so the error has to be asked for
  // separately.
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  // Draws straight on the root window until the connection fails or the parent sends SIGTERM. Each
  // round wipes the screen to grey and then draws the bar, so the previous bar does not stay
  // behind.
  for (int i = 0;; ++i) {
    std::uint32_t colour = 0x202020;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c, s->root, gc, 1, &all);
    // The colour changes with the step as well as the place: step 0 gives 0xF0C000, step 1 gives
    // 0xF0C000 ^ 0x1EEF = 0xF0DEEF.
    colour = 0xF0C000 ^ static_cast<std::uint32_t>(i * 7919);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    // The bar moves 16 pixels a step and starts again at the left edge: at width 1920 step 119 is
    // at 1904 and step 120 back at 0. The server clips what reaches past the right edge.
    xcb_rectangle_t bar{static_cast<std::int16_t>((i * 16) % w), 0, 64,
                        static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c, s->root, gc, 1, &bar);
    // Asking for a reply flushes the queued requests and waits until the server has handled them
    // in order. Without it the drawing could sit in the client's buffer, and the loop could run
    // ahead of the server.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return 0;
    std::this_thread::sleep_for(8ms);
  }
}

// Starts a program found through PATH and returns its pid; the caller has to reap it. argv points
// into the strings of args, which therefore must stay alive until posix_spawnp returns.
pid_t spawn(const std::vector<std::string>& args, const std::string& err_path = "") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout is dropped so that its output does not mix with the result tables; stderr
  // goes to err_path when one is given.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.empty() ? "/dev/null" : err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

struct Run {
  double fps = 0, cpu_per_frame_ms = 0, median_ms = 0, p99_ms = 0;
};

Run run_ours(const std::string& display, int w, base::Duration length) {
  ::setenv("DISPLAY", display.c_str(), 1);
  auto env = system_capture_environment();
  if (!env) {
    fmt::print("capture environment: {}\n", env.error().display());
    return {};
  }
  // Guards latencies and stamps, which the frame callback fills while this thread sleeps or reads
  // them. The frame count is atomic and can be read without it.
  std::mutex m;
  std::vector<double> latencies;
  std::atomic<int> frames{0};
  std::vector<Steady::time_point> stamps;  // capture times, for the rate between frames
  // From the picture in memory (its capture time) to its access unit at the sink.
  auto handle = start_capture(
      CaptureSource::display(1), {static_cast<std::uint32_t>(w), 100, 60, 8000},
      [&](EncodedFrame f) {
        const double ms =
            std::chrono::duration<double, std::milli>(Steady::now() - f.capture_time).count();
        std::lock_guard lock(m);
        latencies.push_back(ms);
        stamps.push_back(f.capture_time);
        ++frames;
      },
      *env);
  if (!handle) {
    fmt::print("start_capture: {}\n", handle.error().display());
    return {};
  }
  std::this_thread::sleep_for(500ms);  // past start-up
  // Index of the first stamp inside the measured window; the earlier ones belong to start-up and
  // do not count towards the rate.
  std::size_t s0 = 0;
  {
    std::lock_guard lock(m);
    s0 = stamps.size();
  }
  const int f0 = frames.load();
  const double c0 = cpu_ms(RUSAGE_SELF);
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(length);
  // Frames and CPU are read before the capture is stopped, so the cost of shutting down is not
  // charged to the frames.
  const int n = frames.load() - f0;
  const double cpu = cpu_ms(RUSAGE_SELF) - c0;
  const double secs = ms_since(t0) / 1000;
  (*handle)->stop();
  (*handle)->wait_stopped(3s);
  Run r;
  std::lock_guard lock(m);
  // The rate between the first and last picture of the window, as ffmpeg's count over its own
  // timestamps is; frames over the slept time would lose up to one frame at the window's ends.
  r.fps = n / secs;
  // A rate needs two stamps in the window, and N stamps enclose N - 1 intervals: with s0 = 30 and
  // 331 stamps, 300 intervals over 5 s give 60 fps. With fewer stamps the plain count over time
  // above stands.
  if (stamps.size() > s0 + 1) {
    const double span = std::chrono::duration<double>(stamps.back() - stamps[s0]).count();
    if (span > 0) r.fps = static_cast<double>(stamps.size() - s0 - 1) / span;
  }
  r.cpu_per_frame_ms = n ? cpu / n : 0;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    r.median_ms = latencies[latencies.size() / 2];
    // Index of the 99th percentile in the sorted list: 300 samples give 297.
    r.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return r;
}

Run run_ffmpeg(const std::string& display, int w, int h, int seconds) {
  test::TempDir dir;
  const std::string err = dir.path() + "/ffmpeg.txt";
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  pid_t pid = spawn({"ffmpeg",
                     "-hide_banner",
                     "-nostdin",
                     "-f",
                     "x11grab",
                     "-framerate",
                     "60",
                     "-video_size",
                     fmt::format("{}x{}", w, h),
                     "-i",
                     display,
                     "-t",
                     std::to_string(seconds),
                     "-c:v",
                     "libx264",
                     "-preset",
                     "ultrafast",
                     "-tune",
                     "zerolatency",
                     "-f",
                     "null",
                     "-"},
                    err);
  if (pid <= 0) return {};
  int status = 0;
  rusage u{};
  // wait4 returns the usage of this one child, so the painter and Xvfb are not part of ffmpeg's
  // CPU time.
  wait4(pid, &status, 0, &u);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::regex frame_re(R"(frame=\s*(\d+))");
  int frames = 0;
  // ffmpeg repeats its progress with a growing count, so the last match is the total: "frame=
  // 120" followed by "frame=  300" leaves 300.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), frame_re);
       it != std::sregex_iterator(); ++it)
    frames = std::stoi((*it)[1]);
  const double cpu = rusage_ms(u);
  Run r;
  r.fps = frames / static_cast<double>(seconds);
  r.cpu_per_frame_ms = frames ? cpu / frames : 0;
  return r;
}

void capture(const char* self) {
  fmt::print(
      "\n| capture at 60 fps asked | fps | CPU ms/frame | median latency ms | p99 latency ms |\n"
      "|---|---|---|---|---|\n");
  // Each size gets its own Xvfb and painter. Ours and ffmpeg then run one after the other on that
  // display, with the bar moving throughout, so neither competes with the other for CPU.
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    test::Xvfb xvfb(fmt::format("{}x{}x24", w, h));
    if (!xvfb.ok()) {
      fmt::print("Xvfb did not start\n");
      return;
    }
    pid_t painter = spawn({self, "--paint", xvfb.display(), std::to_string(w), std::to_string(h)});
    std::this_thread::sleep_for(300ms);
    Run ours = run_ours(xvfb.display(), w, 5s);
    Run ff = run_ffmpeg(xvfb.display(), w, h, 5);
    kill(painter, SIGTERM);
    // Reaps the painter before the display goes out of scope at the end of the round.
    waitpid(painter, nullptr, 0);
    fmt::print("| ours {}p | {:.1f} | {:.2f} | {:.2f} | {:.2f} |\n", h, ours.fps,
               ours.cpu_per_frame_ms, ours.median_ms, ours.p99_ms);
    fmt::print("| ffmpeg x11grab + libx264 {}p | {:.1f} | {:.2f} | - | - |\n", h, ff.fps,
               ff.cpu_per_frame_ms);
    goal(fmt::format("capture_fps_{}p", h), ours.fps, ff.fps, "fps", ">=", 1.0);
    goal(fmt::format("capture_cpu_per_frame_{}p", h), ours.cpu_per_frame_ms, ff.cpu_per_frame_ms,
         "ms", "<=", 1.0);
    // The ffmpeg run yields no latency, so the anchor here is a fixed 10 ms.
    if (h == 1080) goal("capture_median_latency_1080p", ours.median_ms, 10.0, "ms", "<=", 1.0);
  }
}

void idle() {
  fmt::print("\n| idle desktop, 3 s | CPU ms per second |\n|---|---|\n");
  test::Xvfb xvfb("1920x1080x24");
  if (!xvfb.ok()) return;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  auto env = system_capture_environment();
  if (!env) return;
  auto handle = start_capture(
      CaptureSource::display(1), {1920, 100, 60, 8000}, [](EncodedFrame) {}, *env);
  if (!handle) return;
  std::this_thread::sleep_for(3s);  // past the refinement at the frame rate
  const double c0 = cpu_ms(RUSAGE_SELF);
  std::this_thread::sleep_for(3s);
  // CPU milliseconds per second of wall time, averaged over the 3 s window. No painter runs here,
  // so the picture stays still.
  const double ours = (cpu_ms(RUSAGE_SELF) - c0) / 3;
  (*handle)->stop();
  (*handle)->wait_stopped(3s);
  Run ff = run_ffmpeg(xvfb.display(), 1920, 1080, 3);
  // CPU per frame times frames per second cancels the frame count and leaves CPU per second: 5 ms
  // at 60 fps is 300 ms/s.
  const double ff_per_s = ff.cpu_per_frame_ms * ff.fps;
  fmt::print("| ours | {:.1f} |\n| ffmpeg x11grab + libx264 | {:.1f} |\n", ours, ff_per_s);
  goal("idle_cpu_1080p", ours, ff_per_s, "ms/s", "<=", 0.1);
}

}  // namespace
}  // namespace tq::platform

int main(int argc, char** argv) {
  // The program starts itself in this mode as the painter, so the check comes before any benchmark
  // or log setup.
  if (argc == 5 && std::string(argv[1]) == "--paint")
    return tq::platform::paint(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  tq::base::set_log_filter(std::getenv("TQ_BENCH_LOG") ? std::getenv("TQ_BENCH_LOG") : "warn");
  tq::platform::conversion();
  if (argc == 2 && std::string(argv[1]) == "--conversion") return 0;
  tq::platform::capture(argv[0]);
  tq::platform::idle();
  return 0;
}
