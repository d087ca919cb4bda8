// Two peers with the host's interceptor order, over SRTP and a seeded lossy link with delay,
// on a manual clock: losses are repaired, and the sender reports that leave past the last
// interceptor come back in receiver reports that give the link's round trip.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include "rtc/interceptor/chain.hpp"
#include "rtc/interceptor/nack.hpp"
#include "rtc/interceptor/reports.hpp"
#include "rtc/media/media_engine.hpp"
#include "rtc/rtp/extensions.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace rtc::interceptor {
namespace {

using namespace std::chrono_literals;

// Last in the chain: sees every sender report sent and every receiver report received, and
// works out the round trip the way an application interceptor in that place would.
class RoundTripProbe final : public PassThrough {
 public:
  // Remembers when each sender report left, under the 32 bits that the peer's block will echo.
  Result<void> handle_write(TaggedMessage m) override {
    if (auto* list = std::get_if<std::vector<rtcp::Packet>>(&m.message))
      for (const auto& p : *list)
        if (auto* sr = std::get_if<rtcp::SenderReport>(&p)) sent_[ntp_middle(sr->ntp_time)] = m.now;
    return PassThrough::handle_write(std::move(m));
  }
  Result<void> handle_read(TaggedMessage m) override {
    if (auto* list = std::get_if<std::vector<rtcp::Packet>>(&m.message))
      for (const auto& p : *list)
        if (auto* rr = std::get_if<rtcp::ReceiverReport>(&p))
          for (const auto& block : rr->reports) {
            auto it = sent_.find(block.last_sender_report);
            if (block.last_sender_report == 0 || it == sent_.end()) continue;
            rtts.push_back(m.now - it->second - block.delay * 1s / 65536);
            fractions.push_back(block.fraction_lost);
          }
    return PassThrough::handle_read(std::move(m));
  }
  std::vector<Duration> rtts;
  std::vector<uint8_t> fractions;

 private:
  std::map<uint32_t, Instant> sent_;
};

// The responder comes first, next to the application, so its resent packets pass the sender-report
// stage and are counted there; the probe comes last, so the reports those stages make pass it. The
// chain owns the probe, and the pointer handed out dies with the chain.
std::unique_ptr<Chain> host_chain(WallClockReference ref, RoundTripProbe** probe) {
  Registry reg;
  reg.add(std::make_unique<NackResponder>(1024));
  reg.add(std::make_unique<NackGenerator>(512, 100ms));
  reg.add(std::make_unique<ReceiverReportInterceptor>(1s));
  reg.add(std::make_unique<SenderReportInterceptor>(ref, 1s));
  auto p = std::make_unique<RoundTripProbe>();
  *probe = p.get();
  reg.add(std::move(p));
  return reg.build();
}

struct InFlight {
  Instant due;
  std::vector<uint8_t> bytes;
};

// One direction of the link: SRTP on both ends, fixed delay, media loss.
struct Link {
  // Borrowed from the SRTP sessions, which must outlive the link.
  srtp::Context& tx;
  srtp::Context& rx;
  Duration delay;
  double loss;
  std::mt19937 rng;
  std::deque<InFlight> queue;
  size_t dropped = 0;

  void send(Instant now, const Message& m) {
    std::vector<uint8_t> bytes;
    bool media = std::holds_alternative<rtp::Packet>(m);
    if (media) {
      std::get<rtp::Packet>(m).marshal_to(bytes);
      // Sealed before the loss is drawn, so a dropped packet has already used its number in the
      // sender's SRTP state, as one lost on the way would.
      ASSERT_TRUE(tx.protect_rtp_in_place(bytes));
      if (std::bernoulli_distribution(loss)(rng)) {
        ++dropped;
        return;
      }
    } else {
      // RTCP is never dropped and takes no random draw, so NACKs and reports do arrive.
      bytes = rtcp::marshal(std::get<std::vector<rtcp::Packet>>(m));
      ASSERT_TRUE(tx.protect_rtcp_in_place(bytes));
    }
    queue.push_back({now + delay, std::move(bytes)});
  }
  void deliver(Instant now, Chain& to) {
    // The delay is fixed and time only moves forward, so the queue is in order of due and checking
    // the front is enough.
    while (!queue.empty() && queue.front().due <= now) {
      auto bytes = std::move(queue.front().bytes);
      queue.pop_front();
      if (rtp::is_rtcp(bytes)) {
        auto plain = rx.unprotect_rtcp(bytes);
        // A failed ASSERT leaves only this function; the test itself runs on, marked failed.
        ASSERT_TRUE(plain) << plain.error().message;
        auto packets = rtcp::parse(*plain);
        ASSERT_TRUE(packets);
        ASSERT_TRUE(to.handle_read({now, {}, std::move(*packets)}));
      } else {
        auto plain = rx.unprotect_rtp(bytes);
        ASSERT_TRUE(plain) << plain.error().message;
        auto packet = rtp::Packet::parse(*plain);
        ASSERT_TRUE(packet);
        ASSERT_TRUE(to.handle_read({now, {}, std::move(*packet)}));
      }
    }
  }
};

TEST(HostChain, RepairsLossAndMeasuresTheRoundTripOverSrtp) {
  media::MediaEngine engine;
  // Both NACK stages look for the nack entry with an empty parameter; with nack pli alone they
  // would ignore the stream.
  media::RTCRtpCodecParameters h264{
      {"video/H264",
       90000,
       0,
       "packetization-mode=1",
       {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}}},
      rtp::PayloadType(102),
      ""};
  ASSERT_TRUE(engine.register_codec(h264, media::RtpCodecKind::kVideo));
  ASSERT_TRUE(engine.register_header_extension({std::string(rtp::kAbsSendTimeUri)},
                                               media::RtpCodecKind::kVideo));
  auto info = engine.stream_info(rtp::Ssrc(0xCAFE), h264, media::RtpCodecKind::kVideo,
                                 media::RTCRtpTransceiverDirection::kSendrecv);

  // Both ends get the same material and opposite role flags, so that what one's local context
  // seals the other's remote context opens.
  std::vector<uint8_t> material(
      srtp::keying_material_length(srtp::ProtectionProfile::kAes128CmHmacSha1_80), 7);
  auto host_srtp =
      srtp::Session::create(srtp::ProtectionProfile::kAes128CmHmacSha1_80, material, false);
  auto viewer_srtp =
      srtp::Session::create(srtp::ProtectionProfile::kAes128CmHmacSha1_80, material, true);
  ASSERT_TRUE(host_srtp && viewer_srtp);

  Instant t0 = Instant{} + 1000s;
  WallClockReference ref{
      t0, std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  RoundTripProbe* host_probe = nullptr;
  RoundTripProbe* viewer_probe = nullptr;
  auto host = host_chain(ref, &host_probe);
  auto viewer = host_chain(ref, &viewer_probe);
  // Media flows one way: the host keeps history and sends sender reports, the viewer logs arrivals
  // and sends NACKs and receiver reports.
  host->bind_local_stream(info);
  viewer->bind_remote_stream(info);

  Link up{*host_srtp->local, *viewer_srtp->remote, 20ms, 0.03, std::mt19937(11), {}};
  Link down{*viewer_srtp->local, *host_srtp->remote, 20ms, 0.0, std::mt19937(12), {}};
  std::set<uint16_t> received;
  // Sending 2500 packets from 65000 crosses the 16-bit wrap: after 536 of them the number returns
  // to 0.
  uint16_t seq = 65000;
  int sent = 0;
  // The last second sends no new media, leaving time for outstanding NACKs and resends.
  for (Instant now = t0; now < t0 + 6s; now += 1ms) {
    bool sending = now < t0 + 5s;
    if (sending && (now - t0) % 2ms == 0ms) {
      rtp::Packet p;
      p.header.ssrc = info.ssrc;
      p.header.payload_type = info.payload_type;
      p.header.sequence_number = seq++;
      p.header.timestamp = static_cast<uint32_t>((now - t0) / 1ms * 90);
      p.payload.assign(1000, 0x42);
      ASSERT_TRUE(host->handle_write({now, {}, std::move(p)}));
      ++sent;
    }
    // A loss among the very last packets is never noticed: nothing comes after it.
    up.loss = now < t0 + 4900ms ? 0.03 : 0.0;
    // Timers run before the queues are drained, so a report leaves in the step it falls due.
    // Whatever a delivery triggers, such as a resend, leaves in the next step, 1 ms later.
    for (auto* c : {host.get(), viewer.get()}) {
      if (auto t = c->poll_timeout(); t && *t <= now) {
        ASSERT_TRUE(c->handle_timeout(now));
      }
    }
    while (auto m = host->poll_write()) up.send(now, m->message);
    while (auto m = viewer->poll_write()) down.send(now, m->message);
    up.deliver(now, *viewer);
    down.deliver(now, *host);
    while (auto m = viewer->poll_read())
      if (auto* p = std::get_if<rtp::Packet>(&m->message))
        received.insert(p->header.sequence_number);
    while (host->poll_read()) {
    }
  }
  // About 2450 packets face a 3 % loss, which makes some 73 drops before counting resends.
  EXPECT_GT(up.dropped, 50u);
  for (int i = 0; i < sent; ++i)
    EXPECT_TRUE(received.count(static_cast<uint16_t>(65000 + i))) << "lost for good: " << i;
  ASSERT_GE(host_probe->rtts.size(), 3u);
  for (auto rtt : host_probe->rtts) {
    // Two fixed legs of 20 ms make 40 ms; one step of the clock is allowed either way.
    EXPECT_GE(rtt, 39ms);
    EXPECT_LE(rtt, 41ms);
  }
  // The size check above also guards this dereference, since the probe fills both lists together.
  // One report with loss is enough, as resent packets arriving within an interval offset its
  // losses.
  EXPECT_GT(*std::max_element(host_probe->fractions.begin(), host_probe->fractions.end()), 0);
}

}  // namespace
}  // namespace rtc::interceptor
