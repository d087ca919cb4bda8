#pragma once
// RTCP reports (RFC 3550 6.4): receiver reports about the remote streams and sender reports
// about the local ones, each sent once per interval.

#include <chrono>
#include <unordered_map>

#include "rtc/interceptor/interceptor.hpp"
#include "rtc/rtp/unwrap.hpp"

namespace rtc::interceptor {

// Pairs the steady time the stack runs on with the wall clock, for NTP timestamps.
struct WallClockReference {
  Instant instant{};
  std::chrono::system_clock::time_point wall{};
  // 64-bit NTP time (RFC 5905: seconds since 1900 and a 32-bit fraction) at `now`.
  uint64_t ntp_time(Instant now) const;
};

// Middle 32 bits of an NTP time, as the last-SR field of a reception report carries it.
inline uint32_t ntp_middle(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

class ReceiverReportInterceptor final : public PassThrough {
 public:
  static constexpr Duration kDefaultInterval = std::chrono::seconds(1);
  explicit ReceiverReportInterceptor(Duration interval = kDefaultInterval);

  Result<void> handle_read(TaggedMessage message) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

 private:
  struct Stream {
    uint32_t clock_rate = 0;
    rtp::SequenceUnwrapper seq;
    std::optional<int64_t> base_seq;
    int64_t max_seq = 0;
    uint64_t received = 0;
    int64_t expected_prior = 0;
    uint64_t received_prior = 0;
    double jitter = 0;  // RTP units
    std::optional<int64_t> last_transit;
    rtp::TimestampUnwrapper ts;
    uint32_t last_sr = 0;
    std::optional<Instant> last_sr_at;
  };
  rtcp::ReceptionReport report(Stream& s, Instant now) const;

  Duration interval_;
  rtp::Ssrc sender_ssrc_;
  std::optional<Instant> epoch_;
  std::optional<Instant> next_;
  std::unordered_map<rtp::Ssrc, Stream> streams_;
};

class SenderReportInterceptor final : public PassThrough {
 public:
  static constexpr Duration kDefaultInterval = std::chrono::seconds(1);
  explicit SenderReportInterceptor(WallClockReference reference,
                                   Duration interval = kDefaultInterval);

  Result<void> handle_write(TaggedMessage message) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;

 private:
  struct Stream {
    uint32_t clock_rate = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
    std::optional<uint32_t> last_timestamp;
    Instant last_sent{};
  };

  WallClockReference reference_;
  Duration interval_;
  std::optional<Instant> next_;
  std::unordered_map<rtp::Ssrc, Stream> streams_;
};

}  // namespace rtc::interceptor
