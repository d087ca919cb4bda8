// The feedback interceptor on a bound stream that has sent a few hundred packets, fed RTCP
// made from the input: the first byte picks a spacing in milliseconds, the rest is a compound
// packet. Whatever arrives, the counters only grow, every message passes through, and the
// report can be built.
#include "tq-core/media_feedback/feedback_interceptor.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "rtc/rtcp/rtcp_packet.hpp"
#include "rtc/rtp/extensions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::core::media_feedback;
  if (size < 1) return 0;
  const rtc::Instant t0 = rtc::Instant{} + std::chrono::hours(1);
  auto stats = std::make_shared<FeedbackStats>();
  FeedbackInterceptor fi(stats, t0);
  rtc::interceptor::StreamInfo info;
  info.ssrc = rtc::rtp::Ssrc(1234);
  info.clock_rate = 90000;
  info.header_extensions = {{std::string(rtc::rtp::kAbsSendTimeUri), 3}};
  fi.bind_local_stream(info);
  rtc::Instant now = t0;
  for (uint16_t seq = 65400; seq != 200; ++seq) {
    rtc::rtp::Packet p;
    p.header.ssrc = info.ssrc;
    p.header.sequence_number = seq;
    p.payload.assign(100 + seq % 50, 0);
    (void)fi.handle_write({now, {}, std::move(p)});
    while (fi.poll_write()) {
    }
    now += std::chrono::microseconds(300);
  }
  auto parsed = rtc::rtcp::parse(std::span<const uint8_t>(data + 1, size - 1));
  if (!parsed) return 0;
  const auto before = build_feedback_report(*stats, now);
  now += std::chrono::milliseconds(data[0]);
  (void)fi.handle_read({now, {}, *parsed});
  if (!fi.poll_read() || fi.poll_read()) std::abort();
  const auto after = build_feedback_report(*stats, now);
  if (after.nacked_packets < before.nacked_packets || after.rtt_samples < before.rtt_samples ||
      after.keyframe_requests < before.keyframe_requests)
    std::abort();
  return 0;
}
