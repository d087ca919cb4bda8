#include "tq-core/media_feedback/feedback_interceptor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "rtc/rtcp/rtcp_packet.hpp"
#include "rtc/rtp/extensions.hpp"
#include "tests/support/subprocess.hpp"

namespace tq::core::media_feedback {
namespace {

using namespace std::chrono_literals;
using rtc::interceptor::TaggedMessage;
namespace rtcp = rtc::rtcp;

constexpr std::uint32_t kSsrc = 0x1234;
const Instant t0 = Instant{} + 1h;

// A bound stream with abs-send-time (id 3) and playout-delay (id 5); RTCP goes in as bytes
// through the stack's parser, as it arrives from the network.
struct Harness {
  std::shared_ptr<FeedbackStats> stats = std::make_shared<FeedbackStats>();
  FeedbackInterceptor fi{stats, t0};
  std::vector<rtc::rtp::Packet> out;

  Harness() {
    rtc::interceptor::StreamInfo info;
    info.ssrc = rtc::rtp::Ssrc(kSsrc);
    info.clock_rate = 90000;
    info.header_extensions = {{std::string(rtc::rtp::kAbsSendTimeUri), 3},
                              {std::string(rtc::rtp::kPlayoutDelayUri), 5}};
    fi.bind_local_stream(info);
  }
  void drain() {
    while (auto m = fi.poll_write())
      if (auto* p = std::get_if<rtc::rtp::Packet>(&m->message)) out.push_back(*p);
  }
  // Sends (or resends) one packet of 1,000 bytes on the wire (12 + 988 payload) at `at`.
  void send(std::uint16_t seq, Instant at, std::size_t payload = 988) {
    rtc::rtp::Packet p;
    p.header.ssrc = rtc::rtp::Ssrc(kSsrc);
    p.header.sequence_number = seq;
    p.payload.assign(payload, 0xAB);
    ASSERT_TRUE(fi.handle_write({at, {}, std::move(p)}));
    drain();
  }
  void receive(const std::vector<rtcp::Packet>& packets, Instant at) {
    auto parsed = rtcp::parse(rtcp::marshal(packets));
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(fi.handle_read({at, {}, *parsed}));
    ASSERT_TRUE(fi.poll_read());  // passed on unchanged
  }
  void nack(std::uint16_t id, std::uint16_t mask, Instant at) {
    receive({rtcp::TransportLayerNack{rtc::rtp::Ssrc(1), rtc::rtp::Ssrc(kSsrc), {{id, mask}}}}, at);
  }
  FeedbackReport report(Instant at) { return build_feedback_report(*stats, at); }
};

TEST(FeedbackInterceptor, StampsEveryPacketAsItLeaves) {
  Harness h;
  h.send(10, t0 + 1500ms);
  ASSERT_EQ(h.out.size(), 1u);
  auto abs = h.out[0].header.get_extension(3);
  ASSERT_TRUE(abs);
  // 1.5 s in 6.18 fixed point.
  EXPECT_EQ(std::vector<std::uint8_t>(abs->begin(), abs->end()),
            (std::vector<std::uint8_t>{0x06, 0x00, 0x00}));
  auto playout = h.out[0].header.get_extension(5);
  ASSERT_TRUE(playout);
  EXPECT_EQ(std::vector<std::uint8_t>(playout->begin(), playout->end()),
            (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(h.report(t0).packets_sent, 1u);
  // An unknown stream passes unstamped and uncounted.
  rtc::rtp::Packet other;
  other.header.ssrc = rtc::rtp::Ssrc(99);
  ASSERT_TRUE(h.fi.handle_write({t0, {}, other}));
  h.drain();
  EXPECT_FALSE(h.out.back().header.extension);
  EXPECT_EQ(h.report(t0).packets_sent, 1u);
}

TEST(FeedbackInterceptor, AccountedSizeRoundsTheExtensionBlock) {
  rtc::rtp::Packet p;
  p.payload.assign(100, 0);
  p.header.csrc = {1, 2};
  EXPECT_EQ(accounted_size(p), 12u + 8 + 100);
  const std::array<std::uint8_t, 3> three{1, 2, 3};
  ASSERT_TRUE(p.header.set_extension(3, three));  // one-byte form: 1 + 3 bytes, one word
  EXPECT_EQ(accounted_size(p), 12u + 8 + 4 + 4 + 100);
  ASSERT_TRUE(p.header.set_extension(4, std::array<std::uint8_t, 1>{9}));  // 6 bytes: two words
  EXPECT_EQ(accounted_size(p), 12u + 8 + 4 + 8 + 100);
}

TEST(FeedbackInterceptor, NacksAreCountedOncePerSending) {
  Harness h;
  for (std::uint16_t s = 65530; s != 10; ++s) h.send(s, t0, s == 65535 ? 488 : 988);
  // 65534 plus bits 0 and 2: 65535 (500 bytes) and 1 (1,000 bytes); 11 is not sent yet.
  h.nack(65534, 0b101, t0 + 10ms);
  h.nack(11, 0, t0 + 10ms);
  auto r = h.report(t0 + 10ms);
  EXPECT_EQ(r.nacked_packets, 3u);
  EXPECT_EQ(h.stats->state.nacked_bytes, 1000u + 500 + 1000);
  h.nack(65535, 0, t0 + 20ms);  // repeated: counted already
  EXPECT_EQ(h.report(t0).nacked_packets, 3u);
  // Once the number is sent afresh (after the 16-bit wrap) it can be counted again.
  for (int s : {20000, 40000, 60000, 65535}) h.send(static_cast<std::uint16_t>(s), t0 + 1s);
  h.nack(65535, 0, t0 + 2s);
  EXPECT_EQ(h.report(t0).nacked_packets, 4u);
}

TEST(FeedbackInterceptor, RetransmissionsAreSpacedAndBudgeted) {
  Harness h;
  for (std::uint16_t s = 0; s < 100; ++s) h.send(s, t0);
  const std::size_t sent = h.out.size();
  h.send(5, t0 + 99ms);  // within 100 ms without a round trip
  EXPECT_EQ(h.out.size(), sent);
  h.send(5, t0 + 100ms);
  EXPECT_EQ(h.out.size(), sent + 1);
  h.send(5, t0 + 150ms);  // its send time moved with the retransmission
  EXPECT_EQ(h.out.size(), sent + 1);
  auto r = h.report(t0);
  EXPECT_EQ(r.suppressed_retransmits, 2u);
  EXPECT_EQ(r.retransmitted_packets, 1u);
  EXPECT_EQ(r.retransmitted_bytes, 1000u);

  // The default 1,000,000 bit/s budget holds 31,250 bytes: 31 repairs of 1,000 bytes, then
  // none until it refills at 125,000 bytes per second.
  Harness b;
  for (std::uint16_t s = 0; s < 100; ++s) b.send(s, t0);
  const Instant at = t0 + 1s;
  for (std::uint16_t s = 0; s < 40; ++s) b.send(s, at);
  EXPECT_EQ(b.report(at).retransmitted_packets, 31u);
  EXPECT_EQ(b.report(at).suppressed_retransmits, 9u);
  b.send(60, at + 5ms);  // 625 bytes more: not yet
  EXPECT_EQ(b.report(at).retransmitted_packets, 31u);
  b.send(61, at + 6ms);  // 125 more: one repair
  EXPECT_EQ(b.report(at).retransmitted_packets, 32u);
}

TEST(FeedbackInterceptor, ReceiverReportsGiveRoundTripLossJitterAndDeliveredRate) {
  Harness h;
  for (std::uint16_t s = 0; s < 100; ++s) h.send(s, t0 + s * 10ms);
  // A sender report goes out at t0 + 1 s; its NTP middle bits are the key.
  rtcp::SenderReport sr;
  sr.ssrc = rtc::rtp::Ssrc(kSsrc);
  sr.ntp_time = 0x1122334455667788ull;
  ASSERT_TRUE(h.fi.handle_write({t0 + 1s, {}, std::vector<rtcp::Packet>{sr}}));
  ASSERT_TRUE(h.fi.poll_write());
  auto rr = [](std::uint32_t highest, std::uint32_t lsr, std::uint32_t dlsr) {
    rtcp::ReceiverReport r;
    r.ssrc = rtc::rtp::Ssrc(1);
    r.reports = {{rtc::rtp::Ssrc(kSsrc), 64, 0, highest, 9000, lsr, dlsr}};
    return r;
  };
  h.receive({rr(49, 0, 0)}, t0 + 1s);
  // 2.5 s after the report, 0.5 s of them held at the viewer.
  h.receive({rr(99, 0x33445566, 32768)}, t0 + 3500ms);
  auto r = h.report(t0 + 3500ms);
  ASSERT_TRUE(r.rtt_ms);
  EXPECT_EQ(*r.rtt_ms, 2000u);
  EXPECT_EQ(r.rtt_samples, 1u);
  EXPECT_FLOAT_EQ(*r.fraction_lost_percent, 25.0f);
  EXPECT_FLOAT_EQ(*r.jitter_ms, 100.0f);
  // 50 packets of 1,000 bytes acknowledged over 2.5 s.
  ASSERT_TRUE(r.delivered_kbps);
  EXPECT_EQ(*r.delivered_kbps, 160u);

  // Freshness: the round trip for 5 s after the last report, the delivered rate for 3 s.
  const Instant last = t0 + 3500ms;
  EXPECT_TRUE(h.report(last + 5s).rtt_ms);
  EXPECT_FALSE(h.report(last + 5s + 1ns).rtt_ms);
  EXPECT_FALSE(h.report(last + 5s + 1ns).fraction_lost_percent);
  EXPECT_TRUE(h.report(last + 3s).delivered_kbps);
  EXPECT_FALSE(h.report(last + 3s + 1ns).delivered_kbps);
}

TEST(FeedbackInterceptor, RoundTripIsRoundedToMilliseconds) {
  Harness h;
  h.send(1, t0);
  rtcp::SenderReport sr;
  sr.ssrc = rtc::rtp::Ssrc(kSsrc);
  sr.ntp_time = std::uint64_t{0xABCD} << 16;
  ASSERT_TRUE(h.fi.handle_write({t0, {}, std::vector<rtcp::Packet>{sr}}));
  rtcp::ReceiverReport rr;
  rr.reports = {{rtc::rtp::Ssrc(kSsrc), 0, 0, 1, 0, 0xABCD, 0}};
  h.receive({rr}, t0 + 1499600us);
  EXPECT_EQ(h.report(t0 + 1499600us).rtt_ms, 1500u);
}

TEST(FeedbackInterceptor, RembCountsOnlyForOurStreams) {
  Harness h;
  h.receive({rtcp::ReceiverEstimatedMaximumBitrate{rtc::rtp::Ssrc(1), 2.5e6f, {rtc::rtp::Ssrc(7)}}},
            t0);
  EXPECT_EQ(h.report(t0).remb_count, 0u);
  h.receive({rtcp::ReceiverEstimatedMaximumBitrate{rtc::rtp::Ssrc(1), 2.5e6f, {}}}, t0);
  h.receive({rtcp::ReceiverEstimatedMaximumBitrate{
                rtc::rtp::Ssrc(1), 3e6f, {rtc::rtp::Ssrc(7), rtc::rtp::Ssrc(kSsrc)}}},
            t0 + 1s);
  auto r = h.report(t0 + 4s);
  EXPECT_EQ(r.remb_count, 2u);
  EXPECT_EQ(r.remb_kbps, 3000u);  // exactly 3 s old: still fresh
  EXPECT_FALSE(h.report(t0 + 4s + 1ms).remb_kbps);
}

TEST(FeedbackInterceptor, KeyframeRequestsWakeTheSessionOncePerMessage) {
  Harness h;
  h.receive({rtcp::PictureLossIndication{rtc::rtp::Ssrc(1), rtc::rtp::Ssrc(kSsrc)},
             rtcp::FullIntraRequest{rtc::rtp::Ssrc(1), rtc::rtp::Ssrc(kSsrc), {}}},
            t0);
  EXPECT_EQ(h.report(t0).keyframe_requests, 2u);
  EXPECT_TRUE(h.stats->keyframe_notify.pending());
}

TEST(FeedbackInterceptor, PacerHoldsNewMediaToItsRate) {
  Harness h;
  h.stats->pacing_bps = 800'000;  // 100 bytes per ms; the bucket holds 24,000 bits (3 packets)
  for (std::uint16_t s = 0; s < 5; ++s) h.send(s, t0);
  EXPECT_EQ(h.out.size(), 3u);
  EXPECT_EQ(h.fi.paced(), 2u);
  // The head needs 8,000 bits and the budget is 0: 10 ms.
  EXPECT_EQ(h.fi.poll_timeout(), t0 + 10ms);
  ASSERT_TRUE(h.fi.handle_timeout(t0 + 10ms));
  h.drain();
  EXPECT_EQ(h.out.size(), 4u);
  // A repair goes ahead of the queue and takes from the budget.
  h.send(1, t0 + 120ms);
  EXPECT_EQ(h.out.size(), 5u);
  EXPECT_EQ(h.out.back().header.sequence_number, 1u);

  // Nothing waits longer than 150 ms, whatever the budget.
  Harness slow;
  slow.stats->pacing_bps = 1;
  for (std::uint16_t s = 0; s < 4; ++s) slow.send(s, t0);
  ASSERT_TRUE(slow.fi.handle_timeout(t0 + 149ms));
  slow.drain();
  EXPECT_EQ(slow.fi.paced(), 1u);
  EXPECT_EQ(slow.fi.poll_timeout(), t0 + 150ms);
  ASSERT_TRUE(slow.fi.handle_timeout(t0 + 150ms));
  slow.drain();
  EXPECT_EQ(slow.out.size(), 4u);
  EXPECT_FALSE(slow.fi.poll_timeout());

  Harness off;  // pacing_bps 0: every packet at once
  for (std::uint16_t s = 0; s < 50; ++s) off.send(s, t0);
  EXPECT_EQ(off.out.size(), 50u);
  EXPECT_EQ(off.fi.paced(), 0u);
}

TEST(MediaBudgets, FollowTheBitrateAndTheLossShare) {
  rate_control::RateStatus lossy;
  lossy.loss_share_percent = 20;  // 1.5 x 0.2 / 0.8 = 0.375 of the bitrate
  lossy.constrained = true;
  struct Case {
    std::uint32_t b;
    std::optional<rate_control::RateStatus> status;
    std::uint32_t budget;
    std::uint64_t pacing;
  } cases[] = {
      {4'000'000, std::nullopt, 600'000, 16'000'000},
      {50'000, std::nullopt, 16'000, 200'000},
      {4'000'000, lossy, 1'500'000, 8'000'000},
  };
  for (const auto& c : cases) {
    auto m = media_budgets(c.b, c.status);
    EXPECT_EQ(m.retransmit_budget_bps, c.budget) << c.b;
    EXPECT_EQ(m.pacing_bps, c.pacing) << c.b;
  }
}

TEST(RateInputBuilder, TakesNewSamplesAndCounterGrowth) {
  RateInputBuilder b;
  FeedbackReport r;
  r.rtt_ms = 40;
  r.rtt_samples = 1;
  r.remb_kbps = 3000;
  r.remb_count = 1;
  r.packets_sent = 100;
  r.nacked_packets = 2;
  auto first = b.next(r, 125'000, t0);
  EXPECT_EQ(first.rtt_ms, 40u);
  EXPECT_EQ(first.remb_kbps, 3000u);
  EXPECT_EQ(first.packets, 100u);
  EXPECT_EQ(first.lost, 2u);
  EXPECT_EQ(first.send_kbps, 1000u);
  r.packets_sent = 150;
  auto second = b.next(r, 250'000, t0 + 100ms);  // at least 0.2 s counts
  EXPECT_FALSE(second.rtt_ms);                   // the same sample
  EXPECT_FALSE(second.remb_kbps);
  EXPECT_EQ(second.packets, 50u);
  EXPECT_EQ(second.lost, 0u);
  EXPECT_EQ(second.send_kbps, 5000u);
}

}  // namespace
}  // namespace tq::core::media_feedback

namespace tq::core::media_feedback {
namespace {

// RTCP that Chromium sent to our video sender (tests/e2e/peer/video_test.cpp), kept as it was
// parsed there: a NACK, a receiver report answering a sender report of ours, a PLI, and a
// receiver report with REMB.
std::vector<rtcp::Packet> chromium(const std::string& name) {
  const std::string path =
      tq::test::source_dir() + "/tq-core/media_feedback/tests/chromium_rtcp/" + name;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto parsed = rtcp::parse(bytes);
  EXPECT_TRUE(parsed) << path;
  return parsed ? *parsed : std::vector<rtcp::Packet>{};
}

TEST(FeedbackInterceptorWithChromium, ReadsItsNacksReportsPliAndRemb) {
  constexpr std::uint32_t kChromiumSsrc = 0x6e6c45cc;  // our stream as that session had it
  auto stats = std::make_shared<FeedbackStats>();
  FeedbackInterceptor fi(stats, t0);
  rtc::interceptor::StreamInfo info;
  info.ssrc = rtc::rtp::Ssrc(kChromiumSsrc);
  info.clock_rate = 90000;
  fi.bind_local_stream(info);
  for (std::uint16_t s = 0xcef0; s <= 0xcf49; ++s) {
    rtc::rtp::Packet p;
    p.header.ssrc = info.ssrc;
    p.header.sequence_number = s;
    p.payload.assign(988, 0);
    ASSERT_TRUE(fi.handle_write({t0, {}, std::move(p)}));
  }
  rtcp::SenderReport sr;
  sr.ssrc = info.ssrc;
  sr.ntp_time = std::uint64_t{0xb6dd9290} << 16;  // the key Chromium's report answers
  ASSERT_TRUE(fi.handle_write({t0, {}, std::vector<rtcp::Packet>{sr}}));

  auto feed = [&](const std::string& name, Instant at) {
    ASSERT_TRUE(fi.handle_read({at, {}, chromium(name)}));
    ASSERT_TRUE(fi.poll_read());
  };
  feed("nack.bin", t0 + 100ms);
  feed("nack.bin", t0 + 150ms);  // repeated: counted once
  feed("receiver_report.bin", t0 + 600ms);
  feed("pli.bin", t0 + 700ms);
  feed("receiver_report_remb.bin", t0 + 800ms);  // its report answers an SR we never sent

  const auto r = build_feedback_report(*stats, t0 + 800ms);
  EXPECT_EQ(r.nacked_packets, 1u);
  EXPECT_EQ(stats->state.nacked_bytes, 1000u);
  EXPECT_EQ(r.rtt_samples, 1u);
  EXPECT_EQ(r.rtt_ms, 80u);  // 600 ms less the 34,106 / 65,536 s Chromium held the report
  EXPECT_NEAR(*r.jitter_ms, 2072.0 / 90, 0.01);  // from the latest report
  EXPECT_EQ(r.keyframe_requests, 1u);
  EXPECT_TRUE(stats->keyframe_notify.pending());
  EXPECT_EQ(r.remb_count, 1u);
  ASSERT_TRUE(r.remb_kbps);
  EXPECT_GT(*r.remb_kbps, 0u);
}

}  // namespace
}  // namespace tq::core::media_feedback
