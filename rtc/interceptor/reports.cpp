/*
 * Measures the streams passing through and turns the figures into RTCP reports. Receiving updates
 * per-stream sequence, jitter and last-sender-report state, which a timeout condenses into
 * reception blocks under one random SSRC; sending counts packets and octets, which a timeout turns
 * into one sender report per stream. The first packet of a bound stream arms each timer, and a
 * timeout that is due sets the next deadline from its own time. Traffic is forwarded unchanged,
 * and the reports join it on write_queue_.
 */
#include "rtc/interceptor/reports.hpp"

#include <algorithm>
#include <cmath>

#include "tq-base/random.hpp"

namespace rtc::interceptor {
namespace {

constexpr uint64_t kNtpUnixOffset = 2'208'988'800;  // seconds from 1900 to 1970

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Moves the wall reference by the steady time elapsed since instant, so later changes to the
// system clock do not show in the result.
uint64_t WallClockReference::ntp_time(Instant now) const {
  auto wall_now =
      wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(now - instant);
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  uint64_t secs = static_cast<uint64_t>(ns) / 1'000'000'000u + kNtpUnixOffset;
  // The remainder is below 2^30, so the shift fits 64 bits; half a second, 500000000, becomes
  // 0x80000000.
  uint64_t frac = (static_cast<uint64_t>(ns) % 1'000'000'000u << 32) / 1'000'000'000u;
  return secs << 32 | frac;
}

ReceiverReportInterceptor::ReceiverReportInterceptor(Duration interval)
    : interval_(interval), sender_ssrc_(tq::base::random_u32()) {}

void ReceiverReportInterceptor::bind_remote_stream(const StreamInfo& info) {
  Stream s;
  s.clock_rate = info.clock_rate;
  streams_.insert_or_assign(info.ssrc, std::move(s));
}

void ReceiverReportInterceptor::unbind_remote_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
}

Result<void> ReceiverReportInterceptor::handle_read(TaggedMessage m) {
  // Arrival times count from the first message seen; the choice of origin cancels out, since
  // jitter uses only differences of transit.
  if (!epoch_) epoch_ = m.now;
  if (auto* p = std::get_if<rtp::Packet>(&m.message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      Stream& s = it->second;
      int64_t seq = s.seq.unwrap(p->header.sequence_number);
      if (!s.base_seq) {
        s.base_seq = seq;
        s.max_seq = seq;
      }
      if (seq > s.max_seq) s.max_seq = seq;
      if (seq < *s.base_seq) s.base_seq = seq;  // reordered ahead of the first one
      ++s.received;
      // Interarrival jitter (RFC 3550 6.4.1, A.8) in RTP units.
      if (s.clock_rate > 0) {
        auto arrival = static_cast<int64_t>(std::llround(seconds(m.now - *epoch_) * s.clock_rate));
        int64_t transit = arrival - s.ts.unwrap(p->header.timestamp);
        if (s.last_transit) {
          // For example, at 90 kHz a packet arriving 20 ms after the last adds 1800 units; if its
          // timestamp grew by 1500, d is 300 and a jitter of 0 becomes 18.75.
          double d = std::abs(static_cast<double>(transit - *s.last_transit));
          s.jitter += (d - s.jitter) / 16.0;
        }
        s.last_transit = transit;
      }
      if (!next_) next_ = m.now + interval_;
    }
  } else if (auto* rtcp_packets = std::get_if<std::vector<rtcp::Packet>>(&m.message)) {
    for (const auto& packet : *rtcp_packets) {
      const auto* sr = std::get_if<rtcp::SenderReport>(&packet);
      if (!sr) continue;
      auto it = streams_.find(sr->ssrc);
      if (it == streams_.end()) continue;
      it->second.last_sr = ntp_middle(sr->ntp_time);
      it->second.last_sr_at = m.now;
    }
  }
  read_queue_.push_back(std::move(m));
  return {};
}

// Also closes the interval by advancing the prior counters, so it must run once per report sent,
// and base_seq must be set. With 100 expected and 95 received in the interval, 5 are lost and the
// fraction is 1280 / 100 = 12, in 256ths.
rtcp::ReceptionReport ReceiverReportInterceptor::report(Stream& s, Instant now) const {
  rtcp::ReceptionReport r;
  int64_t expected = s.max_seq - *s.base_seq + 1;
  int64_t lost = expected - static_cast<int64_t>(s.received);
  // The limits are those of a signed 24-bit count; it goes negative when duplicates, which also
  // count as received, outnumber losses.
  r.total_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  int64_t expected_interval = expected - s.expected_prior;
  int64_t received_interval = static_cast<int64_t>(s.received - s.received_prior);
  int64_t lost_interval = expected_interval - received_interval;
  s.expected_prior = expected;
  s.received_prior = s.received;
  r.fraction_lost =
      (expected_interval == 0 || lost_interval <= 0)
          ? 0
          : static_cast<uint8_t>(std::min<int64_t>((lost_interval << 8) / expected_interval, 255));
  // The unwrapper puts the first number one cycle up; the report counts cycles from zero.
  r.last_sequence_number = static_cast<uint32_t>(std::max<int64_t>(s.max_seq - 65536, 0));
  r.jitter = static_cast<uint32_t>(s.jitter);
  // Until a sender report has arrived, both fields keep their defaults. The delay is in units of
  // 1/65536 s, so half a second gives 32768.
  if (s.last_sr_at) {
    r.last_sender_report = s.last_sr;
    r.delay = static_cast<uint32_t>(std::llround(seconds(now - *s.last_sr_at) * 65536.0));
  }
  return r;
}

Result<void> ReceiverReportInterceptor::handle_timeout(Instant now) {
  if (!next_ || now < *next_) return {};
  next_ = now + interval_;
  rtcp::ReceiverReport rr{sender_ssrc_, {}, {}};
  for (auto& [ssrc, s] : streams_) {
    // No packet yet means no base_seq for report() to read.
    if (!s.base_seq) continue;
    auto block = report(s, now);
    block.ssrc = ssrc;
    rr.reports.push_back(block);
  }
  // A report holds at most 31 blocks; more streams than that take further reports.
  for (size_t i = 0; i < rr.reports.size(); i += 31) {
    // For example, 70 blocks go out as 31, 31 and 8; with none, nothing is sent.
    rtcp::ReceiverReport part{sender_ssrc_, {}, {}};
    part.reports.assign(
        rr.reports.begin() + static_cast<long>(i),
        rr.reports.begin() + static_cast<long>(std::min(i + 31, rr.reports.size())));
    write_queue_.push_back({now, {}, std::vector<rtcp::Packet>{std::move(part)}});
  }
  return {};
}

std::optional<Instant> ReceiverReportInterceptor::poll_timeout() {
  if (streams_.empty()) return std::nullopt;
  return next_;
}

SenderReportInterceptor::SenderReportInterceptor(WallClockReference reference, Duration interval)
    : reference_(reference), interval_(interval) {}

void SenderReportInterceptor::bind_local_stream(const StreamInfo& info) {
  Stream s;
  s.clock_rate = info.clock_rate;
  streams_.insert_or_assign(info.ssrc, s);
}

void SenderReportInterceptor::unbind_local_stream(const StreamInfo& info) {
  streams_.erase(info.ssrc);
}

Result<void> SenderReportInterceptor::handle_write(TaggedMessage m) {
  if (auto* p = std::get_if<rtp::Packet>(&m.message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      Stream& s = it->second;
      ++s.packets;
      s.octets += static_cast<uint32_t>(p->payload.size());
      s.last_timestamp = p->header.timestamp;
      s.last_sent = m.now;
      if (!next_) next_ = m.now + interval_;
    }
  }
  write_queue_.push_back(std::move(m));
  return {};
}

Result<void> SenderReportInterceptor::handle_timeout(Instant now) {
  if (!next_ || now < *next_) return {};
  next_ = now + interval_;
  for (const auto& [ssrc, s] : streams_) {
    if (!s.last_timestamp) continue;
    // The RTP time that corresponds to `now` on the stream's own clock.
    double elapsed = seconds(now - s.last_sent) * s.clock_rate;
    // With timestamp 90000 sent half a second ago at 90 kHz this gives 135000. The cast through
    // int64_t lets the sum wrap modulo 2^32, where converting a too large double straight to
    // uint32_t would be undefined.
    uint32_t rtp_time = *s.last_timestamp + static_cast<uint32_t>(static_cast<int64_t>(elapsed));
    rtcp::SenderReport sr{ssrc, reference_.ntp_time(now), rtp_time, s.packets, s.octets, {}, {}};
    write_queue_.push_back({now, {}, std::vector<rtcp::Packet>{std::move(sr)}});
  }
  return {};
}

std::optional<Instant> SenderReportInterceptor::poll_timeout() {
  if (streams_.empty()) return std::nullopt;
  return next_;
}

}  // namespace rtc::interceptor
