#include "rtc/rtcp/rtcp_packet.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/subprocess.hpp"
#include "tq-base/hex.hpp"

namespace rtc::rtcp {
namespace {

std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(tq::test::source_dir() + "/rtc/rtcp/tests/fixtures/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> hex(std::string_view h) { return *tq::base::from_hex(h); }

const ReceptionReport kAiortcReport{Ssrc(0x2222), 64, 3, 0x1ffff, 90, 0xaabbccdd, 0x10000};

// Packets written by aiortc: we read what it meant and write the same bytes back.
TEST(RtcpPacket, ReadsAndRewritesAiortcPackets) {
  struct Case {
    const char* file;
    std::vector<Packet> expected;
  };
  std::vector<Case> cases = {
      {"sr_sdes.bin",
       {SenderReport{Ssrc(0x1111), 0xe1e2e3e4f1f2f3f4, 123456, 10, 12000, {kAiortcReport}, {}},
        SourceDescription{{SdesChunk{Ssrc(0x1111), {SdesItem{kSdesCname, "cname-aiortc"}}}}}}},
      {"rr.bin", {ReceiverReport{Ssrc(0x3333), {kAiortcReport}, {}}}},
      {"bye.bin", {Goodbye{{Ssrc(0x1111), Ssrc(0x4444)}, ""}}},
      {"pli.bin", {PictureLossIndication{Ssrc(0x3333), Ssrc(0x1111)}}},
      {"nack.bin",
       {TransportLayerNack{Ssrc(0x3333), Ssrc(0x1111), {{100, 0x8011}, {117, 0}, {300, 0}}}}},
      {"remb.bin", {ReceiverEstimatedMaximumBitrate{Ssrc(0x3333), 2'500'000.0f, {Ssrc(0x1111)}}}},
  };
  for (const auto& c : cases) {
    auto bytes = fixture(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    auto parsed = parse(bytes);
    ASSERT_TRUE(parsed) << c.file << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.file;
    EXPECT_EQ(marshal(*parsed), bytes) << c.file;
  }
}

TEST(RtcpPacket, NackPairsCoverTheListedNumbers) {
  std::vector<uint16_t> seqs = {100, 101, 105, 116, 117, 300, 65535, 0, 3};
  auto pairs = nack_pairs_from_sequence_numbers(seqs);
  std::vector<uint16_t> back;
  for (const auto& p : pairs)
    for (auto s : p.packet_list()) back.push_back(s);
  EXPECT_EQ(back, seqs);
  EXPECT_EQ(pairs.size(), 4u);  // 65535 carries 0 and 3 across the wrap
}

TEST(RtcpPacket, FirByeReasonAndUnknownTypesRoundTrip) {
  std::vector<Packet> packets = {
      FullIntraRequest{Ssrc(1), Ssrc(0), {{Ssrc(0x1111), 7}, {Ssrc(0x2222), 8}}},
      Goodbye{{Ssrc(5)}, "shutting down"},
      SourceDescription{
          {SdesChunk{Ssrc(9), {{kSdesCname, "abc"}, {kSdesTool, "t"}}}, SdesChunk{Ssrc(10), {}}}},
      ReceiverEstimatedMaximumBitrate{Ssrc(2), 0.0f, {}},
      // Transport-wide feedback (RTPFB 15) is carried through untouched.
      RawPacket{kTransportFeedback, 15, hex("8fcd00030000000100001111aabbccdd")},
  };
  auto bytes = marshal(packets);
  auto back = parse(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, packets);
  EXPECT_EQ(destination_ssrcs((*back)[0]), (std::vector<Ssrc>{Ssrc(0x1111), Ssrc(0x2222)}));
  EXPECT_EQ(destination_ssrcs((*back)[4]), (std::vector<Ssrc>{Ssrc(0x1111)}));
}

// Five bits of count: a list longer than 31 is cut rather than written malformed.
TEST(RtcpPacket, WritesAtMostThirtyOneBlocks) {
  ReceiverReport rr{Ssrc(1), std::vector<ReceptionReport>(40), {}};
  std::vector<Packet> one{rr};
  auto back = parse(marshal(one));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(std::get<ReceiverReport>((*back)[0]).reports.size(), 31u);
}

TEST(RtcpPacket, RembBitrateKeepsEighteenBitsOfPrecision) {
  for (float br : {1.0f, 262143.0f, 262144.0f, 8e6f, 1.5e9f}) {
    ReceiverEstimatedMaximumBitrate remb{Ssrc(1), br, {Ssrc(2)}};
    std::vector<Packet> one{remb};
    auto back = parse(marshal(one));
    ASSERT_TRUE(back);
    float got = std::get<ReceiverEstimatedMaximumBitrate>((*back)[0]).bitrate;
    EXPECT_LE(got, br);
    EXPECT_GT(got, br * (1.0f - 1.0f / 131072.0f)) << br;
  }
}

TEST(RtcpPacket, AcceptsReducedSizeAndPadding) {
  // A PLI alone (RFC 5506), then a padded RR with no report blocks.
  auto bytes =
      hex("81ce00020000000100000002"
          "a0c9000200000003"
          "00000004");
  auto parsed = parse(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(std::get<ReceiverReport>((*parsed)[1]).ssrc, Ssrc(3));
}

TEST(RtcpPacket, RefusesMalformedInput) {
  const char* cases[] = {
      "",
      "80c8",  // header cut short
      "40c90001"
      "00000001",  // version 1
      "80c90002"
      "00000001",  // length past the datagram
      "81c90001"
      "00000001",  // a report block announced but missing
      "80c80001"
      "00000001",  // sender report without sender info
      "81ca0001"
      "00000001",  // SDES chunk without its end
      "81ca0002"
      "00000001"
      "0105",      // SDES item text past the chunk
      "81cb0000",  // BYE source missing
      "a0c90001"
      "00000000",  // padding count 0
      "81cd0001"
      "00000001",  // NACK without media SSRC
      "81ce0001"
      "00000001",  // PLI without media SSRC
  };
  for (const char* c : cases) EXPECT_FALSE(parse(hex(c))) << c;
}

}  // namespace
}  // namespace rtc::rtcp
