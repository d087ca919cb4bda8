/*
 * Tests the STUN codec against published byte vectors and against messages it builds itself. The
 * vectors are decoded, read attribute by attribute and checked with the right key, and one is also
 * rebuilt and compared byte for byte. Other tests encode a message, sometimes alter the bytes, and
 * decode it again to see what survives. Malformed inputs must make decode fail.
 */
#include "rtc/stun/message.hpp"

#include <gtest/gtest.h>

#include "tq-base/bytes.hpp"
#include "tq-base/hex.hpp"

namespace rtc::stun {
namespace {

// Drops spaces and line breaks first, so the vectors below can be laid out freely.
std::vector<uint8_t> hex(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\n') clean += c;
  return tq::base::from_hex(clean).value();
}

// RFC 5769 section 2.1.
const auto kRequest =
    hex("000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573"
        "7420636c69656e7400240004 6e0001ff80290008932ff9b151263b3600060009"
        "6576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249"
        "c1b571a280280004e57a3bcf");
// RFC 5769 section 2.2.
const auto kResponseV4 =
    hex("0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563"
        "746f7220002000080001a147e112a643000800142b91f599fd9e90c38c7489f9"
        "2af9ba53f06be7d780280004c07d4c96");
// RFC 5769 section 2.3.
const auto kResponseV6 =
    hex("010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563"
        "746f7220002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014"
        "a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c");
// RFC 5769 section 2.4.
const auto kLongTerm =
    hex("000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383"
        "aae38383e382afe382b9000000150 01c662f2f3439396b39353464364f4c3334"
        "6f4c394653547679363473410014000b6578616d706c652e6f72670000080014"
        "f67024656dd64a3e02b8e0712e85c9a28ca89666");

// Used as a short-term key for the request and both response vectors; the long-term vector has its
// own credentials.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// USERNAME is 9 bytes long here and padded with three 0x20 bytes, so this also shows that decode
// accepts non-zero padding and leaves it out of the value. SOFTWARE and ICE-CONTROLLED have types
// above 0x8000, and the other types are in the known list, so unknown_required stays empty.
TEST(StunVectors, SampleRequest) {
  auto m = Message::decode(kRequest);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->method(), Method::kBinding);
  EXPECT_EQ(m->cls(), Class::kRequest);
  EXPECT_EQ(m->get_string(attr::kUsername).value(), "evtj:h6vY");
  EXPECT_EQ(m->get_string(attr::kSoftware).value(), "STUN test client");
  EXPECT_EQ(m->get_u32(attr::kPriority).value(), 0x6e0001ffu);
  EXPECT_EQ(m->get_u64(attr::kIceControlled).value(), 0x932ff9b151263b36u);
  EXPECT_TRUE(m->check_integrity(short_term_key(kPassword)));
  EXPECT_FALSE(m->check_integrity(short_term_key("wrong")));
  EXPECT_TRUE(m->check_fingerprint());
  EXPECT_TRUE(m->unknown_required().empty());
}

// Covers both address families. The IPv4 port bytes a147 become 0xA147 ^ 0x2112 = 0x8055, which is
// 32853. The IPv6 case also depends on the transaction id, which masks the last 12 address bytes.
TEST(StunVectors, ResponsesCarryTheMappedAddress) {
  struct Case {
    const std::vector<uint8_t>* bytes;
    std::string address;
  };
  const Case cases[] = {{&kResponseV4, "192.0.2.1:32853"},
                        {&kResponseV6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const auto& c : cases) {
    auto m = Message::decode(*c.bytes);
    ASSERT_TRUE(m) << c.address;
    EXPECT_EQ(m->cls(), Class::kSuccess);
    EXPECT_EQ(m->get_xor_address(attr::kXorMappedAddress)->to_string(), c.address);
    EXPECT_EQ(m->get_string(attr::kSoftware).value(), "test vector");
    EXPECT_TRUE(m->check_integrity(short_term_key(kPassword))) << c.address;
    EXPECT_TRUE(m->check_fingerprint()) << c.address;
  }
}

// This vector pads with zeros, as encode does, so it can be compared byte for byte. The request
// and response vectors pad with 0x20 and would come out different.
TEST(StunVectors, LongTermCredentialsEncodeByteForByte) {
  auto m = Message::decode(kLongTerm);
  ASSERT_TRUE(m) << m.error().message;
  // The user name as escaped UTF-8, 18 bytes, so the test doesn't depend on the source file's
  // encoding.
  const std::string user =
      "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(m->get_string(attr::kUsername).value(), user);
  EXPECT_EQ(m->get_string(attr::kRealm).value(), "example.org");
  auto key = long_term_key(user, "example.org", "TheMatrIX");
  EXPECT_TRUE(m->check_integrity(key));
  EXPECT_FALSE(m->has_fingerprint());

  // The transaction id must be reused because it is part of the header that the HMAC covers. The
  // attributes are added in the vector's order for the same reason, and fingerprint is off because
  // the vector has none.
  Message built(Method::kBinding, Class::kRequest, m->transaction_id());
  built.add_string(attr::kUsername, user);
  built.add_string(attr::kNonce, "f//499k954d6OL34oL9FSTvy64sA");
  built.add_string(attr::kRealm, "example.org");
  EXPECT_EQ(built.encode(key, false), kLongTerm);
}

TEST(StunMessage, RoundTripsAttributesAndKeepsUnknownOnes) {
  Message m = Message::request(Method::kAllocate);
  auto peer = SocketAddress::parse("[2001:db8::5]:4000").value();
  m.add_xor_address(attr::kXorPeerAddress, peer);
  m.add_error_code(438, "Stale Nonce");
  m.add_flag(attr::kUseCandidate);
  m.add_u32(attr::kLifetime, 600);
  // Three bytes force one byte of padding, which must not show up in the value read back.
  const uint8_t odd[] = {1, 2, 3};
  m.add(0x7777, odd);  // unknown, comprehension required
  m.add(0xC001, odd);  // unknown, optional
  auto key = short_term_key("pw");
  auto bytes = m.encode(key);
  ASSERT_TRUE(looks_like_stun(bytes));
  auto back = Message::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transaction_id(), m.transaction_id());
  EXPECT_EQ(back->type_name(), "Allocate request");
  EXPECT_EQ(back->get_xor_address(attr::kXorPeerAddress).value(), peer);
  EXPECT_EQ(back->get_error_code()->code, 438);
  EXPECT_EQ(back->get_error_code()->reason, "Stale Nonce");
  EXPECT_EQ(back->get_error_code()->to_string(), "438: Stale Nonce");
  EXPECT_TRUE(back->has(attr::kUseCandidate));
  EXPECT_EQ(back->get_u32(attr::kLifetime).value(), 600u);
  EXPECT_EQ(back->find(0xC001)->value, std::vector<uint8_t>(odd, odd + 3));
  // 0x7777 is below 0x8000 and not in the known list, so it is reported; 0xC001 is kept as an
  // attribute but not reported.
  EXPECT_EQ(back->unknown_required(), std::vector<uint16_t>{0x7777});
  EXPECT_TRUE(back->check_integrity(key));
  EXPECT_TRUE(back->check_fingerprint());
  EXPECT_EQ(back->get_string(attr::kRealm).error().message, kErrAttributeNotFound);
  // LIFETIME was written as 4 bytes, so reading it as 8 must give the size error rather than the
  // not-found one.
  EXPECT_EQ(back->get_u64(attr::kLifetime).error().message, kErrAttributeSizeInvalid);
}

TEST(StunMessage, TamperingBreaksIntegrityAndFingerprint) {
  Message m = Message::request(Method::kBinding);
  m.add_string(attr::kUsername, "a:b");
  auto bytes = m.encode(short_term_key("secret"));
  // Offset 24 is the 20-byte message header plus the 4-byte attribute header, so this flips a bit
  // in the first value byte. Lengths stay intact, which is why decode still succeeds and only the
  // two checks fail.
  bytes[24] ^= 1;  // inside USERNAME
  auto back = Message::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->check_integrity(short_term_key("secret")));
  EXPECT_FALSE(back->check_fingerprint());
}

TEST(StunMessage, AttributesAfterIntegrityAreIgnored) {
  Message m = Message::request(Method::kBinding);
  m.add_string(attr::kUsername, "a:b");
  // Encoded without FINGERPRINT, because decode refuses an attribute that follows one and the test
  // would stop there.
  auto signed_bytes = m.encode(short_term_key("secret"), false);
  // Someone without the key appends USE-CANDIDATE after MESSAGE-INTEGRITY.
  signed_bytes.insert(signed_bytes.end(), {0x00, 0x25, 0x00, 0x00});
  // Without a new length decode would reject the message for its size. It grows from 52 to 56
  // bytes, so the field becomes 36. check_integrity puts back 32, the value the HMAC was made
  // with, and still passes.
  tq::base::store_be16(signed_bytes.data() + 2,
                       static_cast<uint16_t>(signed_bytes.size() - kHeaderSize));
  auto back = Message::decode(signed_bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->check_integrity(short_term_key("secret")));
  EXPECT_FALSE(back->has(attr::kUseCandidate));
}

// The empty input fails when the header fields are read. The 19-byte one gets past those reads and
// is stopped by the comparison of length and total size, before the id is read.
TEST(StunMessage, RefusesMalformedInput) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      hex("000100002112a4420000000000000000000000"),                  // 19 bytes
      hex("000100002112a443000000000000000000000000"),                // bad cookie
      hex("c00100002112a442000000000000000000000000"),                // top bits
      hex("000100042112a442000000000000000000000000"),                // length past end
      hex("000100082112a44200000000000000000000000000060008616263"),  // truncated attribute
      hex("000100102112a4420000000000000000000000008028000400000000"
          "00060000"),  // after FP
  };
  // Passes on any decode error without comparing its text; the index tells which case failed.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(Message::decode(cases[i])) << i;
}

TEST(StunMessage, TypeNames) {
  EXPECT_EQ(type_name(Method::kBinding, Class::kSuccess), "Binding success response");
  EXPECT_EQ(type_name(Method::kRefresh, Class::kError), "Refresh error response");
  EXPECT_EQ(type_name(Method::kData, Class::kIndication), "Data indication");
  // Method 0x008 with class 3 encodes as 0x118, so both class bits must be separated from the
  // method again. encode runs with its defaults: no integrity, FINGERPRINT added.
  Message m(Method::kCreatePermission, Class::kError, {});
  auto back = Message::decode(m.encode());
  EXPECT_EQ(back->method(), Method::kCreatePermission);
  EXPECT_EQ(back->cls(), Class::kError);
}

}  // namespace
}  // namespace rtc::stun
