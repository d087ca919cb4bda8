// Encoding, decoding, the one-way map and point addition (RFC 9496 section 4.3).
#include "tq-core/pake/ristretto.hpp"

#include "tq-core/pake/point_forms.hpp"

namespace tq::core::ristretto {

// x = 0 and y = 1 with Z = 1, hence T = x y = 0.
ExtendedPoint identity() { return {fe_zero(), fe_one(), fe_one(), fe_zero()}; }

ExtendedPoint generator() {
  // Decoded once, at the first call; the language makes this initialisation thread-safe. The
  // dereference relies on the constant being a valid encoding.
  static const ExtendedPoint g = [] {
    constexpr Encoding kEncoded = {0xe2, 0xf2, 0xae, 0x0a, 0x6a, 0xbc, 0x4e, 0x71, 0xa8, 0x84, 0xa9,
                                   0x61, 0xc5, 0x00, 0x51, 0x5f, 0x58, 0xe3, 0x0b, 0x6a, 0xa5, 0x82,
                                   0xdd, 0x8d, 0xb6, 0xa6, 0x59, 0x45, 0xe0, 0x8d, 0x2d, 0x76};
    return *ristretto_decompress(kEncoded);
  }();
  return g;
}

std::optional<ExtendedPoint> ristretto_decompress(std::span<const uint8_t, 32> bytes) {
  const FieldElement s = fe_from_bytes(bytes);
  // Canonical: encoding s again gives the same 32 bytes (rejects bit 255 and values >= p).
  const Encoding again = fe_to_bytes(s);
  // Differences are gathered over all 32 bytes with no early exit. diff stays within 0..255, small
  // enough for ct_eq_small: 0 - 1 wraps and sets the top bit, giving 1, while 255 - 1 = 254 gives
  // 0.
  uint64_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<uint64_t>(again[i] ^ bytes[i]);
  const uint64_t canonical = ct_eq_small(diff, 0);
  const uint64_t s_negative = fe_is_negative(s);

  const FieldElement ss = fe_sq(s);
  const FieldElement u1 = fe_sub(fe_one(), ss);
  const FieldElement u2 = fe_add(fe_one(), ss);
  const FieldElement u2_sqr = fe_sq(u2);
  const FieldElement v = fe_sub(fe_neg(fe_mul(kD, fe_sq(u1))), u2_sqr);
  // One inverse square root serves both denominators. With root = 1/sqrt(v u2^2), den_x is
  // 1/sqrt(v) up to sign and den_y is 1/u2, so x = |2s / sqrt(v)| and y = (1 - s^2) / (1 + s^2).
  const SqrtRatio inv = fe_sqrt_ratio_m1(fe_one(), fe_mul(v, u2_sqr));
  const FieldElement den_x = fe_mul(inv.root, u2);
  const FieldElement den_y = fe_mul(fe_mul(inv.root, den_x), v);
  const FieldElement s2 = fe_add(s, s);
  const FieldElement x = fe_abs(fe_mul(s2, den_x));
  const FieldElement y = fe_mul(u1, den_y);
  const FieldElement t = fe_mul(x, y);

  // Each term is a 0 or 1 bit, and ^ 1 inverts it. The sign conditions leave one accepted encoding
  // per element, which lets both ends hash received bytes as they are.
  const uint64_t ok =
      canonical & (s_negative ^ 1) & inv.was_square & (fe_is_negative(t) ^ 1) & (fe_is_zero(y) ^ 1);
  // Whether a received encoding decodes is public: the only branch here.
  if (value_barrier(ok) == 0) return std::nullopt;
  return ExtendedPoint{x, y, fe_one(), t};
}

Encoding ristretto_compress(const ExtendedPoint& p) {
  const FieldElement u1 = fe_mul(fe_add(p.Z, p.Y), fe_sub(p.Z, p.Y));
  const FieldElement u2 = fe_mul(p.X, p.Y);
  const SqrtRatio inv = fe_sqrt_ratio_m1(fe_one(), fe_mul(u1, fe_sq(u2)));
  const FieldElement den1 = fe_mul(inv.root, u1);
  const FieldElement den2 = fe_mul(inv.root, u2);
  // The root cancels out: den1 den2 T = T / (X Y), and since X Y = Z T this is 1/Z, with no
  // separate inversion.
  const FieldElement z_inv = fe_mul(fe_mul(den1, den2), p.T);
  const FieldElement ix0 = fe_mul(p.X, kSqrtM1);
  const FieldElement iy0 = fe_mul(p.Y, kSqrtM1);
  const FieldElement enchanted_denominator = fe_mul(den1, kInvSqrtAMinusD);
  // Several curve points stand for one group element. When x y is negative, the point is replaced
  // by (iY, iX) with the matching denominator, so that all of them encode alike. Masks replace
  // branches because the shared point k passes through here.
  const uint64_t rotate = mask_from_bit(fe_is_negative(fe_mul(p.T, z_inv)));
  FieldElement x = p.X;
  FieldElement y = p.Y;
  FieldElement den_inv = den2;
  fe_cmov(x, iy0, rotate);
  fe_cmov(y, ix0, rotate);
  fe_cmov(den_inv, enchanted_denominator, rotate);
  // Must follow the moves above: the sign test has to see the x that was chosen, not the original
  // one.
  fe_cneg(y, mask_from_bit(fe_is_negative(fe_mul(x, z_inv))));
  // fe_abs picks the non-negative s, the only sign that ristretto_decompress accepts.
  return fe_to_bytes(fe_abs(fe_mul(den_inv, fe_sub(p.Z, y))));
}

ExtendedPoint ristretto_map(const FieldElement& t) {
  const FieldElement one = fe_one();
  const FieldElement r = fe_mul(kSqrtM1, fe_sq(t));
  const FieldElement u = fe_mul(fe_add(r, one), kOneMinusDSq);
  const FieldElement v = fe_mul(fe_sub(fe_neg(one), fe_mul(r, kD)), fe_add(r, kD));
  SqrtRatio sr = fe_sqrt_ratio_m1(u, v);
  // Both outcomes are computed and the mask selects one, so the flow does not depend on t. For a
  // non-square ratio, s becomes -|s t| and c becomes r in place of -1.
  const uint64_t not_square = mask_from_bit(sr.was_square ^ 1);
  FieldElement s = sr.root;
  const FieldElement s_prime = fe_neg(fe_abs(fe_mul(s, t)));
  fe_cmov(s, s_prime, not_square);
  FieldElement c = fe_neg(one);
  fe_cmov(c, r, not_square);
  const FieldElement n = fe_sub(fe_mul(fe_mul(c, fe_sub(r, one)), kDMinusOneSq), v);
  const FieldElement s_sq = fe_sq(s);
  const FieldElement w0 = fe_mul(fe_add(s, s), v);
  const FieldElement w1 = fe_mul(n, kSqrtAdMinusOne);
  const FieldElement w2 = fe_sub(one, s_sq);
  const FieldElement w3 = fe_add(one, s_sq);
  // The products keep the extended-coordinate rule X Y = Z T: both sides equal w0 w1 w2 w3.
  return {fe_mul(w0, w3), fe_mul(w2, w1), fe_mul(w1, w3), fe_mul(w0, w2)};
}

// A single map reaches only part of the group; adding two independent ones spreads the result
// almost evenly over all of it.
ExtendedPoint ristretto_from_uniform_bytes(std::span<const uint8_t, 64> bytes) {
  const ExtendedPoint p1 = ristretto_map(fe_from_bytes(bytes.first<32>()));
  const ExtendedPoint p2 = ristretto_map(fe_from_bytes(bytes.last<32>()));
  return point_add(p1, p2);
}

// The formula is complete on this curve, so p == q and the identity need no special case.
ExtendedPoint point_add(const ExtendedPoint& p, const ExtendedPoint& q) {
  return to_extended(add_precomputed(p, to_precomputed(q)));
}

ExtendedPoint point_sub(const ExtendedPoint& p, const ExtendedPoint& q) {
  return to_extended(sub_precomputed(p, to_precomputed(q)));
}

// Cross-multiplying cancels Z and avoids inversions. The second comparison catches points that
// differ by the rotation seen in ristretto_compress, and | rather than || evaluates both.
uint64_t point_equal(const ExtendedPoint& p, const ExtendedPoint& q) {
  return fe_equal(fe_mul(p.X, q.Y), fe_mul(p.Y, q.X)) |
         fe_equal(fe_mul(p.Y, q.Y), fe_mul(p.X, q.X));
}

}  // namespace tq::core::ristretto
