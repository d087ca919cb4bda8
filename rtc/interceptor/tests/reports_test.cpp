/*
 * Drives the two report interceptors with hand-made packets and a manual clock, so the figures in
 * the RTCP reports can be worked out beforehand. Each test binds a stream, feeds it packets,
 * drains what is passed on, then calls handle_timeout at the time poll_timeout gave and takes the
 * report from poll_write.
 */
#include "rtc/interceptor/reports.hpp"

#include <gtest/gtest.h>

namespace rtc::interceptor {
namespace {

using namespace std::chrono_literals;

StreamInfo stream(uint32_t ssrc) {
  StreamInfo s;
  s.ssrc = rtp::Ssrc(ssrc);
  s.clock_rate = 90000;
  return s;
}

rtp::Packet packet(uint32_t ssrc, uint16_t seq, uint32_t ts, size_t payload = 100) {
  rtp::Packet p;
  p.header.ssrc = rtp::Ssrc(ssrc);
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.payload.assign(payload, 0);
  return p;
}

// Returned by value because callers pass a temporary straight from poll_write; std::get throws if
// the packet is of another type.
template <class T>
T only(const TaggedMessage& m) {
  const auto& list = std::get<std::vector<rtcp::Packet>>(m.message);
  EXPECT_EQ(list.size(), 1u);
  return std::get<T>(list[0]);
}

TEST(ReceiverReport, CountsLossJitterAndTheLastSenderReport) {
  ReceiverReportInterceptor rr(1s);
  rr.bind_remote_stream(stream(0x42));
  Instant t{};
  // 100 numbers across the wrap, every tenth lost, paced exactly on the media clock.
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 5) continue;
    // i = 50 gives 65536, which wraps to 0, and i = 99 ends at 49.
    auto seq = static_cast<uint16_t>(65486 + i);
    ASSERT_TRUE(
        rr.handle_read({t + i * 10ms, {}, packet(0x42, seq, static_cast<uint32_t>(900 * i))}));
  }
  uint64_t sr_ntp = 0xAAAABBBBCCCCDDDDull;
  ASSERT_TRUE(rr.handle_read(
      {t + 500ms,
       {},
       std::vector<rtcp::Packet>{rtcp::SenderReport{rtp::Ssrc(0x42), sr_ntp, 0, 0, 0, {}, {}}}}));
  while (rr.poll_read()) {
  }
  EXPECT_EQ(rr.poll_timeout(), t + 1s);
  ASSERT_TRUE(rr.handle_timeout(t + 1s));
  auto m = rr.poll_write();
  ASSERT_TRUE(m);
  auto report = only<rtcp::ReceiverReport>(*m);
  ASSERT_EQ(report.reports.size(), 1u);
  const auto& b = report.reports[0];
  EXPECT_EQ(b.ssrc, rtp::Ssrc(0x42));
  EXPECT_EQ(b.total_lost, 10);
  // 10 * 256 / 100 = 25.6, cut down to 25.
  EXPECT_EQ(b.fraction_lost, 25);                       // 10/100 in 1/256
  EXPECT_EQ(b.last_sequence_number, (1u << 16) + 49u);  // one cycle, highest 49
  // 900 ticks per 10 ms is exactly 90 kHz, so arrival spacing matches the timestamps.
  EXPECT_EQ(b.jitter, 0u);
  // The middle 32 bits of sr_ntp.
  EXPECT_EQ(b.last_sender_report, 0xBBBBCCCCu);
  // Counted in 1/65536 s, from the sender report's arrival at 500 ms to this report at 1 s.
  EXPECT_EQ(b.delay, 32768u);  // 0.5 s
  // The next interval had no loss.
  ASSERT_TRUE(rr.handle_read({t + 1100ms, {}, packet(0x42, 50, 9000)}));
  ASSERT_TRUE(rr.handle_timeout(t + 2s));
  auto next = only<rtcp::ReceiverReport>(*rr.poll_write());
  EXPECT_EQ(next.reports[0].fraction_lost, 0);
}

TEST(SenderReport, ExtrapolatesRtpTimeAndCarriesCounts) {
  auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  Instant t0 = Instant{} + 100s;
  SenderReportInterceptor sr({t0, wall}, 1s);
  sr.bind_local_stream(stream(7));
  ASSERT_TRUE(sr.handle_write({t0, {}, packet(7, 1, 1000, 50)}));
  ASSERT_TRUE(sr.handle_write({t0 + 100ms, {}, packet(7, 2, 10000, 70)}));
  // Empties the queue of the two media packets, so that the next poll_write yields the report.
  while (sr.poll_write()) {
  }
  EXPECT_EQ(sr.poll_timeout(), t0 + 1s);
  ASSERT_TRUE(sr.handle_timeout(t0 + 1s));
  auto report = only<rtcp::SenderReport>(*sr.poll_write());
  EXPECT_EQ(report.ssrc, rtp::Ssrc(7));
  EXPECT_EQ(report.packet_count, 2u);
  EXPECT_EQ(report.octet_count, 120u);
  EXPECT_EQ(report.rtp_time, 10000u + 81000u);  // 0.9 s later at 90 kHz
  // Seconds since 1900 in the upper half; a whole second leaves the lower half 0, and half a
  // second gives 0x80000000.
  EXPECT_EQ(report.ntp_time >> 32, 1'700'000'001ull + 2'208'988'800ull);
  EXPECT_EQ(report.ntp_time & 0xFFFFFFFF, 0u);
  EXPECT_EQ(WallClockReference({t0, wall}).ntp_time(t0 + 500ms) & 0xFFFFFFFF, 0x80000000u);
}

}  // namespace
}  // namespace rtc::interceptor
