#pragma once
// One viewer stream's bitrate controller. Sans-IO: every call takes `now`, nothing reads a
// clock, nothing waits. About once a second the session hands it one tick's evidence (round
// trip, loss counts, receiver estimate, delivered and sent rates) and gets back the bitrate,
// frame rate and picture scale the encoder should run with. It has no lock of its own: the
// session calls it under the lock of its media state.
//
// The controller cuts fast and in proportion to the evidence, holds before cutting again,
// climbs slowly (more slowly near the rate where congestion last struck), learns the loss a
// path has without our help, and walks a short ladder of frame-rate and scale steps when the
// bitrate alone cannot follow.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-core/rate_control/ring.hpp"
#include "tq-platform/capture/capture.hpp"
#include "tq-proto/records.hpp"

namespace tq::core::rate_control {

using base::Duration;
using base::TimePoint;
using proto::RateReason;

// One tick's evidence.
struct RateInput {
  std::optional<std::uint32_t> rtt_ms;  // only when a new sample arrived since the last tick
  std::optional<std::uint32_t> delivered_kbps;  // measured within the last 3 s
  std::optional<std::uint32_t> remb_kbps;       // only when a new REMB arrived
  std::uint64_t packets = 0;                    // media packets sent since the last tick
  std::uint64_t lost = 0;                       // packets the viewer reported missing
  std::uint32_t send_kbps = 0;                  // what went on the wire since the last tick
};

// A step of the ladder: index 0 is the best quality.
struct LadderRung {
  std::uint32_t fps = 0;
  std::uint32_t scale_percent = 100;  // linear, 100 = full size
  bool operator==(const LadderRung&) const = default;
};

struct RateDecision {
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t fps = 0;
  std::uint32_t scale_percent = 100;
  bool operator==(const RateDecision&) const = default;
};

// What the session copies into its statistics.
struct RateStatus {
  std::optional<double> loss_share_percent;
  std::optional<std::uint32_t> queue_delay_ms;
  std::uint32_t target_kbps = 0;
  std::uint32_t target_fps = 0;
  std::uint32_t scale_percent = 100;
  std::uint32_t ceiling_kbps = 0;
  bool constrained = false;
  RateReason reason = RateReason::kStart;
};

// (F', 100), (30, 100) when F' > 30, (15, 100) when F' >= 16, then the last frame rate at 75 %
// and 50 %; F' = 1 for 0, at most 60.
std::vector<LadderRung> build_ladder(std::uint32_t fps);

// The ceiling a local network allows for a pixel rate (pixels per second), kbit/s.
std::uint32_t rate_cap_for_pixel_rate(double pixels_per_second);

// Whether the running encoder already gives what `wanted` asks for: same encoded size (with the
// source size when known), same frame rate, bitrates within 2 %. True without running settings.
bool encoder_matches_wanted(const std::optional<platform::CaptureSettings>& running,
                            const platform::CaptureSettings& wanted,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> source_size);
// Whether two settings give the same encoded size on that source (without one: the same long
// side and scale).
bool same_stream_size(const platform::CaptureSettings& a, const platform::CaptureSettings& b,
                      std::optional<std::pair<std::uint32_t, std::uint32_t>> source_size);
// Two bitrates need a change when the larger exceeds 100 kbit/s and they differ by more than
// max(1, larger / 50) kbit/s.
bool bitrates_differ(std::uint32_t a_kbps, std::uint32_t b_kbps);

class RateController {
 public:
  RateController(std::uint32_t start_kbps, std::uint32_t fps);

  RateDecision rate_decide(TimePoint now, const RateInput& input);
  RateStatus rate_status() const;
  void set_frame_size(std::uint32_t width, std::uint32_t height);
  void set_relayed(bool relayed);
  void set_stats_rtt(TimePoint at, std::uint32_t rtt_ms);
  void retune(std::uint32_t max_kbps, std::uint32_t fps);
  // The frame rate that suits the current target inside the current rung.
  std::uint32_t ladder_rung() const;
  double rung_floor(std::size_t rung) const;
  double rate_ceiling() const;
  std::optional<std::uint32_t> base_rtt() const;

  // The fields below are the controller's state; the session reads some of them and carries
  // a few over when it replaces the controller.
  struct TimedRtt {
    TimePoint at{};
    std::uint32_t ms = 0;
  };
  struct TimedValue {
    TimePoint at{};
    double value = 0;
  };
  struct LossBatch {
    std::uint64_t packets = 0, lost = 0;
  };
  struct TimedLossBatch {
    TimePoint start{};
    std::uint64_t packets = 0, lost = 0;
  };
  struct LossSnapshot {
    std::optional<double> last_congestion_kbps;
    TimePoint at{};
    double target_kbps = 0;
    std::size_t rung = 0;
    double window_loss = 0;
    std::uint64_t window_packets = 0;
  };
  struct Evidence {
    std::optional<std::uint32_t> rtt_ms, delivered_kbps, remb_kbps;
    std::uint64_t packets = 0, lost = 0;
    double send_sum = 0;  // kbit/s x seconds
    double seconds = 0;
  };
  struct ShareTrial {
    TimePoint start{}, end{};
    double share = 0;
    bool retry = false;
  };
  struct LossVerification {
    double target_before = 0;
    double loss_before = 0;
    TimePoint deadline{};
  };

  // Configuration.
  double max_kbps = 1;
  double floor_kbps = 1;
  std::uint32_t fps = 0;
  std::vector<LadderRung> ladder;
  std::size_t rung = 0;
  std::uint32_t width = 1920, height = 1080;
  bool relayed = false;
  // Output.
  double target_kbps = 1;
  std::uint32_t chosen_fps = 0;
  RateReason reason = RateReason::kStart;
  bool constrained = false;
  // Path memory.
  std::optional<double> last_congestion_kbps;
  std::optional<double> loss_share_percent;
  std::optional<double> queue_delay_ms;
  std::optional<double> smoothed_queue_ms;
  std::optional<double> last_remb_kbps;
  double clean_kbps = 1;
  double increase_loss_percent = 0;
  bool delivered_capped = false;
  // Histories.
  Ring<std::uint32_t, 5> send_rates;
  Ring<LossBatch, 3> loss_batches;
  Ring<TimedLossBatch, 15> timed_loss_batches;
  Ring<TimedRtt, 128> rtt_samples;  // kept 60 s
  Ring<TimedValue, 20> queue_samples;
  Ring<TimedValue, 5> smoothed_samples;
  Ring<TimedValue, 8> delivered_short;  // kept 3 s
  Ring<TimedValue, 64> delivered_long;  // kept 30 s
  Ring<LossSnapshot, 8> loss_snapshots;
  // The loss batch being gathered.
  std::uint64_t batch_packets = 0, batch_lost = 0;
  std::uint32_t batch_decisions = 0;
  std::optional<TimePoint> batch_start;
  std::optional<Evidence> pending;
  // Times.
  std::optional<TimePoint> last_call, last_decision, last_decrease, last_increase, last_rung_change,
      last_fps_change, last_loss_judged, last_loss_seen, loss_learning_after;
  bool loss_within_share = false;
  std::optional<std::pair<TimePoint, std::size_t>> floor_since;
  std::optional<TimedRtt> last_rtt;
  std::optional<TimedRtt> stats_rtt;
  Duration loss_learning_backoff = std::chrono::seconds(20);
  std::optional<ShareTrial> share_trial;
  std::optional<LossVerification> loss_verification;
  // Counters.
  std::uint32_t above_high_count = 0, trend_count = 0, receiver_limited_count = 0, clean_count = 0,
                lossy_count = 0, not_within_count = 0, low_loss_count = 0, stuck_count = 0,
                increase_count = 0, delivered_above_count = 0;

 private:
  friend class Decision;
  RateDecision decision_record() const;
  void frame_rate_hysteresis(TimePoint now);
  double need_kbps(std::uint32_t g) const;
  double bits_per_pixel() const;
  std::vector<std::uint32_t> distinct_rates() const;

  // Internal functions of a decision.
  bool receiver_limited(std::optional<std::uint32_t> delivered) const;
  bool persistent_queue(TimePoint now) const;
  std::pair<std::uint64_t, double> loss_since(TimePoint t) const;
  std::optional<double> loss_upper_bound(TimePoint t, std::size_t k) const;
  void learn_loss_share(TimePoint now, double loss);
  void remember_congestion(double x);
  double share() const { return loss_share_percent.value_or(0.0); }
  double share_fraction() const;
};

}  // namespace tq::core::rate_control
