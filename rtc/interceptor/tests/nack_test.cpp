#include "rtc/interceptor/nack.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "rtc/interceptor/chain.hpp"

namespace rtc::interceptor {
namespace {

using namespace std::chrono_literals;

StreamInfo video(uint32_t ssrc, bool nack = true) {
  StreamInfo s;
  s.ssrc = rtp::Ssrc(ssrc);
  s.clock_rate = 90000;
  s.mime_type = "video/H264";
  if (nack) s.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}};
  return s;
}

rtp::Packet packet(uint32_t ssrc, uint16_t seq) {
  rtp::Packet p;
  p.header.ssrc = rtp::Ssrc(ssrc);
  p.header.sequence_number = seq;
  p.payload = {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8)};
  return p;
}

// A sender with a NACK responder and a receiver with a NACK generator over a link that loses
// 5 % of the media (seeded), on a manual clock, across a sequence-number wrap: everything lost
// is asked for and resent, and nothing arrives twice from the history.
TEST(Nack, LossyLinkIsRepairedByGeneratorAndResponder) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::vector<std::unique_ptr<Interceptor>> s, r;
    s.push_back(std::make_unique<NackResponder>());
    r.push_back(std::make_unique<NackGenerator>());
    Chain tx(std::move(s)), rx(std::move(r));
    tx.bind_local_stream(video(0x1111));
    rx.bind_remote_stream(video(0x1111));

    std::mt19937 rng(seed);
    std::bernoulli_distribution lose(0.05);
    Instant now{};
    std::set<uint16_t> received;
    size_t lost = 0, nacks = 0;
    const uint16_t first = 65000;
    const int count = 3000;
    auto deliver_media = [&](bool may_lose) {
      while (auto m = tx.poll_write()) {
        if (may_lose && lose(rng)) {
          ++lost;
          continue;
        }
        ASSERT_TRUE(rx.handle_read(std::move(*m)));
      }
      while (auto m = rx.poll_read())
        received.insert(std::get<rtp::Packet>(m->message).header.sequence_number);
    };
    auto deliver_feedback = [&] {
      while (auto m = rx.poll_write()) {
        ++nacks;
        ASSERT_TRUE(tx.handle_read(std::move(*m)));
        tx.poll_read();
      }
    };
    for (int i = 0; i < count + 300; ++i) {  // 1 packet per ms, then 300 ms of quiet
      now += 1ms;
      if (i < count) {
        ASSERT_TRUE(tx.handle_write({now, {}, packet(0x1111, static_cast<uint16_t>(first + i))}));
      }
      deliver_media(i < count - 10);  // a loss among the very last packets is never noticed
      if (auto t = rx.poll_timeout(); t && *t <= now) {
        ASSERT_TRUE(rx.handle_timeout(now));
      }
      deliver_feedback();
      deliver_media(false);
    }
    EXPECT_GT(lost, 100u) << seed;
    EXPECT_GT(nacks, 10u);
    // Losses of the last packets are only seen once later packets arrive; all others repaired.
    EXPECT_EQ(received.size(), static_cast<size_t>(count)) << "seed " << seed;
  }
}

TEST(NackResponder, AnswersOnlyWhatItHoldsAndOnlyForNackStreams) {
  NackResponder responder(8);
  responder.bind_local_stream(video(1));
  responder.bind_local_stream(video(2, false));
  for (uint16_t s = 0; s < 20; ++s) {
    ASSERT_TRUE(responder.handle_write({{}, {}, packet(1, s)}));
    ASSERT_TRUE(responder.handle_write({{}, {}, packet(2, s)}));
  }
  while (responder.poll_write()) {
  }
  std::vector<rtcp::Packet> nack{rtcp::TransportLayerNack{rtp::Ssrc(9), rtp::Ssrc(1),
                                                          rtcp::nack_pairs_from_sequence_numbers(
                                                              std::vector<uint16_t>{5, 12, 19})},
                                 rtcp::TransportLayerNack{rtp::Ssrc(9), rtp::Ssrc(2), {{19, 0}}}};
  ASSERT_TRUE(responder.handle_read({{}, {}, nack}));
  EXPECT_TRUE(responder.poll_read());  // the NACK itself goes on
  std::vector<uint16_t> resent;
  while (auto m = responder.poll_write())
    resent.push_back(std::get<rtp::Packet>(m->message).header.sequence_number);
  EXPECT_EQ(resent, (std::vector<uint16_t>{12, 19}));  // 5 fell out of the 8-packet history
}

TEST(NackGenerator, ListsGapsOncePerIntervalAndForgetsWhatLeftTheWindow) {
  NackGenerator gen(16, 100ms);
  gen.bind_remote_stream(video(7));
  Instant t{};
  for (uint16_t s : {uint16_t{65534}, uint16_t{1}, uint16_t{2}, uint16_t{5}})
    ASSERT_TRUE(gen.handle_read({t, {}, packet(7, s)}));
  while (gen.poll_read()) {
  }
  EXPECT_EQ(gen.poll_timeout(), t + 100ms);
  ASSERT_TRUE(gen.handle_timeout(t + 50ms));
  EXPECT_FALSE(gen.poll_write());
  ASSERT_TRUE(gen.handle_timeout(t + 100ms));
  auto m = gen.poll_write();
  ASSERT_TRUE(m);
  auto nack =
      std::get<rtcp::TransportLayerNack>(std::get<std::vector<rtcp::Packet>>(m->message)[0]);
  EXPECT_EQ(nack.media_ssrc, rtp::Ssrc(7));
  std::vector<uint16_t> listed;
  for (const auto& p : nack.nacks)
    for (auto s : p.packet_list()) listed.push_back(s);
  EXPECT_EQ(listed, (std::vector<uint16_t>{65535, 0, 3, 4}));

  // A jump past the window drops the old gaps.
  ASSERT_TRUE(gen.handle_read({t, {}, packet(7, 100)}));
  ASSERT_TRUE(gen.handle_timeout(t + 200ms));
  EXPECT_FALSE(gen.poll_write());
}

}  // namespace
}  // namespace rtc::interceptor
