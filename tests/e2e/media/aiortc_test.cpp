// aiortc reads the RTP and RTCP that we write, and decodes our H.264 packets.
// (NACK lists stay clear of the 16-bit wrap here: aiortc 1.4 adds bitmask offsets without
// wrapping; the wrap itself is covered by our own round trips.)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/rtcp/rtcp_packet.hpp"
#include "rtc/rtp/extensions.hpp"
#include "rtc/rtp/packetizer.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/hex.hpp"

namespace {

using namespace rtc;
using rtp::Ssrc;

// Packets built by our RTP, RTCP and H.264 code are turned into bytes and handed to aiortc in a
// separate Python process, whose printed output must equal the expected text exactly. The first
// test passes hand-filled packets as hex arguments, while the second packetizes the H.264 fixture
// into a temporary file and names that file to the script. Both first try the import through this
// probe and skip when it yields no output value, so a machine without aiortc reports a skip and
// not a failure.
bool have_aiortc() {
  auto out = tq::test::run_and_capture({tq::test::kSystemPython, "-c", "import aiortc"});
  return out.has_value();
}

TEST(AiortcReads, OurRtpAndRtcp) {
  if (!have_aiortc()) GTEST_SKIP() << "python3-aiortc is not installed (scripts/setup installs it)";
  rtp::Packet media;
  media.header.marker = true;
  media.header.payload_type = rtp::PayloadType(102);
  // The field values are picked to expose width and byte-order errors: 65535 is the largest
  // sequence number, 4000000000 would turn negative if read as a signed 32-bit number, and
  // 0x01020304 has four different bytes, so only the right order prints 16909060.
  media.header.sequence_number = 65535;
  media.header.timestamp = 4000000000u;
  media.header.ssrc = Ssrc(0x01020304);
  ASSERT_TRUE(media.header.set_extension(1, rtp::AbsSendTime{0xabcdef}.marshal()));
  media.payload = {0x65, 0x88, 0x80};

  // The sender report leads and a CNAME follows, as RTCP asks of a compound packet. In the report
  // block, 70000 needs more than 16 bits (65536 + 4464), so the wrap count in the upper half has
  // to survive as well.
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
  // A NACK pair names one number and, by bitmask, the 16 after it: 100 can cover 101 and 116, but
  // 117 is 17 away and needs another pair, as does 300. The REMB rate fits its 18-bit mantissa
  // exactly, 2500000 = 156250 * 16, so it comes back unrounded.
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
  // The order follows the arguments, then the packets within each compound. The blank after "PSFB
  // 1 9 7" belongs to the text, since a picture loss indication has no body; the full intra
  // request's body shows SSRC 7, number 3 and three reserved zero bytes.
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

// aiortc's H.264 depayloader and decoder (PyAV) take our packets to the same pictures as
// decoding the source file directly.
TEST(AiortcDecodes, OurH264Packets) {
  if (!have_aiortc()) GTEST_SKIP() << "python3-aiortc is not installed (scripts/setup installs it)";
  tq::test::TempDir dir;
  std::string path = dir.path() + "/packets.bin";
  std::ofstream out(path, std::ios::binary);
  rtp::PacketizerConfig config;
  config.payload_type = rtp::PayloadType(102);
  config.ssrc = Ssrc(0x5555);
  // One packetizer serves the whole fixture, so that sequence numbers and timestamps run on from
  // one access unit to the next.
  rtp::Packetizer packetizer(config, std::make_unique<h264::H264Payloader>(),
                             rtp::random_sequencer());
  for (const auto& au : h264::test::read_access_units(h264::test::fixture_path())) {
    // 3000 ticks of the 90 kHz video clock are one picture at 30 per second.
    auto packets = packetizer.packetize({}, au, 3000);
    ASSERT_TRUE(packets);
    for (const auto& p : *packets) {
      auto bytes = p.marshal();
      // RTP packets carry no length of their own, so each is preceded by two bytes, high byte
      // first: 1200 bytes gives 0x04 0xB0.
      char len[2] = {static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size())};
      out.write(len, 2);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
  }
  // Closing flushes the stream's buffer; otherwise the script could read a file that lacks its
  // last packets.
  out.close();
  auto result = tq::test::run_and_capture(
      {tq::test::kSystemPython, tq::test::source_dir() + "/tests/e2e/media/aiortc_h264_decode.py",
       path, h264::test::fixture_path()});
  ASSERT_TRUE(result) << "aiortc could not decode our packets";
  EXPECT_EQ(*result, "30 30 30\n");
}

}  // namespace
