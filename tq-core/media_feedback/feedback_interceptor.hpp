#pragma once
// The last interceptor of the host connection in the write direction, so that it sees every
// outgoing RTP packet (retransmissions included), every sender report and every incoming
// RTCP packet. It accounts what is sent per stream, drops retransmissions that repeat a packet
// too soon or exceed their byte budget, paces new media at the rate the session sets, stamps
// abs-send-time and playout-delay, and turns the viewer's RTCP into FeedbackStats. Sans-IO:
// it runs on the connection's driver task and reads no clock.

#include <deque>
#include <memory>
#include <optional>

#include "rtc/interceptor/interceptor.hpp"
#include "tq-core/media_feedback/feedback_stats.hpp"

namespace tq::core::media_feedback {

class FeedbackInterceptor final : public rtc::interceptor::Interceptor {
 public:
  // `created`: the origin of the abs-send-time stamps.
  FeedbackInterceptor(std::shared_ptr<FeedbackStats> stats, Instant created);

  rtc::Result<void> handle_read(rtc::interceptor::TaggedMessage message) override;
  std::optional<rtc::interceptor::TaggedMessage> poll_read() override;
  rtc::Result<void> handle_write(rtc::interceptor::TaggedMessage message) override;
  std::optional<rtc::interceptor::TaggedMessage> poll_write() override;
  rtc::Result<void> handle_event(rtc::interceptor::Event event) override;
  std::optional<rtc::interceptor::Event> poll_event() override;
  rtc::Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override;
  rtc::Result<void> close() override;
  void bind_local_stream(const rtc::interceptor::StreamInfo& info) override;
  void unbind_local_stream(const rtc::interceptor::StreamInfo& info) override;
  void bind_remote_stream(const rtc::interceptor::StreamInfo& info) override;
  void unbind_remote_stream(const rtc::interceptor::StreamInfo& info) override;

  // For tests and statistics: messages waiting in the pacing queue.
  std::size_t paced() const { return pacing_.size(); }

 private:
  struct Paced {
    rtc::interceptor::TaggedMessage message;
    Instant enqueued{};
    double bits = 0;
    std::optional<std::uint8_t> abs_send_time_id, playout_delay_id;
  };

  void refill_pacer(Instant now, double rate);
  void run_pacer(Instant now);
  void stamp_and_send(rtc::interceptor::TaggedMessage message, Instant now,
                      std::optional<std::uint8_t> abs_id, std::optional<std::uint8_t> playout_id);
  void read_rtcp(const std::vector<rtc::rtcp::Packet>& packets, Instant now);

  std::shared_ptr<FeedbackStats> stats_;
  Instant epoch_;
  std::deque<rtc::interceptor::TaggedMessage> read_out_, write_out_;
  std::deque<Paced> pacing_;
  double pacer_budget_ = 0;  // bits
  std::optional<Instant> pacer_time_;
};

// The RTP size the accounting counts: header, CSRCs, the extension block rounded up to 4 bytes,
// and the payload.
std::size_t accounted_size(const rtc::rtp::Packet& packet);

}  // namespace tq::core::media_feedback
