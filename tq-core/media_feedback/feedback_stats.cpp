/*
 * Keeps each stream's history of sent packets and turns the shared feedback state into reports,
 * budgets and rate-control input. build_feedback_report copies the state under its mutex and
 * leaves out measurements that have gone stale; RateInputBuilder::next then turns the running
 * totals of successive reports into differences. media_budgets derives the retransmission and
 * pacing limits from a bitrate. The StreamEntry methods take no lock, so their callers must hold
 * the stats mutex.
 */
#include "tq-core/media_feedback/feedback_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tq::core::media_feedback {

namespace {

using namespace std::chrono_literals;

// A time that was never set is not fresh; one later than now is.
bool fresh(Instant now, const std::optional<Instant>& t, Duration limit) {
  return t && (now <= *t || now - *t <= limit);
}

std::uint32_t kbps_of(double bps) {
  const double r = std::round(bps / 1000);
  // Written as a negation so that NaN also gives 0. The upper check avoids a cast that would be
  // out of range.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

void StreamEntry::reset() {
  // push and find index modulo kHistory, so all slots must exist before the first push.
  sent.assign(kHistory, SentPacket{});
  sent_head = sent_count = 0;
  nack_bits.reset();
  cumulative_bytes = 0;
  last_seq.reset();
}

void StreamEntry::push(const SentPacket& p) {
  // When the ring is full, the oldest packet makes way.
  if (sent_count == kHistory) {
    sent_head = (sent_head + 1) % kHistory;
    --sent_count;
  }
  sent[(sent_head + sent_count) % kHistory] = p;
  ++sent_count;
}

SentPacket* StreamEntry::find(std::uint16_t seq) {
  if (sent_count == 0) return nullptr;
  const std::uint16_t oldest = sent[sent_head].seq;
  // Without gaps the distance from the oldest number is the position: with oldest 65534, number 1
  // is at position 3. Gaps shift positions, so the slot is checked and, on a mismatch, the ring is
  // searched from the newest back.
  const std::size_t guess = static_cast<std::uint16_t>(seq - oldest);
  if (guess < sent_count) {
    SentPacket& p = sent[(sent_head + guess) % kHistory];
    if (p.seq == seq) return &p;
  }
  for (std::size_t i = sent_count; i-- > 0;) {
    SentPacket& p = sent[(sent_head + i) % kHistory];
    if (p.seq == seq) return &p;
  }
  return nullptr;
}

FeedbackReport build_feedback_report(FeedbackStats& stats, Instant now) {
  std::lock_guard lock(stats.mutex);
  const FeedbackState& s = stats.state;
  FeedbackReport r;
  if (fresh(now, s.remb_time, 3s)) r.remb_kbps = kbps_of(s.remb_bps);
  if (fresh(now, s.delivered_time, 3s)) r.delivered_kbps = kbps_of(s.delivered_bps);
  if (fresh(now, s.last_report_time, 5s)) {
    if (s.rtt) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*s.rtt).count();
      // Adding 500 rounds to the nearest millisecond: 1499 µs gives 1 and 1500 gives 2.
      const std::uint64_t ms =
          (static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)) + 500) / 1000;
      r.rtt_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, 4294967295u));
    }
    r.fraction_lost_percent = s.fraction_lost_percent;
    r.jitter_ms = s.jitter_ms;
  }
  r.rtt_samples = s.rtt_samples;
  r.remb_count = s.remb_count;
  r.retransmitted_packets = s.retransmitted_packets;
  r.retransmitted_bytes = s.retransmitted_bytes;
  r.suppressed_retransmits = s.suppressed_retransmits;
  r.packets_sent = s.packets_sent;
  r.nacked_packets = s.nacked_packets;
  r.keyframe_requests = s.keyframe_requests;
  return r;
}

void set_retransmit_budget(FeedbackStats& stats, std::uint32_t bps) {
  std::lock_guard lock(stats.mutex);
  stats.state.retransmit_budget_bps = bps;
}

// The base is 15 percent of the bitrate. With a known loss share p it can rise to 1.5 * p / (1 -
// p) of the bitrate, at most half: at 1,000,000 bit/s, 10 percent loss gives about 166,667 instead
// of 150,000. The budget never drops below 16,000.
MediaBudgets media_budgets(std::uint32_t b, const std::optional<rate_control::RateStatus>& status) {
  const double base = std::floor(15.0 * b / 100);
  double budget = std::max(base, 16'000.0);
  if (status && status->loss_share_percent) {
    const double p = std::clamp(*status->loss_share_percent / 100, 0.0, 0.5);
    budget = std::max({base, b * std::min(1.5 * p / (1 - p), 0.5), 16'000.0});
  }
  MediaBudgets out;
  out.retransmit_budget_bps = static_cast<std::uint32_t>(std::min(budget, 4294967295.0));
  // Pacing runs at four times the bitrate, or twice when constrained, computed in 64 bits so that
  // it cannot overflow.
  out.pacing_bps = std::uint64_t{b} * (status && status->constrained ? 2 : 4);
  return out;
}

rate_control::RateInput RateInputBuilder::next(const FeedbackReport& report,
                                               std::uint64_t video_bytes_sent, Instant now) {
  rate_control::RateInput in;
  // A value is passed on only if its sample count has changed since the last call, so one
  // measurement is not used twice.
  if (report.rtt_ms && report.rtt_samples != rtt_samples_) in.rtt_ms = report.rtt_ms;
  in.delivered_kbps = report.delivered_kbps;
  if (report.remb_kbps && report.remb_count != remb_count_) in.remb_kbps = report.remb_kbps;
  // A total that has gone down gives 0 instead of wrapping around.
  in.packets = report.packets_sent > packets_sent_ ? report.packets_sent - packets_sent_ : 0;
  in.lost = report.nacked_packets > nacked_packets_ ? report.nacked_packets - nacked_packets_ : 0;
  // The first call assumes one second. Later intervals count as at least 0.2 s, so 25,000 bytes
  // after 50 ms give 1000 kbps, not 4000.
  const double seconds =
      last_ ? std::max(std::chrono::duration<double>(now - *last_).count(), 0.2) : 1.0;
  const std::uint64_t bytes = video_bytes_sent > video_bytes_ ? video_bytes_sent - video_bytes_ : 0;
  in.send_kbps = static_cast<std::uint32_t>(
      std::min(std::round(double(bytes) * 8 / 1000 / seconds), 4294967295.0));
  rtt_samples_ = report.rtt_samples;
  remb_count_ = report.remb_count;
  packets_sent_ = report.packets_sent;
  nacked_packets_ = report.nacked_packets;
  video_bytes_ = video_bytes_sent;
  last_ = now;
  return in;
}

}  // namespace tq::core::media_feedback
