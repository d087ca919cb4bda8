/*
 * Outgoing messages enter at handle_write, which books RTP packets in the shared FeedbackStats
 * under its mutex and decides whether a retransmission may go. A packet is then stamped at once or
 * parked in pacing_ until run_pacer releases it, and poll_write hands out the result. Incoming
 * RTCP passes through handle_read unchanged, after read_rtcp has matched it against the recorded
 * sends to derive round-trip time, delivered rate and losses. A stream has to be bound first:
 * packets with an unknown SSRC are neither accounted nor stamped.
 */
#include "tq-core/media_feedback/feedback_interceptor.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "rtc/rtp/extensions.hpp"

namespace tq::core::media_feedback {

namespace {

using namespace std::chrono_literals;
using rtc::interceptor::TaggedMessage;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// RFC 3550 serial order of 16-bit sequence numbers.
bool newer(std::uint16_t a, std::uint16_t b) {
  // The subtraction wraps, so 2 is newer than 65534 (difference 4), while 65534 is not newer than
  // 2 (difference 65532).
  return a != b && static_cast<std::uint16_t>(a - b) < 0x8000;
}

// 1 to 14 are the ids a one-byte header extension can use for an element. Any other id becomes
// empty, and stamp_and_send then skips that extension.
std::optional<std::uint8_t> valid_id(std::optional<std::uint8_t> id) {
  if (id && *id >= 1 && *id <= 14) return id;
  return std::nullopt;
}

// After this wait run_pacer releases a packet even when the budget does not cover it.
constexpr Duration kMaxPacingWait = 150ms;

}  // namespace

// With the one-byte profile, no padding and a single 5-byte element, the block is 6 bytes, rounded
// up to 8, plus 4 for the extension header. A 1000-byte payload without CSRCs then counts as 12 +
// 12 + 1000 = 1024.
std::size_t accounted_size(const rtc::rtp::Packet& p) {
  std::size_t size = 12 + 4 * p.header.csrc.size() + p.payload.size();
  if (p.header.extension) {
    std::size_t block = p.header.extension_padding;
    const std::size_t per_element = p.header.extension_profile == rtc::rtp::kOneByteProfile   ? 1
                                    : p.header.extension_profile == rtc::rtp::kTwoByteProfile ? 2
                                                                                              : 0;
    for (const auto& e : p.header.extensions) block += e.payload.size() + per_element;
    size += 4 + (block + 3) / 4 * 4;
  }
  return size;
}

FeedbackInterceptor::FeedbackInterceptor(std::shared_ptr<FeedbackStats> stats, Instant created)
    : stats_(std::move(stats)), epoch_(created) {}

void FeedbackInterceptor::bind_local_stream(const rtc::interceptor::StreamInfo& info) {
  std::lock_guard lock(stats_->mutex);
  StreamEntry& e = stats_->state.streams[info.ssrc.value()];
  e.ssrc = info.ssrc.value();
  e.clock_rate = info.clock_rate;
  e.abs_send_time_id = std::nullopt;
  e.playout_delay_id = std::nullopt;
  for (const auto& ext : info.header_extensions) {
    if (ext.uri == rtc::rtp::kAbsSendTimeUri) e.abs_send_time_id = valid_id(ext.id);
    if (ext.uri == rtc::rtp::kPlayoutDelayUri) e.playout_delay_id = valid_id(ext.id);
  }
  // Binding an SSRC again starts its send history, byte total and NACK marks from nothing.
  e.reset();
}

void FeedbackInterceptor::unbind_local_stream(const rtc::interceptor::StreamInfo& info) {
  std::lock_guard lock(stats_->mutex);
  stats_->state.streams.erase(info.ssrc.value());
}

void FeedbackInterceptor::bind_remote_stream(const rtc::interceptor::StreamInfo&) {}
void FeedbackInterceptor::unbind_remote_stream(const rtc::interceptor::StreamInfo&) {}
rtc::Result<void> FeedbackInterceptor::handle_event(rtc::interceptor::Event) { return {}; }
std::optional<rtc::interceptor::Event> FeedbackInterceptor::poll_event() { return std::nullopt; }
rtc::Result<void> FeedbackInterceptor::close() { return {}; }

std::optional<TaggedMessage> FeedbackInterceptor::poll_read() {
  return rtc::interceptor::pop_front(read_out_);
}
std::optional<TaggedMessage> FeedbackInterceptor::poll_write() {
  return rtc::interceptor::pop_front(write_out_);
}

rtc::Result<void> FeedbackInterceptor::handle_write(TaggedMessage message) {
  const Instant now = message.now;
  if (auto* rtcp = std::get_if<std::vector<rtc::rtcp::Packet>>(&message.message)) {
    std::lock_guard lock(stats_->mutex);
    auto& log = stats_->state.sr_log;
    for (const auto& p : *rtcp)
      if (auto* sr = std::get_if<rtc::rtcp::SenderReport>(&p)) {
        // The middle 32 bits of the NTP time are what a receiver echoes as last_sender_report, so
        // read_rtcp can look up the send time by this key. The last 16 reports are kept.
        log.push_back({static_cast<std::uint32_t>(sr->ntp_time >> 16), now});
        if (log.size() > 16) log.pop_front();
      }
    write_out_.push_back(std::move(message));
    return {};
  }
  auto& packet = std::get<rtc::rtp::Packet>(message.message);
  const std::size_t size = accounted_size(packet);
  const std::uint16_t s = packet.header.sequence_number;
  std::optional<std::uint8_t> abs_id, playout_id;
  bool retransmission = false;
  {
    std::lock_guard lock(stats_->mutex);
    FeedbackState& st = stats_->state;
    auto it = st.streams.find(packet.header.ssrc.value());
    if (it != st.streams.end()) {
      StreamEntry& e = it->second;
      abs_id = e.abs_send_time_id;
      playout_id = e.playout_delay_id;
      // On a known stream, a number that is not newer than the last one is treated as a
      // retransmission.
      if (!e.last_seq || newer(s, *e.last_seq)) {
        // A number sent afresh can be NACKed again.
        for (std::uint16_t n = e.last_seq ? static_cast<std::uint16_t>(*e.last_seq + 1) : s;; ++n) {
          e.nack_bits.reset(n);
          // The test sits inside the loop because n may wrap: from last_seq 65534 to s 1, the
          // numbers 65535, 0 and 1 are cleared, skipped ones included.
          if (n == s) break;
        }
        e.last_seq = s;
        e.cumulative_bytes += size;
        e.push({now, e.cumulative_bytes, s});
        ++st.packets_sent;
      } else {
        retransmission = true;
        // The same packet may be repeated only after three quarters of the round trip, kept
        // between 20 ms and 1 s: an RTT of 80 ms gives 60 ms. Until an RTT is known, 100 ms
        // applies.
        const Duration spacing =
            st.rtt ? std::clamp(Duration(std::chrono::duration_cast<Duration>(*st.rtt * 3 / 4)),
                                Duration(20ms), Duration(1s))
                   : Duration(100ms);
        SentPacket* earlier = e.find(s);
        if (earlier && now - earlier->sent < spacing) {
          ++st.suppressed_retransmits;
          return {};
        }
        // A token bucket in bytes that starts full and holds a quarter second of budget, but at
        // least 24,000. A budget of 800,000 bit/s refills 100,000 bytes per second up to a
        // capacity of 25,000.
        const double refill = st.retransmit_budget_bps / 8;
        const double capacity = std::max(0.25 * refill, 24'000.0);
        if (!st.retransmit_refill_time)
          st.retransmit_tokens = capacity;
        else
          st.retransmit_tokens = std::min(
              st.retransmit_tokens + refill * std::max(secs(now - *st.retransmit_refill_time), 0.0),
              capacity);
        st.retransmit_refill_time = now;
        // A suppressed packet returns success without reaching write_out_ and takes no tokens.
        if (st.retransmit_tokens < double(size)) {
          ++st.suppressed_retransmits;
          return {};
        }
        st.retransmit_tokens -= double(size);
        // The next repeat is spaced from this send. The cumulative byte count stays as it was,
        // since repairs are not new media.
        if (earlier) earlier->sent = now;
        ++st.retransmitted_packets;
        st.retransmitted_bytes += size;
      }
    }
  }
  const double rate = double(stats_->pacing_bps.load());
  if (retransmission) {
    // Repairs go ahead of the queue, but count against the pacer's budget.
    if (rate > 0) {
      refill_pacer(now, rate);
      const double capacity = std::max(0.01 * rate, 24'000.0);
      // The budget may go negative, which makes later media wait, but the debt stops at one
      // capacity. At 4,000,000 bit/s the capacity is 40,000 bits, and a 1200-byte repair costs
      // 9600.
      pacer_budget_ = std::max(pacer_budget_ - double(size) * 8, -capacity);
    }
    stamp_and_send(std::move(message), now, abs_id, playout_id);
    return {};
  }
  if (rate > 0) {
    // The extension ids travel with the packet, so it can still be stamped if its stream is
    // unbound while it waits.
    pacing_.push_back({std::move(message), now, double(size) * 8, abs_id, playout_id});
    run_pacer(now);
  } else {
    stamp_and_send(std::move(message), now, abs_id, playout_id);
  }
  return {};
}

// The budget is in bits and holds 10 ms of the rate, but at least 24,000. The first call fills it,
// and a time earlier than the last one adds nothing.
void FeedbackInterceptor::refill_pacer(Instant now, double rate) {
  const double capacity = std::max(0.01 * rate, 24'000.0);
  if (!pacer_time_)
    pacer_budget_ = capacity;
  else
    pacer_budget_ =
        std::min(pacer_budget_ + rate * std::max(secs(now - *pacer_time_), 0.0), capacity);
  pacer_time_ = now;
}

void FeedbackInterceptor::run_pacer(Instant now) {
  const double rate = double(stats_->pacing_bps.load());
  const double capacity = std::max(0.01 * rate, 24'000.0);
  refill_pacer(now, rate);
  while (!pacing_.empty()) {
    Paced& head = pacing_.front();
    // The head leaves when the budget covers it, when it has waited 150 ms, or when pacing has
    // been switched off; in that last case the whole queue drains at once.
    if (rate > 0 && now - head.enqueued < kMaxPacingWait && pacer_budget_ < head.bits) break;
    pacer_budget_ = std::max(pacer_budget_ - head.bits, -capacity);
    // Moved out before pop_front, which destroys the element that head refers to.
    Paced item = std::move(head);
    pacing_.pop_front();
    stamp_and_send(std::move(item.message), now, item.abs_send_time_id, item.playout_delay_id);
  }
}

rtc::Result<void> FeedbackInterceptor::handle_timeout(Instant now) {
  run_pacer(now);
  return {};
}

std::optional<Instant> FeedbackInterceptor::poll_timeout() {
  if (pacing_.empty() || !pacer_time_) return std::nullopt;
  const double rate = double(stats_->pacing_bps.load());
  // With pacing switched off, a time already reached makes the driver call back at once and flush
  // the queue.
  if (rate <= 0) return *pacer_time_;
  // Time until the head's missing bits are refilled: 8000 bits short at 4,000,000 bit/s is 2 ms.
  // The floor of 0.5 ms prevents a deadline equal to the last refill, which would bring the driver
  // back without progress.
  const double wait = std::max(std::max(pacing_.front().bits - pacer_budget_, 0.0) / rate, 0.0005);
  const Instant refilled =
      *pacer_time_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait));
  return std::min(pacing_.front().enqueued + kMaxPacingWait, refilled);
}

// run_pacer passes the time of release, so the stamp shows when a packet left the pacer and not
// when it was queued.
void FeedbackInterceptor::stamp_and_send(TaggedMessage message, Instant now,
                                         std::optional<std::uint8_t> abs_id,
                                         std::optional<std::uint8_t> playout_id) {
  auto& packet = std::get<rtc::rtp::Packet>(message.message);
  if (abs_id) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count();
    // Seconds since epoch_ in 6.18 fixed point, cut to 24 bits, so the value wraps every 64 s. 1.5
    // s becomes 393,216, sent as the bytes 6, 0, 0.
    const std::uint64_t v =
        (static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)) << 18) / 1'000'000 & 0xFFFFFF;
    const std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(v >> 16),
                                            static_cast<std::uint8_t>(v >> 8),
                                            static_cast<std::uint8_t>(v)};
    (void)packet.header.set_extension(*abs_id, bytes);
  }
  if (playout_id) {
    // Minimum and maximum playout delay are both zero, asking the receiver to show frames as soon
    // as it can.
    const std::array<std::uint8_t, 3> zero{0, 0, 0};
    (void)packet.header.set_extension(*playout_id, zero);
  }
  write_out_.push_back(std::move(message));
}

rtc::Result<void> FeedbackInterceptor::handle_read(TaggedMessage message) {
  if (auto* rtcp = std::get_if<std::vector<rtc::rtcp::Packet>>(&message.message))
    read_rtcp(*rtcp, message.now);
  read_out_.push_back(std::move(message));
  return {};
}

void FeedbackInterceptor::read_rtcp(const std::vector<rtc::rtcp::Packet>& packets, Instant now) {
  bool keyframe = false;
  {
    std::lock_guard lock(stats_->mutex);
    FeedbackState& st = stats_->state;
    auto reception = [&](const rtc::rtcp::ReceptionReport& r) {
      auto it = st.streams.find(r.ssrc.value());
      if (it == st.streams.end()) return;
      StreamEntry& e = it->second;
      if (SentPacket* p = e.find(static_cast<std::uint16_t>(r.last_sequence_number))) {
        // Bytes sent up to the reported packet, less those NACKed so far, stopping at zero.
        const std::uint64_t delivered =
            p->cumulative_bytes > st.nacked_bytes ? p->cumulative_bytes - st.nacked_bytes : 0;
        while (!st.delivered_samples.empty() && now - st.delivered_samples.front().at > 3s)
          st.delivered_samples.pop_front();
        for (auto s = st.delivered_samples.rbegin(); s != st.delivered_samples.rend(); ++s) {
          // The walk runs from the newest sample back to the first one older than 900 ms, so the
          // rate spans roughly a second or more. If 125,000 more bytes were delivered over 1 s,
          // the result is 1,000,000 bit/s.
          if (now - s->at <= Duration(900ms)) continue;
          const double between = secs(now - s->at);
          if (delivered >= s->bytes && between > 0) {
            st.delivered_bps = double(delivered - s->bytes) * 8 / between;
            st.delivered_time = now;
          }
          break;
        }
        st.delivered_samples.push_back({now, delivered});
      }
      st.last_report_time = now;
      // The loss fraction is in 256ths, so 64 means 25 percent. Jitter is in clock ticks: 450 at
      // 90 kHz is 5 ms.
      st.fraction_lost_percent = float(r.fraction_lost) * 100.0f / 256.0f;
      st.jitter_ms = e.clock_rate == 0 ? 0.0f : float(double(r.jitter) * 1000.0 / e.clock_rate);
      // Zero means the receiver has not yet had a sender report to refer to.
      if (r.last_sender_report != 0) {
        for (auto s = st.sr_log.rbegin(); s != st.sr_log.rend(); ++s) {
          if (s->key != r.last_sender_report) continue;
          const Duration since = now - s->sent;
          // The receiver's holding time comes in units of 1/65536 s. If the report went out 540 ms
          // ago and delay is 32,768 (500 ms), the RTT is 40 ms; a holding time longer than the
          // elapsed time gives zero.
          const auto dlsr = std::chrono::duration_cast<Duration>(
              std::chrono::duration<double>(double(r.delay) / 65536.0));
          st.rtt = since > dlsr ? since - dlsr : Duration::zero();
          ++st.rtt_samples;
          break;
        }
      }
    };
    for (const auto& packet : packets) {
      std::visit(
          [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, rtc::rtcp::PictureLossIndication> ||
                          std::is_same_v<T, rtc::rtcp::FullIntraRequest>) {
              ++st.keyframe_requests;
              keyframe = true;
            } else if constexpr (std::is_same_v<T, rtc::rtcp::TransportLayerNack>) {
              auto it = st.streams.find(p.media_ssrc.value());
              if (it == st.streams.end() || !it->second.last_seq) return;
              StreamEntry& e = it->second;
              for (const auto& pair : p.nacks)
                for (std::uint16_t n : pair.packet_list()) {
                  // Skips numbers not sent yet and those already marked, so repeated NACKs for one
                  // loss count once.
                  if (newer(n, *e.last_seq) || e.nack_bits.test(n)) continue;
                  e.nack_bits.set(n);
                  ++st.nacked_packets;
                  const SentPacket* cur = e.find(n);
                  const SentPacket* prev = e.find(static_cast<std::uint16_t>(n - 1));
                  // A packet's size is the difference between its running total and its
                  // predecessor's. If either has left the history, the packet is still counted but
                  // its bytes are not.
                  if (cur && prev && cur->cumulative_bytes >= prev->cumulative_bytes)
                    st.nacked_bytes += cur->cumulative_bytes - prev->cumulative_bytes;
                }
            } else if constexpr (std::is_same_v<T, rtc::rtcp::ReceiverEstimatedMaximumBitrate>) {
              // An estimate without an SSRC list is accepted; otherwise it must name at least one
              // bound stream.
              bool ours = p.ssrcs.empty();
              for (auto ssrc : p.ssrcs)
                if (!ours && st.streams.count(ssrc.value())) ours = true;
              if (ours) {
                st.remb_bps = p.bitrate;
                st.remb_time = now;
                ++st.remb_count;
              }
            } else if constexpr (std::is_same_v<T, rtc::rtcp::SenderReport> ||
                                 std::is_same_v<T, rtc::rtcp::ReceiverReport>) {
              for (const auto& r : p.reports) reception(r);
            }
          },
          packet);
    }
  }
  // Notified after the mutex is released, and once however many requests the batch held.
  if (keyframe) stats_->keyframe_notify.notify();
}

}  // namespace tq::core::media_feedback
