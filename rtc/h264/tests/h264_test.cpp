#include <gtest/gtest.h>

#include "rtc/h264/annexb.hpp"
#include "rtc/h264/h264_depacketizer.hpp"
#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/rtp/packetizer.hpp"
#include "tq-base/hex.hpp"

namespace rtc::h264 {
namespace {

std::vector<uint8_t> hex(std::string_view h) { return *tq::base::from_hex(h); }

std::vector<std::vector<uint8_t>> nals_of(std::span<const uint8_t> stream) {
  std::vector<std::vector<uint8_t>> out;
  for (auto n : split_annexb(stream)) out.emplace_back(n.begin(), n.end());
  return out;
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  struct Case {
    const char* stream;
    std::vector<const char*> nals;
  } cases[] = {
      {"000000016742", {"6742"}},
      {"0000016742000001688000", {"6742", "6880"}},  // trailing zero of the last unit dropped
      {"ffff00000001650102030000000141aa", {"65010203", "41aa"}},
      {"", {}},
      {"000001", {}},
      {"6742", {}},  // no start code
  };
  for (const auto& c : cases) {
    std::vector<std::vector<uint8_t>> want;
    for (auto n : c.nals) want.push_back(hex(n));
    EXPECT_EQ(nals_of(hex(c.stream)), want) << c.stream;
  }
}

// Every access unit of an x264 stream, cut at several MTUs, comes back as the same NAL units
// (delimiters aside) and no payload exceeds its MTU.
TEST(H264Payloader, RoundTripsX264AccessUnits) {
  auto units = test::read_access_units(test::fixture_path());
  ASSERT_EQ(units.size(), 30u);
  for (size_t mtu : {1188u, 500u, 100u, 20u}) {
    H264Payloader payloader;
    H264Depacketizer depacketizer;
    size_t fu = 0, stap = 0;
    for (const auto& au : units) {
      auto payloads = payloader.payload(mtu, au);
      ASSERT_TRUE(payloads) << payloads.error().message;
      std::vector<uint8_t> back;
      for (const auto& p : *payloads) {
        ASSERT_LE(p.size(), mtu);
        fu += nal_type(p[0]) == kNalFuA;
        stap += nal_type(p[0]) == kNalStapA;
        ASSERT_TRUE(depacketizer.depacketize(p, back));
      }
      auto want = nals_of(au);
      std::erase_if(want, [](const auto& n) { return nal_type(n[0]) == kNalAud; });
      EXPECT_EQ(nals_of(back), want) << "mtu " << mtu;
    }
    EXPECT_GT(fu, 0u) << mtu;
    if (mtu >= 100) {
      EXPECT_GT(stap, 0u) << mtu;  // SPS and PPS travel together
    }
  }
}

TEST(H264Payloader, SmallUnitsShareAStapAAndLargeOnesAreFragmentedEvenly) {
  H264Payloader payloader;
  std::vector<uint8_t> au =
      hex("00000001"
          "09f0"
          "00000001"
          "6742c01f"
          "00000001"
          "68ce3c80");
  au.insert(au.end(), {0, 0, 0, 1, 0x65});
  au.insert(au.end(), 2500, 0x11);
  auto out = payloader.payload(1188, au);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ((*out)[0], hex("78"
                           "00046742c01f"
                           "000468ce3c80"));
  EXPECT_EQ((*out)[1][0], 0x7c);  // FU-A indicator with the IDR's NRI
  EXPECT_EQ((*out)[1][1], 0x85);  // start, type 5
  EXPECT_EQ((*out)[2][1], 0x05);
  EXPECT_EQ((*out)[3][1], 0x45);  // end
  EXPECT_LE((*out)[1].size() - (*out)[3].size(), 2u);
}

TEST(H264Depacketizer, RefusesBrokenPayloads) {
  const char* cases[] = {
      "",
      "7c05aabb",      // FU-A middle without its start
      "7c85",          // FU-A too short
      "780009674201",  // STAP-A length past the end
      "7800",          // STAP-A length cut short
      "780000",        // STAP-A unit of length 0
      "79000102",      // STAP-B is not mode 1
  };
  for (const char* c : cases) {
    H264Depacketizer d;
    std::vector<uint8_t> out;
    EXPECT_FALSE(d.depacketize(hex(c), out)) << c;
  }
  EXPECT_FALSE(H264Depacketizer::is_partition_head(hex("7c05aa")));
  EXPECT_TRUE(H264Depacketizer::is_partition_head(hex("7c85aa")));
}

// A sender that starts a FU-A unit and never ends it: what is held stays bounded, the
// unit is dropped, its later fragments are refused, and the next unit joins again.
TEST(H264Depacketizer, AnEndlessFuARunIsDroppedAtTheUnitSizeLimit) {
  std::vector<uint8_t> start = hex("7c85"), middle = hex("7c05");
  start.resize(1202, 0xAB);
  middle.resize(1202, 0xCD);
  H264Depacketizer d;
  std::vector<uint8_t> out;
  ASSERT_TRUE(d.depacketize(start, out));
  size_t taken = 1200;
  Result<void> r;
  while ((r = d.depacketize(middle, out)) && taken <= 2 * H264Depacketizer::kDefaultMaxUnitSize)
    taken += 1200;
  ASSERT_FALSE(r) << "still joining after " << taken << " bytes";
  EXPECT_LE(taken, H264Depacketizer::kDefaultMaxUnitSize);
  EXPECT_FALSE(d.depacketize(middle, out)) << "the rest of the dropped unit";
  EXPECT_FALSE(d.depacketize(hex("7c45aa"), out)) << "nor its end";
  EXPECT_TRUE(out.empty());

  // A small limit: a unit that fits joins, one byte more does not.
  H264Depacketizer small(5);
  EXPECT_TRUE(small.depacketize(hex("7c85aabb"), out));
  EXPECT_TRUE(small.depacketize(hex("7c45ccdd"), out));  // the header byte and four of data
  EXPECT_EQ(out, hex("0000000165aabbccdd"));
  out.clear();
  EXPECT_TRUE(small.depacketize(hex("7c85aabb"), out));
  EXPECT_FALSE(small.depacketize(hex("7c45ccddee"), out));
  EXPECT_TRUE(out.empty());
}

TEST(Packetizer, StampsOneTimestampPerAccessUnitAcrossSequenceWrap) {
  rtp::PacketizerConfig config;
  config.mtu = 1200;
  config.payload_type = rtp::PayloadType(102);
  config.ssrc = rtp::Ssrc(0xabcdef01);
  config.first_timestamp = 0xfffff000;
  rtp::Packetizer packetizer(config, std::make_unique<H264Payloader>(),
                             std::make_unique<rtp::CountingSequencer>(65530));
  auto units = test::read_access_units(test::fixture_path());
  uint32_t ts = config.first_timestamp;
  uint16_t seq = 65530;
  for (const auto& au : units) {
    auto packets = packetizer.packetize({}, au, 3000);
    ASSERT_TRUE(packets);
    ASSERT_FALSE(packets->empty());
    for (size_t i = 0; i < packets->size(); ++i) {
      const auto& p = (*packets)[i];
      EXPECT_EQ(p.header.timestamp, ts);
      EXPECT_EQ(p.header.sequence_number, seq++);
      EXPECT_EQ(p.header.marker, i + 1 == packets->size());
      EXPECT_EQ(p.header.ssrc, config.ssrc);
      EXPECT_EQ(p.header.payload_type, config.payload_type);
      EXPECT_LE(p.marshal_size(), 1200u);
    }
    ts += 3000;
  }
  EXPECT_EQ(packetizer.timestamp(), ts);
  EXPECT_GE(packetizer.sequencer().roll_over_count(), 1);
}

}  // namespace
}  // namespace rtc::h264
