#pragma once
// Arithmetic in GF(2^255 - 19) on five 51-bit limbs (value = sum of l[i] * 2^(51 i)).
// Every function is constant time: no branch and no memory address depends on a limb.
// Limbs may exceed 51 bits between operations; a sum of two reduced elements is a valid
// multiplication input, and every multiplication, subtraction and negation returns limbs
// just above 51 bits at most.

#include <array>
#include <cstdint>
#include <span>

namespace tq::core::ristretto {

struct FieldElement {
  uint64_t l[5];
};

__extension__ typedef unsigned __int128 u128;
inline constexpr uint64_t kLimbMask = (uint64_t{1} << 51) - 1;

// Hides a value from the optimiser so that masks built from it stay arithmetic and are
// never turned back into branches.
inline uint64_t value_barrier(uint64_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// All ones when bit is 1, zero when bit is 0 (bit must be 0 or 1).
inline uint64_t mask_from_bit(uint64_t bit) { return 0 - value_barrier(bit); }

// 1 when v is zero, else 0, without a branch.
inline uint64_t ct_is_zero(uint64_t v) {
  v = value_barrier(v);
  return ((v | (0 - v)) >> 63) ^ 1;
}

inline constexpr FieldElement fe_zero() { return {{0, 0, 0, 0, 0}}; }
inline constexpr FieldElement fe_one() { return {{1, 0, 0, 0, 0}}; }

inline FieldElement fe_carry(FieldElement a) {
  uint64_t c;
  c = a.l[0] >> 51;
  a.l[0] &= kLimbMask;
  a.l[1] += c;
  c = a.l[1] >> 51;
  a.l[1] &= kLimbMask;
  a.l[2] += c;
  c = a.l[2] >> 51;
  a.l[2] &= kLimbMask;
  a.l[3] += c;
  c = a.l[3] >> 51;
  a.l[3] &= kLimbMask;
  a.l[4] += c;
  c = a.l[4] >> 51;
  a.l[4] &= kLimbMask;
  a.l[0] += c * 19;
  return a;
}

inline FieldElement fe_add(const FieldElement& a, const FieldElement& b) {
  return {{a.l[0] + b.l[0], a.l[1] + b.l[1], a.l[2] + b.l[2], a.l[3] + b.l[3], a.l[4] + b.l[4]}};
}

// a - b as (a + 16p) - b: the offset keeps every limb positive for b's limbs below 2^55.
inline FieldElement fe_sub(const FieldElement& a, const FieldElement& b) {
  constexpr uint64_t k0 = (uint64_t{1} << 55) - 304, k1 = (uint64_t{1} << 55) - 16;
  return fe_carry({{a.l[0] + k0 - b.l[0], a.l[1] + k1 - b.l[1], a.l[2] + k1 - b.l[2],
                    a.l[3] + k1 - b.l[3], a.l[4] + k1 - b.l[4]}});
}

inline FieldElement fe_neg(const FieldElement& a) { return fe_sub(fe_zero(), a); }

inline FieldElement fe_reduce_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  FieldElement o;
  r1 += static_cast<uint64_t>(r0 >> 51);
  o.l[0] = static_cast<uint64_t>(r0) & kLimbMask;
  r2 += static_cast<uint64_t>(r1 >> 51);
  o.l[1] = static_cast<uint64_t>(r1) & kLimbMask;
  r3 += static_cast<uint64_t>(r2 >> 51);
  o.l[2] = static_cast<uint64_t>(r2) & kLimbMask;
  r4 += static_cast<uint64_t>(r3 >> 51);
  o.l[3] = static_cast<uint64_t>(r3) & kLimbMask;
  uint64_t c = static_cast<uint64_t>(r4 >> 51);
  o.l[4] = static_cast<uint64_t>(r4) & kLimbMask;
  o.l[0] += c * 19;
  o.l[1] += o.l[0] >> 51;
  o.l[0] &= kLimbMask;
  return o;
}

inline FieldElement fe_mul(const FieldElement& a, const FieldElement& b) {
  const uint64_t a0 = a.l[0], a1 = a.l[1], a2 = a.l[2], a3 = a.l[3], a4 = a.l[4];
  const uint64_t b0 = b.l[0], b1 = b.l[1], b2 = b.l[2], b3 = b.l[3], b4 = b.l[4];
  const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  u128 r0 =
      u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 + u128(a3) * b2_19 + u128(a4) * b1_19;
  u128 r1 = u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 + u128(a3) * b3_19 + u128(a4) * b2_19;
  u128 r2 = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 + u128(a3) * b4_19 + u128(a4) * b3_19;
  u128 r3 = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 + u128(a4) * b4_19;
  u128 r4 = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0;
  return fe_reduce_wide(r0, r1, r2, r3, r4);
}

inline FieldElement fe_sq(const FieldElement& a) {
  const uint64_t a0 = a.l[0], a1 = a.l[1], a2 = a.l[2], a3 = a.l[3], a4 = a.l[4];
  const uint64_t d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2;
  const uint64_t a3_19 = a3 * 19, a4_19 = a4 * 19;
  u128 r0 = u128(a0) * a0 + u128(d1) * a4_19 + u128(d2) * a3_19;
  u128 r1 = u128(d0) * a1 + u128(d2) * a4_19 + u128(a3) * a3_19;
  u128 r2 = u128(d0) * a2 + u128(a1) * a1 + u128(a3 * 2) * a4_19;
  u128 r3 = u128(d0) * a3 + u128(d1) * a2 + u128(a4) * a4_19;
  u128 r4 = u128(d0) * a4 + u128(d1) * a3 + u128(a2) * a2;
  return fe_reduce_wide(r0, r1, r2, r3, r4);
}

// a squared k times in a row (k >= 1).
inline FieldElement fe_sq_n(FieldElement a, int k) {
  for (int i = 0; i < k; ++i) a = fe_sq(a);
  return a;
}

// Copies b into a where mask is all ones; leaves a where it is zero.
inline void fe_cmov(FieldElement& a, const FieldElement& b, uint64_t mask) {
  for (int i = 0; i < 5; ++i) a.l[i] ^= (a.l[i] ^ b.l[i]) & mask;
}

inline void fe_cneg(FieldElement& a, uint64_t mask) { fe_cmov(a, fe_neg(a), mask); }

// The 32-byte little-endian encoding of the value reduced into [0, p).
std::array<uint8_t, 32> fe_to_bytes(const FieldElement& a);
// Bits 0..254 of 32 little-endian bytes; bit 255 is ignored and the value is not reduced.
FieldElement fe_from_bytes(std::span<const uint8_t, 32> bytes);

// 1 when the reduced value is odd, else 0.
uint64_t fe_is_negative(const FieldElement& a);
// 1 when the value is zero modulo p, else 0.
uint64_t fe_is_zero(const FieldElement& a);
// 1 when a == b modulo p.
uint64_t fe_equal(const FieldElement& a, const FieldElement& b);

inline FieldElement fe_abs(FieldElement a) {
  fe_cneg(a, mask_from_bit(fe_is_negative(a)));
  return a;
}

// z^((p - 5) / 8) = z^(2^252 - 3), one fixed chain.
FieldElement fe_pow22523(const FieldElement& z);
// 1/z (z^(p - 2)); zero for zero. Used only on public values (table set-up).
FieldElement fe_invert(const FieldElement& z);

struct SqrtRatio {
  uint64_t was_square;  // 1 or 0
  FieldElement root;    // non-negative
};
// SQRT_RATIO_M1(u, v) of RFC 9496 section 4.2.
SqrtRatio fe_sqrt_ratio_m1(const FieldElement& u, const FieldElement& v);

// Constants of RFC 9496 section 4.1 (and 2d), as reduced limbs.
inline constexpr FieldElement kD{
    {0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
inline constexpr FieldElement kD2{
    {0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
inline constexpr FieldElement kSqrtM1{
    {0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};
inline constexpr FieldElement kSqrtAdMinusOne{
    {0x7f6a0497b2e1b, 0x1836f0a97afd2, 0x7d747f6be7638, 0x456079e7e6498, 0x376931bf2b834}};
inline constexpr FieldElement kInvSqrtAMinusD{
    {0xfdaa805d40ea, 0x2eb482e57d339, 0x7610274bc58, 0x6510b613dc8ff, 0x786c8905cfaff}};
inline constexpr FieldElement kOneMinusDSq{
    {0x409c1945fc176, 0x719abc6a1fc4f, 0x1c37f90b20684, 0x6bccca55eedf, 0x29072a8b2b3e}};
inline constexpr FieldElement kDMinusOneSq{
    {0x55aaa44ed4d20, 0x59603c3332635, 0x26d3baf4a7928, 0x120a66e6997a9, 0x5968b37af66c2}};

}  // namespace tq::core::ristretto
