/*
 * Checks the SRTP contexts against a known packet, then end to end between paired sessions for
 * both protection profiles. The parameterized tests derive matching contexts from shared keys,
 * pass packets from one to the other, and then replay, alter or resend them to see what is refused
 * or repeated. The last test pins the order and size of the keying material. A profile that this
 * libsrtp cannot provide is skipped, not failed.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "rtc/srtp/srtp_context.hpp"
#include "tq-base/hex.hpp"

namespace rtc::srtp {
namespace {

// The result is dereferenced unchecked, so pass only valid hex.
std::vector<uint8_t> hex(std::string_view h) { return *tq::base::from_hex(h); }

// libsrtp's own reference packet for AES_CM_128_HMAC_SHA1_80 (its srtp_validate check).
const MasterKey kRefKey{hex("e13e0484609dadb8701888a725ca3713"),
                        hex("0ec675ad498afeebb6960b3aabe6")};
const auto kRefPlain =
    hex("800f1234decafbadcafebabe"
        "abababababababababababababababab");
// The 12 header bytes stay in clear, followed by 16 encrypted payload bytes and the 10-byte tag.
const auto kRefCipher =
    hex("800f1234decafbadcafebabe"
        "4e55dc4ce79978d88ca4d215949d2402"
        "b78d6acc99ea179b8dbb");

// Builds a 12-byte header with a fixed SSRC and the number in bytes 2 and 3, then a counting
// payload. Equal arguments give equal packets, so tests can rebuild the expected plain bytes.
std::vector<uint8_t> rtp_packet(uint16_t seq, size_t payload = 100) {
  std::vector<uint8_t> p = hex("80660000000000011234abcd");
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i));
  return p;
}

TEST(Srtp, MatchesLibsrtpReferencePacket) {
  auto tx = Context::create(ProtectionProfile::kAes128CmHmacSha1_80, kRefKey, Direction::kOutbound);
  auto rx = Context::create(ProtectionProfile::kAes128CmHmacSha1_80, kRefKey, Direction::kInbound);
  ASSERT_TRUE(tx && rx);
  auto cipher = (*tx)->protect_rtp(kRefPlain);
  ASSERT_TRUE(cipher) << cipher.error().message;
  EXPECT_EQ(*cipher, kRefCipher);
  // The receiver gets the reference bytes, not the output of tx, so each direction is checked on
  // its own.
  auto plain = (*rx)->unprotect_rtp(kRefCipher);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, kRefPlain);
}

class SrtpProfiles : public ::testing::TestWithParam<ProtectionProfile> {};

TEST_P(SrtpProfiles, BothDirectionsFromKeyingMaterialWithReplayProtection) {
  ProtectionProfile profile = GetParam();
  if (!profile_supported(profile)) GTEST_SKIP() << "this libsrtp2 has no AES-GCM";
  std::vector<uint8_t> material(keying_material_length(profile));
  // Counting bytes make the client and server keys differ, which the wrong-direction check below
  // depends on.
  std::iota(material.begin(), material.end(), uint8_t{1});
  auto client = Session::create(profile, material, true);
  auto server = Session::create(profile, material, false);
  ASSERT_TRUE(client && server);

  // client -> server RTP, server -> client RTCP
  for (uint16_t seq : {uint16_t{65534}, uint16_t{65535}, uint16_t{0}, uint16_t{1}}) {
    auto plain = rtp_packet(seq);
    auto sealed = client->local->protect_rtp(plain);
    ASSERT_TRUE(sealed) << sealed.error().message;
    // The tag is the only growth: 112 bytes become 128 under GCM and 122 under AES-CM.
    EXPECT_EQ(sealed->size(),
              plain.size() + (profile == ProtectionProfile::kAeadAes128Gcm ? 16u : 10u));
    auto opened = server->remote->unprotect_rtp(*sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
    // The same packet again is a replay.
    auto again = server->remote->unprotect_rtp(*sealed);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::kProtocol);
  }
  auto rr = hex("81c90007000000020000000140000003000000040000000500000006000000070000");
  // The length field 7 means 8 words of 4 bytes, so the 34 bytes are cut to 32.
  rr.resize(32);
  auto sealed = server->local->protect_rtcp(rr);
  ASSERT_TRUE(sealed);
  auto opened = client->remote->unprotect_rtcp(*sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, rr);
  EXPECT_FALSE(client->remote->unprotect_rtcp(*sealed)) << "SRTCP replay";

  // A packet sealed with the wrong direction's key, or altered, does not open.
  auto own = client->local->protect_rtp(rtp_packet(7));
  ASSERT_TRUE(own);
  // This context holds the server's keys, while the packet was sealed with the client's.
  EXPECT_FALSE(client->remote->unprotect_rtp(*own));
  auto altered = *client->local->protect_rtp(rtp_packet(8));
  // Byte 20 is payload, behind the 12-byte header, so the header still parses and only
  // authentication can fail.
  altered[20] ^= 1;
  EXPECT_FALSE(server->remote->unprotect_rtp(altered));
}

// A retransmission under its old number, restamped on its way out (here: other header
// extension bytes), goes out as the very bytes protected the first time; under AES-GCM a
// second sealing would repeat the nonce. It still opens where the first copy was lost.
TEST_P(SrtpProfiles, RetransmissionUnderTheSameNumberResendsTheSameProtectedBytes) {
  ProtectionProfile profile = GetParam();
  if (!profile_supported(profile)) GTEST_SKIP() << "this libsrtp2 has no AES-GCM";
  MasterKey key{std::vector<uint8_t>(key_length(profile), 3),
                std::vector<uint8_t>(salt_length(profile), 4)};
  auto tx = Context::create(profile, key, Direction::kOutbound);
  auto rx = Context::create(profile, key, Direction::kInbound);
  ASSERT_TRUE(tx && rx);
  // One-byte header extension (RFC 8285) with a 3-byte send time, which a later stage rewrites.
  auto stamped = [](uint16_t seq, uint8_t stamp, size_t payload = 100) {
    auto p = rtp_packet(seq, 0);
    // Sets the extension bit. The 8 bytes added next are the extension header and one word, where
    // 0x22 means id 2 with 3 data bytes. The header is then 20 bytes, and packets with the same
    // number differ only in the stamp.
    p[0] |= 0x10;
    p.insert(p.end(), {0xBE, 0xDE, 0x00, 0x01, 0x22, stamp, stamp, stamp});
    for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i));
    return p;
  };
  std::vector<uint8_t> first = stamped(10, 1);
  ASSERT_TRUE((*tx)->protect_rtp_in_place(first));
  // Another packet in between shows that the resend comes from the history by number, not merely
  // from the last packet.
  ASSERT_TRUE((*tx)->protect_rtp(stamped(11, 2)));
  auto again = (*tx)->protect_rtp(stamped(10, 3));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, first);
  // The in-place version has to replace the caller's buffer with the stored bytes, so stamp 4
  // disappears.
  std::vector<uint8_t> in_place = stamped(10, 4);
  ASSERT_TRUE((*tx)->protect_rtp_in_place(in_place));
  EXPECT_EQ(in_place, first);
  auto opened = (*rx)->unprotect_rtp(*again);
  ASSERT_TRUE(opened) << opened.error().message;
  // Stamp 1 comes back, not the 3 passed in with the retransmission.
  EXPECT_EQ(*opened, stamped(10, 1));
  // A packet larger than any MTU is kept and resent the same way.
  auto large = (*tx)->protect_rtp(stamped(9, 1, 3000));
  ASSERT_TRUE(large);
  EXPECT_EQ((*tx)->protect_rtp(stamped(9, 2, 3000)).value_or(std::vector<uint8_t>{}), *large);

  // Past the window there is nothing to resend, and a new sealing is refused.
  for (uint16_t seq = 12; seq < 12 + Context::kReplayWindow; ++seq)
    ASSERT_TRUE((*tx)->protect_rtp(stamped(seq, 5)));
  // The loop ended at 1035, which puts 10 outside the window of 1024, and 1034 has taken its slot.
  EXPECT_FALSE((*tx)->protect_rtp(stamped(10, 6)));
}

// The inbound side counts what it refuses, by cause.
TEST_P(SrtpProfiles, RefusalsAreCountedByCause) {
  ProtectionProfile profile = GetParam();
  if (!profile_supported(profile)) GTEST_SKIP() << "this libsrtp2 has no AES-GCM";
  // Equal bytes give both directions the same keys, which is enough here because only packets from
  // a to b are opened.
  std::vector<uint8_t> material(keying_material_length(profile), 9);
  auto a = Session::create(profile, material, true);
  auto b = Session::create(profile, material, false);
  ASSERT_TRUE(a && b);
  auto sealed = *a->local->protect_rtp(rtp_packet(1));
  ASSERT_TRUE(b->remote->unprotect_rtp(sealed));
  EXPECT_FALSE(b->remote->unprotect_rtp(sealed));  // replay
  auto altered = *a->local->protect_rtp(rtp_packet(2));
  // The last byte of a protected RTP packet belongs to the tag.
  altered.back() ^= 1;
  EXPECT_FALSE(b->remote->unprotect_rtp(altered));
  auto rtcp = *a->local->protect_rtcp(hex("81c90001deadbeef"));
  // Byte 5 is part of the sender SSRC, which SRTCP leaves in clear but still authenticates.
  rtcp[5] ^= 1;
  EXPECT_FALSE(b->remote->unprotect_rtcp(rtcp));
  const auto& c = b->remote->counters();
  EXPECT_EQ(c.replay_failures, 1u);
  // One from the altered RTP packet and one from the RTCP packet: both kinds share the context's
  // counters.
  EXPECT_EQ(c.authentication_failures, 2u);
}

INSTANTIATE_TEST_SUITE_P(All, SrtpProfiles,
                         ::testing::Values(ProtectionProfile::kAes128CmHmacSha1_80,
                                           ProtectionProfile::kAeadAes128Gcm),
                         [](const auto& p) {
                           // Test names may hold only letters, digits and underscores, so each
                           // profile is spelled out here.
                           return p.param == ProtectionProfile::kAeadAes128Gcm
                                      ? "AeadAes128Gcm"
                                      : "Aes128CmHmacSha1_80";
                         });

TEST(Srtp, KeyingMaterialLayoutAndChecks) {
  std::vector<uint8_t> m(60);
  // Each byte equals its own offset, so the checks below read as positions in the material.
  std::iota(m.begin(), m.end(), uint8_t{0});
  auto k = split_keying_material(ProtectionProfile::kAes128CmHmacSha1_80, m);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->client.key.front(), 0);
  EXPECT_EQ(k->server.key.front(), 16);
  EXPECT_EQ(k->client.salt.front(), 32);
  EXPECT_EQ(k->server.salt.front(), 46);
  EXPECT_EQ(k->server.salt.back(), 59);
  // Keys split by the DTLS layer give the same sessions.
  auto split = Session::create(ProtectionProfile::kAes128CmHmacSha1_80, k->client, k->server);
  auto whole = Session::create(ProtectionProfile::kAes128CmHmacSha1_80, m, false);
  ASSERT_TRUE(split && whole);
  std::vector<uint8_t> packet = rtp_packet(1);
  auto sealed = split->local->protect_rtp(packet);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(whole->remote->unprotect_rtp(*sealed).value_or(std::vector<uint8_t>{}), packet);
  // One byte short of the required 60 is refused, not padded.
  EXPECT_FALSE(
      split_keying_material(ProtectionProfile::kAes128CmHmacSha1_80, std::span(m).first(59)));
  EXPECT_EQ(keying_material_length(ProtectionProfile::kAeadAes128Gcm), 56u);
  EXPECT_TRUE(profile_from_id(7));
  EXPECT_FALSE(profile_from_id(2));
  EXPECT_FALSE(
      Context::create(ProtectionProfile::kAes128CmHmacSha1_80, {{1, 2}, {3}}, Direction::kInbound));
}

}  // namespace
}  // namespace rtc::srtp
