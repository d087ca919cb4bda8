/*
 * Gives field elements a unique byte form and rests the parity, zero and equality tests on it,
 * since equal values can sit in different limbs. Inversion and the square-root ratio raise to
 * fixed powers through one shared chain. The ratio then compares its candidate root with the
 * possible outcomes and corrects it by masks, not branches.
 */
#include "tq-core/pake/field25519.hpp"

namespace tq::core::ristretto {
namespace {

uint64_t load64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// 1 when every byte of a equals the byte of b, combined over all 32 bytes.
uint64_t bytes_equal32(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  uint64_t acc = 0;
  for (int i = 0; i < 32; ++i) acc |= static_cast<uint64_t>(a[i] ^ b[i]);
  return ct_is_zero(acc);
}

}  // namespace

std::array<uint8_t, 32> fe_to_bytes(const FieldElement& in) {
  // The first pass can leave l[0] above 51 bits through its 19-fold wrap; the second brings every
  // limb under 2^51. The value is then below p + 19, so taking p away once is enough.
  FieldElement a = fe_carry(fe_carry(in));
  // q = 1 exactly when the value is at least p: value + 19 reaches 2^255.
  uint64_t q = (a.l[0] + 19) >> 51;
  q = (a.l[1] + q) >> 51;
  q = (a.l[2] + q) >> 51;
  q = (a.l[3] + q) >> 51;
  q = (a.l[4] + q) >> 51;
  // For p itself, l[0] + 19 is 2^51 and the carry runs through every limb, so q is 1 and the
  // output is zero.
  a.l[0] += 19 * q;
  a.l[1] += a.l[0] >> 51;
  a.l[0] &= kLimbMask;
  a.l[2] += a.l[1] >> 51;
  a.l[1] &= kLimbMask;
  a.l[3] += a.l[2] >> 51;
  a.l[2] &= kLimbMask;
  a.l[4] += a.l[3] >> 51;
  a.l[3] &= kLimbMask;
  a.l[4] &= kLimbMask;  // drops 2^255, which took away p together with the 19 above
  std::array<uint8_t, 32> out{};
  const uint64_t w0 = a.l[0] | (a.l[1] << 51);
  const uint64_t w1 = (a.l[1] >> 13) | (a.l[2] << 38);
  const uint64_t w2 = (a.l[2] >> 26) | (a.l[3] << 25);
  const uint64_t w3 = (a.l[3] >> 39) | (a.l[4] << 12);
  const uint64_t words[4] = {w0, w1, w2, w3};
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 8; ++b) out[8 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  return out;
}

FieldElement fe_from_bytes(std::span<const uint8_t, 32> bytes) {
  const uint8_t* p = bytes.data();
  // Limb i starts at bit 51 * i, such as 51 = 6 * 8 + 3. The last load begins at byte 24 because
  // eight bytes from 25 would pass the end.
  return {{load64_le(p) & kLimbMask, (load64_le(p + 6) >> 3) & kLimbMask,
           (load64_le(p + 12) >> 6) & kLimbMask, (load64_le(p + 19) >> 1) & kLimbMask,
           (load64_le(p + 24) >> 12) & kLimbMask}};
}

uint64_t fe_is_negative(const FieldElement& a) { return fe_to_bytes(a)[0] & 1; }

uint64_t fe_is_zero(const FieldElement& a) {
  return bytes_equal32(fe_to_bytes(a), std::array<uint8_t, 32>{});
}

uint64_t fe_equal(const FieldElement& a, const FieldElement& b) {
  return bytes_equal32(fe_to_bytes(a), fe_to_bytes(b));
}

namespace {

// z^(2^250 - 1), the common trunk of both power chains; z^11 is left in z11 on the way.
FieldElement pow_2_250_minus_1(const FieldElement& z, FieldElement& z11) {
  FieldElement t0 = fe_sq(z);        // 2
  FieldElement t1 = fe_sq_n(t0, 2);  // 8
  t1 = fe_mul(z, t1);                // 9
  z11 = fe_mul(t0, t1);              // 11
  t0 = fe_mul(t1, fe_sq(z11));       // 2^5 - 1
  // Squaring n times multiplies the exponent by 2^n: 31 * 32 + 31 = 1023.
  t1 = fe_sq_n(t0, 5);
  t0 = fe_mul(t1, t0);  // 2^10 - 1
  t1 = fe_sq_n(t0, 10);
  t1 = fe_mul(t1, t0);  // 2^20 - 1
  FieldElement t2 = fe_sq_n(t1, 20);
  t1 = fe_mul(t2, t1);  // 2^40 - 1
  t1 = fe_sq_n(t1, 10);
  t0 = fe_mul(t1, t0);  // 2^50 - 1
  t1 = fe_sq_n(t0, 50);
  t1 = fe_mul(t1, t0);  // 2^100 - 1
  t2 = fe_sq_n(t1, 100);
  t1 = fe_mul(t2, t1);  // 2^200 - 1
  t1 = fe_sq_n(t1, 50);
  return fe_mul(t1, t0);  // 2^250 - 1
}

}  // namespace

FieldElement fe_pow22523(const FieldElement& z) {
  FieldElement z11;
  return fe_mul(fe_sq_n(pow_2_250_minus_1(z, z11), 2), z);  // 2^252 - 3
}

FieldElement fe_invert(const FieldElement& z) {
  FieldElement z11;
  return fe_mul(fe_sq_n(pow_2_250_minus_1(z, z11), 5), z11);  // 2^255 - 21
}

SqrtRatio fe_sqrt_ratio_m1(const FieldElement& u, const FieldElement& v) {
  const FieldElement v3 = fe_mul(fe_sq(v), v);
  const FieldElement v7 = fe_mul(fe_sq(v3), v);
  // For nonzero inputs, v * r^2 is u times 1, -1, kSqrtM1 or -kSqrtM1.
  FieldElement r = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  const FieldElement check = fe_mul(v, fe_sq(r));
  const FieldElement neg_u = fe_neg(u);
  const uint64_t correct_sign = fe_equal(check, u);
  const uint64_t flipped_sign = fe_equal(check, neg_u);
  const uint64_t flipped_sign_i = fe_equal(check, fe_mul(neg_u, kSqrtM1));
  const FieldElement r_prime = fe_mul(kSqrtM1, r);
  // Multiplying r by kSqrtM1 negates r^2, which repairs a flipped sign. When u / v is not a
  // square, the result is a root of kSqrtM1 * u / v; for v = 0 and nonzero u it is zero with
  // was_square 0.
  fe_cmov(r, r_prime, mask_from_bit(flipped_sign | flipped_sign_i));
  return {correct_sign | flipped_sign, fe_abs(r)};
}

}  // namespace tq::core::ristretto
