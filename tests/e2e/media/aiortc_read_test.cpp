// aiortc reads the RTP and RTCP that we write: every field it reports is the one we meant.
// (NACK lists stay clear of the 16-bit wrap here: aiortc 1.4 adds bitmask offsets without
// wrapping; the wrap itself is covered by our own round trips.)

#include <gtest/gtest.h>

#include <filesystem>

#include "rtc/rtcp/rtcp_packet.hpp"
#include "rtc/rtp/extensions.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/hex.hpp"

namespace {

using namespace rtc;
using rtp::Ssrc;

// Builds RTP and RTCP packets with our own types, marshals them and passes them as hex to a Python
// script that parses them with aiortc. The script prints its reading as text, which must match
// line for line, in the order of the arguments. The test is skipped where Python can't import
// aiortc.
bool have_aiortc() {
  auto out = tq::test::run_and_capture({tq::test::kSystemPython, "-c", "import aiortc"});
  return out.has_value();
}

TEST(AiortcReads, OurRtpAndRtcp) {
  if (!have_aiortc()) GTEST_SKIP() << "python3-aiortc is not installed (scripts/setup installs it)";
  rtp::Packet media;
  media.header.marker = true;
  media.header.payload_type = rtp::PayloadType(102);
  // The highest 16-bit value, next to a timestamp above 2^31 that would turn negative if read as
  // signed.
  media.header.sequence_number = 65535;
  media.header.timestamp = 4000000000u;
  media.header.ssrc = Ssrc(0x01020304);
  ASSERT_TRUE(media.header.set_extension(1, rtp::AbsSendTime{0xabcdef}.marshal()));
  media.payload = {0x65, 0x88, 0x80};

  std::vector<rtcp::Packet> compound = {
      rtcp::SenderReport{Ssrc(7),
                         0xe1e2e3e4f1f2f3f4ull,
                         90000,
                         10,
                         1200,
                         {{Ssrc(9), 25, 3, 70000, 12, 0xaabbccdd, 32768}},
                         {}},
      rtcp::SourceDescription{{{Ssrc(7), {{rtcp::kSdesCname, "quorvane"}}}}},
  };
  // 65536 + 5 is an extended sequence number: one wrap, then 5. In the NACK, 101 and 116 fit the
  // 16-bit mask that follows 100, while 117 is 17 away and needs another pair. The bitrate
  // survives REMB's 18-bit mantissa exactly, as 156250 * 16.
  std::vector<rtcp::Packet> feedback = {
      rtcp::ReceiverReport{Ssrc(9), {{Ssrc(7), 64, 100, 65536 + 5, 3, 0, 0}}, {}},
      rtcp::TransportLayerNack{
          Ssrc(9), Ssrc(7),
          rtcp::nack_pairs_from_sequence_numbers(std::vector<uint16_t>{100, 101, 116, 117, 300})},
      rtcp::PictureLossIndication{Ssrc(9), Ssrc(7)},
      rtcp::FullIntraRequest{Ssrc(9), Ssrc(0), {{Ssrc(7), 3}}},
      rtcp::ReceiverEstimatedMaximumBitrate{Ssrc(9), 2500000.0f, {Ssrc(7)}},
      rtcp::Goodbye{{Ssrc(9)}, ""},
  };
  auto hex = [](const std::vector<uint8_t>& b) { return tq::base::to_hex(b); };
  auto out = tq::test::run_and_capture(
      {tq::test::kSystemPython, tq::test::source_dir() + "/tests/e2e/media/aiortc_read.py",
       "rtp:" + hex(media.marshal()), "rtcp:" + hex(rtcp::marshal(compound)),
       "rtcp:" + hex(rtcp::marshal(feedback))});
  ASSERT_TRUE(out) << "aiortc could not read our packets";
  // Numbers are decimal, so 0x01020304 reads 16909060 and 0xabcdef reads 11259375, but the
  // payloads stay in hex. The FIR's is SSRC 7, sequence number 3 and three reserved zero bytes.
  EXPECT_EQ(*out,
            "RTP 102 1 65535 4000000000 16909060 11259375 658880\n"
            "SR 7 16276822575721673716 90000 10 1200 [9/25/3/70000/12/2864434397/32768]\n"
            "SDES 7:1=quorvane\n"
            "RR 9 [7/64/100/65541/3/0/0]\n"
            "RTPFB 1 9 7 100,101,116,117,300\n"
            "PSFB 1 9 7 \n"
            "PSFB 4 9 0 0000000703000000\n"
            "REMB 9 2500000 7\n"
            "BYE 9\n");
}

}  // namespace
