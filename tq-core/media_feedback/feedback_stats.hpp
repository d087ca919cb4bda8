#pragma once
// What the host connection's feedback interceptor shares with the session: per-stream send
// history and NACK accounting, the receiver's reports (round trip, loss, jitter, delivered
// rate, receiver estimate), keyframe requests, and the retransmission budget and pacing rate
// the session sets. One mutex guards everything but the pacing rate (an atomic) and the
// keyframe wake-up (raised after the mutex is released). Lock holds are short and never span
// I/O.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rtc/common/net.hpp"
#include "tq-core/async/wake.hpp"
#include "tq-core/rate_control/rate_controller.hpp"

namespace tq::core::media_feedback {

using rtc::Duration;
using rtc::Instant;

struct SentPacket {
  Instant sent{};
  std::uint64_t cumulative_bytes = 0;  // after this packet
  std::uint16_t seq = 0;
};

struct StreamEntry {
  static constexpr std::size_t kHistory = 8192;

  std::uint32_t ssrc = 0;
  std::uint32_t clock_rate = 0;
  std::vector<SentPacket> sent;  // a ring of kHistory entries, allocated at binding
  std::size_t sent_head = 0;     // the oldest entry
  std::size_t sent_count = 0;
  std::bitset<65536> nack_bits;  // a NACK was counted for this number since it was last sent
  std::uint64_t cumulative_bytes = 0;
  std::optional<std::uint16_t> last_seq;
  std::optional<std::uint8_t> abs_send_time_id;
  std::optional<std::uint8_t> playout_delay_id;

  void reset();
  void push(const SentPacket& p);
  // The entry of this sequence number: first where it would sit with no gaps, then searched
  // from the newest backwards.
  SentPacket* find(std::uint16_t seq);
};

struct FeedbackState {
  struct SrEntry {
    std::uint32_t key = 0;  // the middle 32 bits of the report's NTP time
    Instant sent{};
  };
  struct DeliveredSample {
    Instant at{};
    std::uint64_t bytes = 0;
  };
  std::deque<SrEntry> sr_log;                     // the newest 16
  std::deque<DeliveredSample> delivered_samples;  // kept 3 s
  std::optional<Instant> last_report_time;
  float fraction_lost_percent = 0;
  float jitter_ms = 0;
  std::optional<Duration> rtt;
  double remb_bps = 0;
  std::optional<Instant> remb_time;
  double delivered_bps = 0;
  std::optional<Instant> delivered_time;
  double retransmit_budget_bps = 1'000'000;
  double retransmit_tokens = 0;  // bytes
  std::optional<Instant> retransmit_refill_time;
  std::unordered_map<std::uint32_t, StreamEntry> streams;
  std::uint64_t packets_sent = 0, nacked_packets = 0, nacked_bytes = 0, keyframe_requests = 0,
                rtt_samples = 0, remb_count = 0, retransmitted_packets = 0, retransmitted_bytes = 0,
                suppressed_retransmits = 0;
};

// Shared by reference count between the interceptor and the session.
struct FeedbackStats {
  // Wakes the session body when a keyframe request arrived; kept while nobody waits.
  async::Wake keyframe_notify;
  // Bits per second the interceptor paces new media at; 0: no pacing. Stored by the session.
  std::atomic<std::uint64_t> pacing_bps{0};
  std::mutex mutex;
  FeedbackState state;  // under `mutex`
};

// One tick's view of the shared record.
struct FeedbackReport {
  std::optional<std::uint32_t> remb_kbps;       // the receiver estimate, at most 3 s old
  std::optional<std::uint32_t> delivered_kbps;  // at most 3 s old
  std::optional<std::uint32_t> rtt_ms;          // while reception reports are at most 5 s old
  std::optional<float> fraction_lost_percent;
  std::optional<float> jitter_ms;
  std::uint64_t rtt_samples = 0, remb_count = 0, retransmitted_packets = 0, retransmitted_bytes = 0,
                suppressed_retransmits = 0, packets_sent = 0, nacked_packets = 0,
                keyframe_requests = 0;
};

FeedbackReport build_feedback_report(FeedbackStats& stats, Instant now);
void set_retransmit_budget(FeedbackStats& stats, std::uint32_t bits_per_second);

// The budgets the session's tick sets from its current video bitrate and the controller's
// status.
struct MediaBudgets {
  std::uint32_t retransmit_budget_bps = 0;
  std::uint64_t pacing_bps = 0;
};
MediaBudgets media_budgets(std::uint32_t video_bps,
                           const std::optional<rate_control::RateStatus>& status);

// Turns consecutive reports into the rate controller's per-tick input: only new samples count,
// and the counters are taken as growth since the previous tick.
class RateInputBuilder {
 public:
  rate_control::RateInput next(const FeedbackReport& report, std::uint64_t video_bytes_sent,
                               Instant now);

 private:
  std::uint64_t rtt_samples_ = 0, remb_count_ = 0, packets_sent_ = 0, nacked_packets_ = 0,
                video_bytes_ = 0;
  std::optional<Instant> last_;  // the previous tick
};

}  // namespace tq::core::media_feedback
