/*
 * Checks the Base64 and hex converters in both directions: known pairs, round trips of binary
 * data, and malformed text that the decoders have to refuse.
 */
#include "tq-base/base64.hpp"

#include <gtest/gtest.h>

#include "tq-base/hex.hpp"

namespace tq::base {
namespace {

struct Vector {
  std::string_view bytes;
  std::string_view text;
};

// RFC 4648 section 10.
constexpr Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsRoundTrip) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64_encode(v.bytes), v.text);
    auto decoded = base64_decode(v.text);
    // Stops the test here on a refusal, because the next line reads the decoded bytes.
    ASSERT_TRUE(decoded) << v.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), v.bytes);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // The lengths run 0, 37, 74 up to 222. Their remainders modulo three cover 0, 1 and 2, so the
  // forms with no, one and two padding characters are all met.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::span<const uint8_t> part(all.data(), n);
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<uint8_t>(part.begin(), part.end()));
  }
}

TEST(Base64, StrictDecoderRefuses) {
  // For the unused bits: 'g' is 32 (100000) and 'h' is 33 (100001). A single byte takes just the
  // top two bits of the second character, so the low four must be zero, which holds for "Zg==" but
  // not for "Zh==".
  constexpr std::string_view kRefused[] = {
      "Zg",      // one byte without its padding
      "Zg=",     // length not a multiple of four
      "Zg===",   // surplus padding
      "Zh==",    // unused bits set
      "Zm9=",    // unused bits set with one pad
      "Zm9v\n",  // line break
      "Zm-v",    // URL-safe alphabet
      "Zm_v",
      "=Zm9",  // padding first
      "Zm=v",  // padding inside
      "Z===",   "Zm9v Zm9v",
  };
  for (auto text : kRefused) EXPECT_FALSE(base64_decode(text)) << text;
}

TEST(Hex, RoundTripAndRefusals) {
  const std::vector<uint8_t> bytes{0x00, 0xAB, 0x7F, 0xFF};
  EXPECT_EQ(to_hex(bytes), "00ab7fff");
  EXPECT_EQ(to_hex(bytes, HexCase::kUpper), "00AB7FFF");
  EXPECT_EQ(to_hex_colon(bytes), "00:AB:7F:FF");
  // Digits of either case are read, even mixed; an odd count or a non-digit is refused.
  EXPECT_EQ(from_hex("00Ab7fFF"), bytes);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

}  // namespace
}  // namespace tq::base
