// The ladder of frame-rate and scale steps, the rung floors, the rate ceiling and the choice of
// frame rate inside a rung; the setters and the status and decision records.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "tq-core/rate_control/rate_controller.hpp"

namespace tq::core::rate_control {

namespace {

// Rounds to the nearest whole number and saturates: zero, negatives and NaN give 0, because NaN
// fails r > 0 as well, and anything past the 32-bit range gives its maximum. Without these checks
// the cast would be undefined for such values.
std::uint32_t round_u32(double v) {
  double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

std::vector<LadderRung> build_ladder(std::uint32_t fps) {
  const std::uint32_t f = fps == 0 ? 1 : std::min(fps, 60u);
  // The guards below are strict enough that no rung repeats: 30 does not get a second {30, 100},
  // and 15 does not get a second {15, 100}.
  std::vector<LadderRung> ladder{{f, 100}};
  if (f > 30) ladder.push_back({30, 100});
  if (f >= 16) ladder.push_back({15, 100});
  // Read before the scaled rungs are added, so both use the lowest frame rate: 15 for a nominal
  // 60, but 10 for a nominal 10.
  const std::uint32_t x = ladder.back().fps;
  ladder.push_back({x, 75});
  ladder.push_back({x, 50});
  return ladder;
}

// Interpolates linearly between three points and continues in proportion below the first and above
// the last. The 50,000 limit applies afterwards, and the curve reaches it at 331,776,000 pixels
// per second, inside the third segment.
std::uint32_t rate_cap_for_pixel_rate(double p) {
  constexpr double p1 = 124'416'000, c1 = 20'000;
  constexpr double p2 = 221'184'000, c2 = 30'000;
  constexpr double p3 = 497'664'000, c3 = 80'000;
  double cap;
  if (p <= p1)
    cap = p * c1 / p1;
  else if (p <= p2)
    cap = c1 + (p - p1) * (c2 - c1) / (p2 - p1);
  else if (p <= p3)
    cap = c2 + (p - p2) * (c3 - c2) / (p3 - p2);
  else
    cap = p * c3 / p3;
  return round_u32(std::min(cap, 50'000.0));
}

bool bitrates_differ(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t m = std::max(a, b);
  if (m <= 100) return false;
  // Subtracts the smaller from the larger, since an unsigned difference would wrap. With 4500 as
  // the larger value the tolerance is 90, so 4450 counts as equal and 4400 does not.
  const std::uint32_t diff = a > b ? a - b : b - a;
  return diff > std::max(1u, m / 50);
}

bool same_stream_size(const platform::CaptureSettings& a, const platform::CaptureSettings& b,
                      std::optional<std::pair<std::uint32_t, std::uint32_t>> source) {
  // Without a source only the requests can be compared, so two long-side limits that both exceed
  // the real picture still count as different here.
  if (!source) return a.max_long_side == b.max_long_side && a.scale_percent == b.scale_percent;
  const auto pa = platform::plan_stream(source->first, source->second, a);
  const auto pb = platform::plan_stream(source->first, source->second, b);
  // The capture rounds sides to even numbers, so only a difference above the lowest bit counts.
  return (pa.width >> 1) == (pb.width >> 1) && (pa.height >> 1) == (pb.height >> 1);
}

bool encoder_matches_wanted(const std::optional<platform::CaptureSettings>& running,
                            const platform::CaptureSettings& wanted,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> source) {
  if (!running) return true;
  if (!same_stream_size(*running, wanted, source)) return false;
  if (running->fps != wanted.fps) return false;
  return !bitrates_differ(running->bitrate_kbps, wanted.bitrate_kbps);
}

// The ladder, target and fps must be set before ladder_rung() runs, because it reads all of them.
// A start bitrate of 0 becomes 1. The field fps keeps the nominal value even above 60, where the
// ladder is capped.
RateController::RateController(std::uint32_t start_kbps, std::uint32_t nominal_fps) {
  max_kbps = std::max(start_kbps, 1u);
  floor_kbps = std::min(max_kbps, 300.0);
  fps = nominal_fps;
  ladder = build_ladder(nominal_fps);
  target_kbps = max_kbps;
  clean_kbps = max_kbps;
  chosen_fps = ladder_rung();
}

// About a third of the floor is fixed and the rest shrinks with pixels per second. With a floor of
// 300 and a nominal 60 fps, the 15 fps rung at 50 % gives 300 * (0.33 + 0.67 * 0.25 * 0.25), about
// 111.6 kbit/s.
double RateController::rung_floor(std::size_t r) const {
  const double fps0 = ladder[0].fps == 0 ? 1.0 : ladder[0].fps;
  const double s = ladder[r].scale_percent / 100.0;
  return floor_kbps * (0.33 + (1.0 - 0.33) * s * s * ladder[r].fps / fps0);
}

double RateController::rate_ceiling() const {
  auto base = base_rtt();
  // An unknown base round trip counts as a slow path, so the ceiling stays at the configured
  // maximum until one is known.
  if (!relayed && base && *base < 16) {
    const double p = double(width) * double(height) * double(std::max(fps, 1u));
    return std::max(max_kbps, double(rate_cap_for_pixel_rate(p)));
  }
  return max_kbps;
}

// Comparing with the last entry is enough because build_ladder keeps equal frame rates next to
// each other. The result runs from high to low, which ladder_rung() relies on.
std::vector<std::uint32_t> RateController::distinct_rates() const {
  std::vector<std::uint32_t> out;
  for (const auto& r : ladder)
    if (out.empty() || out.back() != r.fps) out.push_back(r.fps);
  return out;
}

double RateController::bits_per_pixel() const {
  // 4500 kbit/s at 1920x1080 and 60 fps would be about 0.0362 bits per pixel, so the cap of 0.035
  // applies; lower bitrates use their own quotient.
  return std::min(max_kbps * 1000.0 / (double(std::max(fps, 1u)) * width * height), 0.035);
}

double RateController::need_kbps(std::uint32_t g) const {
  const double s = ladder[rung].scale_percent / 100.0;
  // The scale counts twice, once for each side: at 75 % a frame rate needs only 56.25 % of its
  // full-size bitrate.
  return g * double(width) * height * s * s * bits_per_pixel() / 1000.0;
}

// Returns a frame rate, not an index. Rates are tried from the highest, with half a kbit/s of
// slack for rounding, and the lowest is returned even when the target cannot pay for it. The
// result may exceed the current rung's rate; decision_record() caps it.
std::uint32_t RateController::ladder_rung() const {
  // An empty ladder is an invariant violation: a ladder has a rung.
  assert(!ladder.empty() && "a ladder has a rung");
  const auto rates = distinct_rates();
  for (auto g : rates)
    if (target_kbps + 0.5 >= need_kbps(g)) return g;
  return rates.back();
}

void RateController::frame_rate_hysteresis(TimePoint now) {
  auto within = [&](const std::optional<TimePoint>& t, int secs) {
    if (!t) return false;
    // A time later than now counts as age zero, so it still blocks a change. Ages are cut to whole
    // seconds: 3.9 s is still within 4.
    auto age = now > *t ? now - *t : Duration::zero();
    return std::chrono::duration_cast<std::chrono::seconds>(age).count() < secs;
  };
  const std::uint32_t g = ladder_rung();
  const std::uint32_t c = chosen_fps;
  // A fall may skip rates, such as 60 to 15, and waits only for the 4 s since the last change.
  if (g < c) {
    if (!within(last_fps_change, 4)) {
      chosen_fps = g;
      last_fps_change = now;
    }
    return;
  }
  auto rates = distinct_rates();
  std::sort(rates.begin(), rates.end());
  // Ascending order makes the first rate above the current one the next step up; the break limits
  // a call to that single step.
  for (auto k : rates) {
    if (k <= c) continue;
    const double need = need_kbps(k);
    // The 15 % margin prevents flapping, but may lie above what the target can reach: for a need
    // of 4354.56 it asks 5007.7, so with a ceiling of 4500 reaching the ceiling suffices.
    if (target_kbps + 0.5 >= need && target_kbps >= std::min(1.15 * need, rate_ceiling()) &&
        clean_count > 4 && !within(last_fps_change, 10) && !within(last_decrease, 10)) {
      chosen_fps = k;
      last_fps_change = now;
    }
    break;
  }
}

RateDecision RateController::decision_record() const {
  return {round_u32(target_kbps), std::min(chosen_fps, ladder[rung].fps),
          ladder[rung].scale_percent};
}

void RateController::set_frame_size(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0 || (w == width && h == height)) return;
  width = w;
  height = h;
  // The new size must be stored first, since rate_ceiling() reads it. The floor is applied last
  // and so wins over a lower ceiling. The frame rate is then chosen directly, without the waits of
  // frame_rate_hysteresis().
  target_kbps = std::max(std::min(target_kbps, rate_ceiling()), rung_floor(rung));
  chosen_fps = ladder_rung();
}

void RateController::set_relayed(bool r) {
  if (r == relayed) return;
  relayed = r;
  target_kbps = std::max(std::min(target_kbps, rate_ceiling()), rung_floor(rung));
}

void RateController::set_stats_rtt(TimePoint at, std::uint32_t ms) { stats_rtt = TimedRtt{at, ms}; }

void RateController::retune(std::uint32_t new_max, std::uint32_t new_fps) {
  max_kbps = new_max;
  floor_kbps = std::min(double(new_max), 300.0);
  if (new_fps != fps) {
    fps = new_fps;
    ladder = build_ladder(new_fps);
  }
  // The old index may lie past the end of a shorter new ladder, so it is reset before anything
  // reads ladder[rung].
  rung = 0;
  const double c = rate_ceiling();
  // The lower bound is itself limited to the ceiling because std::clamp is undefined when its
  // bounds are reversed.
  target_kbps = std::clamp(target_kbps, std::min(rung_floor(0), c), c);
  clean_kbps = std::min(clean_kbps, c);
  loss_verification.reset();
  // Stored snapshots are brought into the new range as well: their rung indices refer to the old
  // ladder, and their targets may exceed the new ceiling.
  for (std::size_t i = 0; i < loss_snapshots.size(); ++i) {
    loss_snapshots[i].target_kbps = std::min(loss_snapshots[i].target_kbps, c);
    loss_snapshots[i].rung = 0;
  }
  increase_count = 0;
  chosen_fps = ladder_rung();
  // Forgetting the last change lets the next frame-rate change happen without the 4 s or 10 s
  // wait.
  last_fps_change.reset();
  reason = RateReason::kPreset;
}

RateStatus RateController::rate_status() const {
  RateStatus s;
  s.loss_share_percent = loss_share_percent;
  if (queue_delay_ms) s.queue_delay_ms = round_u32(*queue_delay_ms);
  s.target_kbps = round_u32(target_kbps);
  s.target_fps = std::min(chosen_fps, ladder[rung].fps);
  s.scale_percent = ladder[rung].scale_percent;
  s.ceiling_kbps = round_u32(rate_ceiling());
  s.constrained = constrained;
  s.reason = reason;
  return s;
}

}  // namespace tq::core::rate_control
