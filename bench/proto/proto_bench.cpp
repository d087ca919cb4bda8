// Reading speed of the strict message readers beside a plain Boost.JSON parse of the same text
// into a value tree, measured alternately in one run.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tq-proto/control.hpp"
#include "tq-proto/input.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes a value from each read on both sides, so the parsing has a visible result and is not
// dropped as unused work.
size_t g_sink = 0;

// Messages per second of `read` over `n` reads.
double rate(const std::function<void()>& read, size_t n) {
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) read();
  const std::chrono::duration<double> took = Clock::now() - start;
  return static_cast<double>(n) / took.count();
}

// Needs at least one value. With the nine rounds of compare() it returns sorted element 4, the
// true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Outcome {
  double ours;
  double anchor;
};

// Runs the two sides in turn within each round, so a slow change in clock speed or load falls on
// both, and the medians play down a disturbed round. Each side does 20,000 reads to warm up, then
// 9 times 200,000.
Outcome compare(const std::function<void()>& ours, const std::function<void()>& anchor) {
  constexpr size_t kReads = 200'000;
  constexpr int kRounds = 9;
  rate(ours, kReads / 10);  // warm up caches and the reader's buffers
  rate(anchor, kReads / 10);
  std::vector<double> a, b;
  for (int round = 0; round < kRounds; ++round) {
    a.push_back(rate(ours, kReads));
    b.push_back(rate(anchor, kReads));
  }
  return {median(a), median(b)};
}

void report(const char* name, const std::string& text, const Outcome& o) {
  std::printf("%-22s %6zu bytes  ours %12.0f msg/s  boost::json::parse %12.0f msg/s\n", name,
              text.size(), o.ours, o.anchor);
}

// Higher is better here: 1.2 million against 1.0 million messages gives 1.20 and PASS. The verdict
// uses the unrounded ratio, so 0.996 prints as 1.00 and still says FAIL.
void goal(const char* name, const Outcome& o) {
  const double ratio = o.ours / o.anchor;
  std::printf("goal %s: ours %.0f msg/s, anchor %.0f msg/s, ratio %.2f (target >= 1.00) %s\n", name,
              o.ours, o.anchor, ratio, ratio >= 1.0 ? "PASS" : "FAIL");
}

}  // namespace

int main() {
  using namespace tq::proto;
  // Written once, outside the timing; both readers then get this same string.
  const std::string mouse =
      input_event_to_json(input::MouseMove{0.4817708333333333, 0.6203703703703703, 0});

  StreamStats s;
  s.fps = 59.94f;
  s.latency_ms = 18;
  s.bitrate_kbps = 12000;
  s.packet_loss_percent = 0.25f;
  s.rtt_ms = 42;
  s.path_loss_percent = 0.1f;
  s.receiver_loss_percent = 0.05f;
  s.receiver_jitter_ms = 2.5f;
  s.nack_packets = 12;
  s.keyframe_requests = 1;
  s.encoder_bitrate_kbps = 11800;
  s.adaptive = true;
  s.target_bitrate_kbps = 12000;
  s.max_bitrate_kbps = 40000;
  s.rate_reason = RateReason::kReceiverEstimate;
  s.target_fps = 60;
  s.receiver_estimate_kbps = 15000;
  s.receiver_rate_kbps = 11900;
  s.queue_delay_ms = 4;
  s.video_error = "";
  s.screen_still = false;
  s.encoder_name = "x264 (software)";
  s.avg_frame_bytes = 25000;
  s.lossless_kbps = 350;
  s.lossless_coverage_percent = 37.5f;
  const std::string stats = control_message_to_json(control::Stats{s}).value();

  std::printf("%-22s %12s  %s\n", "message", "", "messages read per second (median of 9 rounds)");
  const Outcome m = compare(
      [&] {
        auto r = parse_input_event(mouse);
        // A successful read adds the index plus one, since index 0 alone would add as little as a
        // failed read.
        g_sink += r.has_value() ? r->index() + 1 : 0;
      },
      [&] { g_sink += boost::json::parse(mouse).is_object() ? 1 : 0; });
  report("MouseMove InputEvent", mouse, m);
  const Outcome st = compare(
      [&] {
        auto r = parse_control_message(stats);
        g_sink += r.has_value() ? r->index() + 1 : 0;
      },
      [&] { g_sink += boost::json::parse(stats).is_object() ? 1 : 0; });
  report("Stats ControlMessage", stats, st);

  goal("mouse_move_read", m);
  goal("stream_stats_read", st);
  // Both branches give 0, so a missed goal does not change the exit status; the test gives the
  // sums a use.
  return g_sink == 0 ? 0 : 0;
}
