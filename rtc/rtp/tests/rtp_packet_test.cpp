/*
 * Checks RTP parsing and writing against hand-written packets, malformed input and a packet stored
 * as a fixture. Most of the accepted packets are parsed, compared field by field and marshalled
 * again, so a mistake made in only one direction shows up as a byte difference. Other tests build
 * headers in memory to exercise the limits on CSRCs and extensions, and the fixed-point and 12-bit
 * extension values are compared with worked numbers.
 */
#include "rtc/rtp/rtp_packet.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "rtc/rtp/extensions.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/hex.hpp"

namespace rtc::rtp {
namespace {

std::vector<uint8_t> hex(std::string_view h) { return *tq::base::from_hex(h); }

// The element heads are 0x12, id 1 with length 2 + 1, and 0x20, id 2 with length 0 + 1.
TEST(RtpPacket, ParsesOneByteExtensionsAndWritesThemBack) {
  // V=2 X=1 M=1 PT=96 seq=0x1234 ts=0xdeadbeef ssrc=0x11223344, RFC 8285 one-byte block with
  // id 1 (3 bytes) and id 2 (1 byte), then a padding byte, then payload.
  auto bytes =
      hex("90e01234deadbeef11223344bede0002"
          "12aabbcc"
          "20dd0000"
          "cafe");
  auto p = Packet::parse(bytes);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payload_type, PayloadType(96));
  EXPECT_EQ(p->header.sequence_number, 0x1234);
  EXPECT_EQ(p->header.timestamp, 0xdeadbeefu);
  EXPECT_EQ(p->header.ssrc, Ssrc(0x11223344));
  EXPECT_EQ(p->header.extension_profile, kOneByteProfile);
  ASSERT_EQ(p->header.extensions.size(), 2u);
  EXPECT_EQ(p->header.extensions[0], (Extension{1, {0xaa, 0xbb, 0xcc}}));
  EXPECT_EQ(p->header.extensions[1], (Extension{2, {0xdd}}));
  // The two words hold 8 bytes: 4 for the first element, 2 for the second and 2 zeros.
  EXPECT_EQ(p->header.extension_padding, 2u);
  EXPECT_EQ(p->payload, (std::vector<uint8_t>{0xca, 0xfe}));
  EXPECT_EQ(p->marshal(), bytes);
  // Compares the computed size with real bytes, so the size arithmetic cannot drift from the
  // writer unnoticed.
  EXPECT_EQ(p->marshal_size(), bytes.size());
}

// The first byte 0xb2 sets version 2, padding, extension and two CSRCs. The 8-byte block is 03 00,
// then c8 02 11 11, then two zeros.
TEST(RtpPacket, ParsesTwoByteExtensionsCsrcsAndPadding) {
  // CC=2, X=1 with the two-byte profile (appbits 0), id 3 length 0 and id 200 length 2,
  // P=1 with 3 padding bytes.
  auto bytes =
      hex("b2600001000000640000000a"
          "00000001"
          "00000002"
          "10000002"
          "0300c802"
          "1111"
          "0000"
          "ff"
          "000003");
  auto p = Packet::parse(bytes);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->header.csrc, (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(p->header.extensions.size(), 2u);
  // Unlike the one-byte form, the two-byte form can carry an empty element.
  EXPECT_EQ(p->header.extensions[0], (Extension{3, {}}));
  EXPECT_EQ(p->header.extensions[1], (Extension{200, {0x11, 0x11}}));
  EXPECT_EQ(p->payload, (std::vector<uint8_t>{0xff}));
  // The count includes its own byte, so 00 00 03 is removed whole and only ff is left as payload.
  EXPECT_EQ(p->padding_size, 3);
  EXPECT_EQ(p->marshal(), bytes);
}

// Under profile 0xabcd the four block bytes are not split into elements; they must come back as
// one, without any id or length byte added.
TEST(RtpPacket, KeepsForeignExtensionProfileWhole) {
  auto bytes =
      hex("900000010000000000000001"
          "abcd0001"
          "01020304"
          "99");
  auto p = Packet::parse(bytes);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->header.extensions.size(), 1u);
  EXPECT_EQ(p->header.extensions[0].id, 0);
  EXPECT_EQ(p->marshal(), bytes);
}

TEST(RtpPacket, RefusesMalformedInput) {
  // Each entry breaks one rule. For example, 3a announces 11 bytes where 3 remain in the block,
  // and the padding count 05 exceeds the 2 bytes left after the header.
  const char* cases[] = {
      "80",                                  // shorter than the fixed header
      "400000010000000000000001",            // version 1
      "810000010000000000000001",            // CSRC count past the end
      "900000010000000000000001bede0002aa",  // extension block past the end
      "900000010000000000000001bede0001"
      "3aaa0000",  // one-byte element past the block
      "a00000010000000000000001"
      "0005",  // padding count larger than the rest
      "a00000010000000000000001"
      "0100",  // padding count 0
  };
  for (const char* c : cases) EXPECT_FALSE(Packet::parse(hex(c))) << c;
}

// With 16 CSRCs the four-bit count would overflow into the extension bit. The cut must also reach
// marshal_size(): 12 + 15 * 4 = 72 bytes.
TEST(RtpPacket, WritesAtMostFifteenCsrcs) {
  Packet p;
  p.header.csrc.assign(16, 7);
  auto back = Packet::parse(p.marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.csrc.size(), 15u);
  EXPECT_EQ(p.marshal_size(), p.marshal().size());
}

TEST(RtpPacket, SetExtensionChoosesProfileAndChecksLimits) {
  Header h;
  auto ast = AbsSendTime{0x123456}.marshal();
  ASSERT_TRUE(h.set_extension(3, ast));
  EXPECT_EQ(h.extension_profile, kOneByteProfile);
  // The first call fixed the one-byte profile, where 15 is not usable as an element id.
  EXPECT_FALSE(h.set_extension(15, ast));
  std::vector<uint8_t> big(17, 1);
  // 17 bytes is one more than the four-bit length can express.
  EXPECT_FALSE(h.set_extension(4, big));
  ASSERT_TRUE(h.set_extension(3, std::array<uint8_t, 3>{1, 2, 3}));  // replaces
  // Still one element, so the refused calls added nothing and the repeated id did not create a
  // duplicate.
  EXPECT_EQ(h.extensions.size(), 1u);

  Header two;
  // Either the id above 14 or the 17-byte payload is enough to select the two-byte form.
  ASSERT_TRUE(two.set_extension(20, big));
  EXPECT_EQ(two.extension_profile, kTwoByteProfile);

  Packet p;
  p.header = h;
  p.payload = {9};
  auto back = Packet::parse(p.marshal());
  ASSERT_TRUE(back);
  auto e3 = back->header.get_extension(3);
  ASSERT_TRUE(e3);
  EXPECT_EQ(std::vector<uint8_t>(e3->begin(), e3->end()), (std::vector<uint8_t>{1, 2, 3}));
  // Id 4 was refused above, so it must not appear after the round trip.
  EXPECT_FALSE(back->header.get_extension(4));
}

TEST(RtpExtensions, AbsSendTimeAndPlayoutDelayValues) {
  using namespace std::chrono_literals;
  EXPECT_EQ(AbsSendTime::from_elapsed(1s).value, 1u << 18);
  EXPECT_EQ(AbsSendTime::from_elapsed(500ms).value, 1u << 17);
  // 64.25 s is 2^24 + 2^16 in units of 1/2^18 s; keeping 24 bits leaves 2^16.
  EXPECT_EQ(AbsSendTime::from_elapsed(64s + 250ms).value, 1u << 16);  // wraps every 64 s
  EXPECT_EQ(AbsSendTime{1u << 18}.as_duration(), 1s);
  auto bytes = AbsSendTime{0xabcdef}.marshal();
  EXPECT_EQ(AbsSendTime::parse(bytes)->value, 0xabcdefu);

  PlayoutDelay d{0x123, 0xabc};
  auto pd = d.marshal();
  // The middle byte joins the low nibble of the minimum, 3, and the high nibble of the maximum, a.
  EXPECT_EQ(pd, (std::array<uint8_t, 3>{0x12, 0x3a, 0xbc}));
  auto back = PlayoutDelay::parse(pd);
  EXPECT_EQ(back->min_delay, 0x123);
  EXPECT_EQ(back->max_delay, 0xabc);
  EXPECT_EQ(PlayoutDelay{}.marshal(), (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(kAbsSendTimeUri.size(), 58u);
}

}  // namespace
}  // namespace rtc::rtp

namespace rtc::rtp {
namespace {

// A packet written by aiortc with abs-send-time (id 2) and the mid (id 4).
TEST(RtpPacket, ReadsAiortcPacketWithAbsSendTime) {
  std::ifstream in(tq::test::source_dir() + "/rtc/rtp/tests/fixtures/aiortc_abs_send_time.bin",
                   std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto p = Packet::parse(bytes);
  // An unreadable fixture gives an empty vector, which fails to parse and stops the test here,
  // before the extension lookups are dereferenced.
  ASSERT_TRUE(p) << p.error().message;
  // Sequence number and timestamp are both at their maximum, so a field read too narrow or as
  // signed would show.
  EXPECT_EQ(p->header.sequence_number, 65535);
  EXPECT_EQ(p->header.timestamp, 4294967295u);
  EXPECT_EQ(AbsSendTime::parse(*p->header.get_extension(2))->value, 0x123456u);
  EXPECT_EQ(p->header.get_extension(4)->size(), 1u);
  EXPECT_EQ(p->marshal(), bytes);
}

}  // namespace
}  // namespace rtc::rtp
