// Ristretto255 against the RFC 9496 vectors and against libsodium on random inputs, on the
// serial and (where the processor has it) the vector path.
#include "tq-core/pake/ristretto.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tq-base/hex.hpp"

namespace tq::core::ristretto {
namespace {

std::string hex(std::span<const uint8_t> b) { return base::to_hex(b); }

// Turns a hex constant into a fixed-size array. It returns a value, so it can't use ASSERT: text
// that is malformed or of the wrong length records a failure and yields zeros, and the test runs
// on.
template <size_t N>
std::array<uint8_t, N> unhex(std::string_view text) {
  const auto v = base::from_hex(text);
  EXPECT_TRUE(v && v->size() == N) << text;
  std::array<uint8_t, N> out{};
  if (v && v->size() == N) std::copy(v->begin(), v->end(), out.begin());
  return out;
}

// Scalars are little-endian, so setting byte 0 gives exactly the value k.
Scalar small_scalar(uint8_t k) {
  Scalar s{};
  s[0] = k;
  return s;
}

template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> a;
  randombytes_buf(a.data(), N);
  return a;
}

// libsodium draws from 1 to L - 1, never zero, so multiplying a non-identity point by it cannot
// give the identity, which crypto_scalarmult_ristretto255 reports as an error.
Scalar random_scalar() {
  Scalar s;
  crypto_core_ristretto255_scalar_random(s.data());
  return s;
}

Encoding random_point_encoding() {
  Encoding e;
  crypto_core_ristretto255_random(e.data());
  return e;
}

// The point comes straight from the map, so its Z need not be 1, unlike that of a decoded point.
ExtendedPoint random_point() { return ristretto_from_uniform_bytes(random_array<64>()); }

// One way to multiply a point by a scalar. Check available before calling mul, since the vector
// code needs instructions that the processor may lack.
struct MulPath {
  const char* name;
  std::function<ExtendedPoint(const ExtendedPoint&, const Scalar&)> mul;
  bool available;
};

// The vector entry stays in the list even when it can't run, and callers skip it. The "dispatch"
// entry is the public scalar_mul, tested alongside the two implementations.
std::vector<MulPath> mul_paths() {
  return {{"serial", detail::scalar_mul_serial, true},
          {"vector", detail::scalar_mul_vector, detail::vector_path_available()},
          {"dispatch", scalar_mul, true}};
}

class RistrettoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// RFC 9496 appendix A.1: B * 0 .. B * 15.
constexpr const char* kMultiples[16] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
    "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
    "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
    "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
    "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
    "f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403",
    "44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d",
    "903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c",
    "02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031",
    "20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f",
    "bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42",
    "e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460",
    "aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f",
    "46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e",
    "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e",
};

TEST_F(RistrettoTest, MultiplesOfTheGeneratorOnEveryPath) {
  // At the top of pass k this holds k * B, built by additions alone, so the table also checks
  // point_add apart from the multiplications.
  ExtendedPoint acc = identity();
  for (uint8_t k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(hex(ristretto_compress(acc)), kMultiples[k]);
    EXPECT_EQ(hex(ristretto_compress(basepoint_mul(small_scalar(k)))), kMultiples[k]);
    for (const MulPath& path : mul_paths()) {
      if (!path.available) continue;
      EXPECT_EQ(hex(ristretto_compress(path.mul(generator(), small_scalar(k)))), kMultiples[k])
          << path.name;
    }
    // Decoding each and encoding again is the identity map on valid encodings.
    const auto dec = ristretto_decompress(unhex<32>(kMultiples[k]));
    // Stops here on failure because the next line dereferences the result.
    ASSERT_TRUE(dec);
    EXPECT_EQ(hex(ristretto_compress(*dec)), kMultiples[k]);
    // Comes after the checks so that pass 0 sees the identity. In pass 1 it adds B to B, so
    // point_add must also handle two equal points.
    acc = point_add(acc, generator());
  }
}

// RFC 9496 appendix A.2, plus bit 255 set and the bytes of p.
constexpr const char* kInvalid[] = {
    // non-canonical field encodings
    "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    // negative field elements
    "0100000000000000000000000000000000000000000000000000000000000000",
    "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ed57ffd8c914fb201471d1c3d245ce3c746fcbe63a3679d51b6a516ebebe0e20",
    "c34c4e1826e5d403b78e246e88aa051c36ccf0aafebffe137d148a2bf9104562",
    "c940e5a4404157cfb1628b108db051a8d439e1a421394ec4ebccb9ec92a8ac78",
    "47cfc5497c53dc8e61c91d17fd626ffb1c49e2bca94eed052281b510b1117a24",
    "f1c6165d33367351b0da8f6e4511010c68174a03b6581212c71c0e1d026c3c72",
    "87260f7a2f12495118360f02c26a470f450dadf34a413d21042b43b9d93e1309",
    // non-square x^2
    "26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371",
    "4eac077a713c57b4f4397629a4145982c661f48044dd3f96427d40b147d9742f",
    "de6a7b00deadc788eb6b6c8d20c0ae96c2f2019078fa604fee5b87d6e989ad7b",
    "bcab477be20861e01e4a0e295284146a510150d9817763caf1a6f4b422d67042",
    "2a292df7e32cababbd9de088d1d1abec9fc0440f637ed2fba145094dc14bea08",
    "f4a9e534fc0d216c44b218fa0c42d99635a0127ee2e53c712f70609649fdff22",
    "8268436f8c4126196cf64b3c7ddbda90746a378625f9813dd9b8457077256731",
    "2810e5cbc2cc4d4eece54f61c6f69758e289aa7ab440b3cbeaa21995c2f4232b",
    // negative xy value
    "3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e",
    "a45fdc55c76448c049a1ab33f17023edfb2be3581e9c7aade8a6125215e04220",
    "d483fe813c6ba647ebbfd3ec41adca1c6130c2beeee9d9bf065c8d151c5f396e",
    "8a2e1d30050198c65a54483123960ccc38aef6848e1ec8f5f780e8523769ba32",
    "32888462f8b486c68ad7dd9610be5192bbeaf3b443951ac1a8118419d9fa097b",
    "227142501b9d4355ccba290404bde41575b037693cef1f438c47f8fbf35d1165",
    "5c37cc491da847cfeb9281d407efc41e15144c876e0170b499a96a22ed31e01e",
    "445425117cb8c90edcbc7c1cc0e74f747f2c1efa5630a967c64f287792a48a4b",
    // s = -1, which gives y = 0
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    // a valid encoding (B) with bit 255 set
    "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2df6",
};

TEST_F(RistrettoTest, RefusesEveryInvalidEncoding) {
  for (const char* text : kInvalid) {
    // Bit 255 is the top bit of byte 31. Two rows have it set, the first (last byte ff) and the
    // last (76 turned into f6), and for these only our decoder is checked.
    const auto bytes = unhex<32>(text);
    EXPECT_FALSE(ristretto_decompress(bytes)) << text;
    // Debian's libsodium (1.0.18) ignores bit 255, which the RFC refuses.
    if ((bytes[31] & 0x80) == 0) {
      EXPECT_EQ(crypto_core_ristretto255_is_valid_point(bytes.data()), 0) << text;
    }
  }
}

TEST_F(RistrettoTest, IdentityEncodesAsZeroBytes) {
  EXPECT_EQ(ristretto_compress(identity()), Encoding{});
  const auto dec = ristretto_decompress(Encoding{});
  ASSERT_TRUE(dec);
  // Compares group elements and not coordinates, as many coordinate sets stand for the same
  // element. The result is an unsigned 1 or 0, hence 1u.
  EXPECT_EQ(point_equal(*dec, identity()), 1u);
}

// RFC 9496 appendix A.3: element derivation from SHA-512 of these labels.
TEST_F(RistrettoTest, HashToGroupVectors) {
  struct Case {
    const char* label;
    const char* encoding;
  };
  const Case cases[] = {
      {"Ristretto is traditionally a short shot of espresso coffee",
       "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"},
      {"made with the normal amount of ground coffee but extracted with",
       "f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b"},
      {"about half the amount of water in the same amount of time",
       "006ccd2a9e6867e6a2c5cea83d3302cc9de128dd2a9a57dd8ee7b9d7ffe02826"},
      {"by using a finer grind.",
       "f8f0c87cf237953c5890aec3998169005dae3eca1fbb04548c635953c817f92a"},
      {"This produces a concentrated shot of coffee per volume.",
       "ae81e7dedf20a497e10c304a765c1767a42d6e06029758d2d7e8ef7cc4c41179"},
      {"Just pulling a normal shot short will produce a weaker shot",
       "e2705652ff9f5e44d3e841bf1c251cf7dddb77d140870d1ab2ed64f1a9ce8628"},
      {"and is not a Ristretto as some believe.",
       "80bd07262511cdde4863f8a7434cef696750681cb9510eea557088f76d9e5065"},
  };
  for (const Case& c : cases) {
    // SHA-512 fills all 64 bytes that ristretto_from_uniform_bytes consumes. It comes from OpenSSL
    // here, so this test doesn't lean on libsodium.
    std::array<uint8_t, 64> h;
    SHA512(reinterpret_cast<const uint8_t*>(c.label), std::strlen(c.label), h.data());
    EXPECT_EQ(hex(ristretto_compress(ristretto_from_uniform_bytes(h))), c.encoding) << c.label;
  }
}

TEST_F(RistrettoTest, WideReductionEdgeCases) {
  std::array<uint8_t, 64> wide{};
  EXPECT_EQ(scalar_from_wide_bytes(wide), Scalar{});
  // The group order L in little-endian form. Placed in the low half over a zero high half, the
  // wide value is exactly L and must reduce to 0, not stay L.
  const auto l = unhex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::copy(l.begin(), l.end(), wide.begin());
  EXPECT_EQ(scalar_from_wide_bytes(wide), Scalar{});
  // The largest possible input, 2^512 - 1.
  wide.fill(0xFF);
  EXPECT_EQ(hex(scalar_from_wide_bytes(wide)),
            "000f9c44e31106a447938568a71b0ed065bef517d273ecce3d9a307c1b419903");
}

TEST_F(RistrettoTest, WideReductionAgreesWithLibsodium) {
  for (int i = 0; i < 4000; ++i) {
    auto wide = random_array<64>();
    // Of every four passes, one has a high half of all ones, one has a zero low half and so a
    // multiple of 2^256, and two are fully random.
    if (i % 4 == 1) std::fill(wide.begin() + 32, wide.end(), 0xFF);  // near the top
    if (i % 4 == 2) std::fill(wide.begin(), wide.begin() + 32, 0);
    Scalar expected;
    crypto_core_ristretto255_scalar_reduce(expected.data(), wide.data());
    // The inputs are random, so the message prints the bytes needed to repeat a mismatch.
    ASSERT_EQ(hex(scalar_from_wide_bytes(wide)), hex(expected)) << hex(wide);
  }
}

TEST_F(RistrettoTest, RecodingReproducesTheScalarWithSmallDigits) {
  std::vector<Scalar> scalars;
  // Repeated patterns put the same nibble pair in each byte. A nibble of 7 or 8 sits at the edge
  // of the digit range, and 0xFF holds the largest nibbles.
  for (uint8_t b : std::initializer_list<uint8_t>{0x00, 0x08, 0x77, 0x88, 0xF8, 0xFF}) {
    Scalar s;
    s.fill(b);
    // Keeps the top nibble at 7 or less, so even with a carry coming in the last digit is at most
    // 8 and nothing is carried out of the 64 digits.
    s[31] &= 0x7F;  // below 2^255
    scalars.push_back(s);
  }
  // The comma makes both steps the loop body, so each random scalar also has its top bit cleared.
  for (int i = 0; i < 200; ++i) scalars.push_back(random_array<32>()), scalars.back()[31] &= 0x7F;
  for (const Scalar& s : scalars) {
    const auto d = scalar_recode_radix16(s);
    // Rebuild s from the digits as a little-endian integer with signed carries.
    int carry = 0;
    Scalar rebuilt{};
    for (int i = 0; i < 64; ++i) {
      // A digit outside this range would break the bound that the recoding promises, even if the
      // sum below still came out right.
      ASSERT_GE(d[i], -8);
      ASSERT_LE(d[i], 8);
    }
    for (int byte = 0; byte < 32; ++byte) {
      // Digit i weighs 16^i, so two digits make one byte. Digits -8 and 0 give v = -8: the shift
      // yields a carry of -1 and the mask yields 0xF8, and the next byte is then lowered by one.
      // With digits in [-8, 8], v stays within -137..136, so the carry is -1 or 0.
      int v = d[2 * byte] + 16 * d[2 * byte + 1] + carry;
      carry = v >> 8;  // arithmetic: floor division
      rebuilt[byte] = static_cast<uint8_t>(v & 0xFF);
    }
    // A leftover carry would mean that the digits sum to s only modulo 2^256.
    EXPECT_EQ(carry, 0);
    EXPECT_EQ(rebuilt, s) << hex(s);
  }
}

TEST_F(RistrettoTest, MultiplicationEdgeScalars) {
  // L - 1 acts as -1, because L times any element is the identity. Multiplying by it must
  // therefore give the negated point, computed below as identity - p.
  const Scalar l_minus_1 =
      unhex<32>("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  for (int i = 0; i < 8; ++i) {
    const ExtendedPoint p = random_point();
    const Encoding neg = ristretto_compress(point_sub(identity(), p));
    for (const MulPath& path : mul_paths()) {
      if (!path.available) continue;
      SCOPED_TRACE(path.name);
      EXPECT_EQ(ristretto_compress(path.mul(p, Scalar{})), Encoding{});
      EXPECT_EQ(ristretto_compress(path.mul(p, small_scalar(1))), ristretto_compress(p));
      EXPECT_EQ(ristretto_compress(path.mul(p, l_minus_1)), neg);
    }
    // basepoint_mul is a separate function outside mul_paths, so it needs its own check at this
    // edge.
    EXPECT_EQ(ristretto_compress(basepoint_mul(l_minus_1)),
              ristretto_compress(point_sub(identity(), generator())));
  }
}

// The same point in other coordinates (every coordinate times -1, whose limbs are near
// their largest), and scalars whose digits are all at the ends of [-8, 8].
TEST_F(RistrettoTest, PathsAgreeOnExtremeLimbsAndDigits) {
  std::vector<Scalar> scalars;
  for (uint8_t b : std::initializer_list<uint8_t>{0x88, 0x77, 0xF8, 0x8F}) {
    Scalar sc;
    sc.fill(b);
    // The top byte of L is 0x10, so 0x0F there keeps the scalar below L whatever the other bytes
    // are.
    sc[31] = 0x0F;  // below L
    scalars.push_back(sc);
  }
  for (int i = 0; i < 20; ++i) {
    const ExtendedPoint p = random_point();
    // Negating all four coordinates leaves X/Z, Y/Z and T/Z as they were, so this is the same
    // point in different limbs.
    const ExtendedPoint scaled{fe_neg(p.X), fe_neg(p.Y), fe_neg(p.Z), fe_neg(p.T)};
    // The first four passes use the crafted scalars and the other sixteen random ones. The bound
    // must follow the length of the list above.
    const Scalar s = i < 4 ? scalars[i] : random_scalar();
    Encoding expected;
    const Encoding p_enc = ristretto_compress(p);
    // libsodium multiplies the encoding of p while the paths get the negated coordinates, so they
    // agree only if the result does not depend on the representation.
    ASSERT_EQ(crypto_scalarmult_ristretto255(expected.data(), s.data(), p_enc.data()), 0);
    for (const MulPath& path : mul_paths()) {
      if (!path.available) continue;
      EXPECT_EQ(hex(ristretto_compress(path.mul(scaled, s))), hex(expected)) << path.name;
    }
  }
}

TEST_F(RistrettoTest, VectorPathIsChosenWhenTheProcessorHasAvx2) {
  // The builtin returns some nonzero integer, not necessarily 1, so it is cast to bool before the
  // comparison.
  EXPECT_EQ(detail::vector_path_available(), static_cast<bool>(__builtin_cpu_supports("avx2")));
}

TEST_F(RistrettoTest, GroupOperationsAgreeWithLibsodium) {
  for (int i = 0; i < 1000; ++i) {
    const auto h1 = random_array<64>(), h2 = random_array<64>();
    Encoding e1, e2, sum, diff;
    // Both libraries map the same 64 bytes, so e1 and p1 are the same element, as are e2 and p2.
    crypto_core_ristretto255_from_hash(e1.data(), h1.data());
    crypto_core_ristretto255_from_hash(e2.data(), h2.data());
    const ExtendedPoint p1 = ristretto_from_uniform_bytes(h1);
    const ExtendedPoint p2 = ristretto_from_uniform_bytes(h2);
    // Checks the map before the sums, so that a mismatch further down points at the addition or
    // subtraction.
    ASSERT_EQ(hex(ristretto_compress(p1)), hex(e1));
    crypto_core_ristretto255_add(sum.data(), e1.data(), e2.data());
    crypto_core_ristretto255_sub(diff.data(), e1.data(), e2.data());
    ASSERT_EQ(hex(ristretto_compress(point_add(p1, p2))), hex(sum));
    ASSERT_EQ(hex(ristretto_compress(point_sub(p1, p2))), hex(diff));
    // Decoding agrees on valid encodings and on random bytes (mostly invalid).
    const auto dec = ristretto_decompress(sum);
    ASSERT_TRUE(dec);
    ASSERT_EQ(ristretto_compress(*dec), sum);
    auto junk = random_array<32>();
    // Clears bit 255 on half the passes; left random, it would have about half of the junk refused
    // before any other rule was tested.
    if (i % 2 == 0) junk[31] &= 0x7F;
    // The bit test is part of the expectation because libsodium may ignore bit 255, whereas our
    // decoder must refuse it.
    const bool sodium_valid =
        (junk[31] & 0x80) == 0 && crypto_core_ristretto255_is_valid_point(junk.data()) == 1;
    ASSERT_EQ(ristretto_decompress(junk).has_value(), sodium_valid) << hex(junk);
  }
}

TEST_F(RistrettoTest, MultiplicationsAgreeWithLibsodium) {
  const std::vector<MulPath> paths = mul_paths();
  for (int i = 0; i < 2000; ++i) {
    const Scalar s = random_scalar();
    // Half the points come decoded (Z = 1), half straight from the map (any Z).
    const ExtendedPoint p = i % 2 ? ristretto_from_uniform_bytes(random_array<64>())
                                  : *ristretto_decompress(random_point_encoding());
    // Encoding removes the difference between the two kinds of Z, so libsodium gets the same
    // element whichever way p was made.
    const Encoding p_enc = ristretto_compress(p);
    Encoding expected, expected_base;
    ASSERT_EQ(crypto_scalarmult_ristretto255(expected.data(), s.data(), p_enc.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ristretto255_base(expected_base.data(), s.data()), 0);
    ASSERT_EQ(hex(ristretto_compress(basepoint_mul(s))), hex(expected_base)) << hex(s);
    for (const MulPath& path : paths) {
      if (!path.available) continue;
      // The message names the path and prints the scalar and the encoded point, which are enough
      // to repeat a mismatch from random inputs.
      ASSERT_EQ(hex(ristretto_compress(path.mul(p, s))), hex(expected))
          << path.name << " " << hex(s) << " " << hex(p_enc);
    }
  }
}

}  // namespace
}  // namespace tq::core::ristretto
