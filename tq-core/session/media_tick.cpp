/*
 * Moves one tick's measurements between the capture, the rate controller, the feedback interceptor
 * and the statistics. The bitrate that refresh_running_settings stores in running_settings is the
 * one set_feedback_budgets reads afterwards, and the status returned by rate_tick is handed on to
 * the budgets and to fill_rate_stats. An empty status means that no rate decision was made. The
 * two fill functions work on their arguments alone and take no lock.
 */
#include "tq-core/session/media_tick.hpp"

#include <cmath>
#include <limits>

#include "tq-base/log.hpp"

namespace tq::core::session {

namespace {

// Scaling by ten before rounding keeps one decimal: 12.34 becomes 123.4, then 123, then 12.3.
float one_decimal(double v) { return static_cast<float>(std::round(v * 10) / 10); }

// Clamps before the cast, since a plain cast would wrap: a count of 4294967301 would come out as 5
// instead of 4294967295.
std::uint32_t saturate(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void refresh_running_settings(SessionShared& shared) {
  auto held = shared.capture_lock.try_lock();
  if (!held) return;
  std::shared_ptr<SessionCapture> handle = shared.capture.get();
  // The encoder is asked before the settings are locked, so its answers are not awaited under that
  // lock. The settings can be cleared in between, hence the second test below.
  if (!handle || !shared.running_settings.get()) return;
  const auto fps = handle->frame_rate();
  const auto bps = handle->bitrate();
  auto rs = shared.running_settings.lock();
  if (!*rs) return;
  if (fps) (*rs)->fps = *fps;
  // Rounds to the nearest kilobit: 2499500 gives 2500 and 2499499 gives 2499. The 64-bit sum
  // cannot wrap when 500 is added to a value near the 32-bit limit.
  if (bps) (*rs)->bitrate_kbps = static_cast<std::uint32_t>((std::uint64_t{*bps} + 500) / 1000);
}

std::optional<rate_control::RateStatus> rate_tick(SessionShared& shared, base::TimePoint now,
                                                  const rate_control::RateInput& input) {
  if (!shared.adaptive.load()) return std::nullopt;
  const auto size = expected_stream_size(shared);
  if (!size) return std::nullopt;
  rate_control::RateStatus status;
  {
    // Size, decision and status share one hold of the lock, so the status belongs to this
    // decision.
    auto rc = shared.rate_controller.lock();
    rc->set_frame_size(size->first, size->second);
    rc->rate_decide(now, input);
    status = rc->rate_status();
  }
  // The controller's lock is already released here, so neither the comparison nor the wake-up runs
  // under it.
  if (!encoder_matches_wanted(shared, wanted_settings(shared))) shared.stream_wake.notify();
  return status;
}

void set_feedback_budgets(SessionShared& shared, media_feedback::FeedbackStats& feedback,
                          const std::optional<rate_control::RateStatus>& status) {
  const auto running = shared.running_settings.get();
  // Without running settings the wanted bitrate stands in, so the budgets are set in either case.
  const std::uint32_t kbps = running ? running->bitrate_kbps : wanted_settings(shared).bitrate_kbps;
  const auto budgets = media_feedback::media_budgets(platform::kbps_to_bps(kbps), status);
  media_feedback::set_retransmit_budget(feedback, budgets.retransmit_budget_bps);
  feedback.pacing_bps.store(budgets.pacing_bps);
}

void report_keyframes(SessionShared& shared, base::TimePoint now) {
  std::optional<std::string> report;
  {
    auto tally = shared.keyframe_tally.lock();
    report = take_keyframe_report(*tally, now);
  }
  if (report)
    base::logger("tq_core::session")->info("Keyframes for {}: {}", shared.viewer_id, *report);
}

void apply_path_probe(SessionShared& shared, base::TimePoint now, bool relayed,
                      std::optional<std::uint32_t> rtt_ms) {
  auto rc = shared.rate_controller.lock();
  rc->set_relayed(relayed);
  // A round trip of 0 is treated like a missing one, while the relay flag is applied regardless.
  if (rtt_ms && *rtt_ms > 0) rc->set_stats_rtt(now, *rtt_ms);
}

void fill_feedback_stats(proto::StreamStats& stats, const media_feedback::FeedbackReport& report,
                         const media_feedback::FeedbackReport& previous) {
  stats.rtt_ms = report.rtt_ms;
  if (report.fraction_lost_percent)
    stats.receiver_loss_percent = one_decimal(*report.fraction_lost_percent);
  if (report.jitter_ms) stats.receiver_jitter_ms = one_decimal(*report.jitter_ms);
  stats.receiver_estimate_kbps = report.remb_kbps;
  stats.receiver_rate_kbps = report.delivered_kbps;
  // A counter that is lower than before counts as no growth: 40 after 100 gives 0, where unsigned
  // subtraction would wrap to a huge number.
  const auto grown = [](std::uint64_t now_count, std::uint64_t before) {
    return now_count > before ? now_count - before : 0;
  };
  const std::uint64_t nacked = grown(report.nacked_packets, previous.nacked_packets);
  const std::uint64_t packets = grown(report.packets_sent, previous.packets_sent);
  stats.nack_packets = saturate(nacked);
  stats.keyframe_requests = saturate(grown(report.keyframe_requests, previous.keyframe_requests));
  if (packets > 0) {
    // With 3 packets nacked and 200 sent the loss is 1.5. Nacks can outnumber the packets sent in
    // the interval, so 30 against 20 is capped from 150 to 100.
    const float loss = one_decimal(std::min(100.0 * double(nacked) / double(packets), 100.0));
    stats.packet_loss_percent = loss;
    stats.path_loss_percent = loss;
  } else {
    // With nothing sent there is no ratio to form: one field reads 0, the other is left absent.
    stats.packet_loss_percent = 0;
    stats.path_loss_percent.reset();
  }
}

void fill_rate_stats(proto::StreamStats& stats,
                     const std::optional<rate_control::RateStatus>& status,
                     const std::optional<platform::CaptureSettings>& running) {
  if (status) {
    stats.rate_reason = status->reason;
    stats.queue_delay_ms = status->queue_delay_ms;
    stats.max_bitrate_kbps = status->target_kbps;
  } else {
    // Cleared explicitly so that a reused record does not keep the figures of an earlier decision.
    stats.rate_reason.reset();
    stats.queue_delay_ms.reset();
    if (running)
      stats.max_bitrate_kbps = running->bitrate_kbps;
    else
      stats.max_bitrate_kbps.reset();
  }
}

}  // namespace tq::core::session
