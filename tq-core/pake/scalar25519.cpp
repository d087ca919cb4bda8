/*
 * Reduces 64-byte integers to scalars modulo L and rewrites scalars as signed digits for the
 * multiplication loops. The wide input is cut into a low part of 260 bits and a high part of 252
 * bits; each goes through one Montgomery multiplication by a constant that leaves it with the
 * right weight, and their modular sum is packed into 32 bytes. Intermediate values stay in 52-bit
 * limbs, and corrections by L are chosen by mask, not by branch. Recoding is a separate step that
 * works on the packed bytes.
 */
#include "tq-core/pake/scalar25519.hpp"

#include "tq-core/pake/field25519.hpp"

namespace tq::core::ristretto {
namespace {

// Five 52-bit limbs; Montgomery arithmetic with R = 2^260.
struct Scalar52 {
  uint64_t l[5];
};

constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;
// Limb 3 of L is zero, which is why montgomery_mul has no L[3] terms.
constexpr Scalar52 kL{{0x2631a5cf5d3ed, 0xdea2f79cd6581, 0x14def9, 0x0, 0x100000000000}};
// kR is R mod L and kRR is R^2 mod L. A Montgomery product divides by R, so multiplying by kR
// keeps a value's residue and multiplying by kRR scales it by R = 2^260.
constexpr Scalar52 kR{
    {0xf48bd6721e6ed, 0x3bab5ac67e45a, 0xfffffeb35e51b, 0xfffffffffffff, 0xfffffffffff}};
constexpr Scalar52 kRR{
    {0x9d265e952d13b, 0xd63c715bea69f, 0x5be65cb687604, 0x3dceec73d217f, 0x9411b7c309a}};
constexpr uint64_t kLFactor = 0x51da312547e1b;  // -1/L mod 2^52

// a - b, plus L when the difference is negative (chosen by mask).
Scalar52 sub_mod_l(const Scalar52& a, const Scalar52& b) {
  Scalar52 d;
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    // A negative limb difference wraps around and sets bit 63, which the next limb subtracts as a
    // borrow of 1. After the last limb that bit tells whether a < b.
    borrow = a.l[i] - (b.l[i] + (borrow >> 63));
    d.l[i] = borrow & kMask52;
  }
  const uint64_t underflow = mask_from_bit(borrow >> 63);
  uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    // Adds L or zero with the same instructions. One correction is enough only while a - b lies in
    // [-L, L).
    carry = (carry >> 52) + d.l[i] + (kL.l[i] & underflow);
    d.l[i] = carry & kMask52;
  }
  return d;
}

Scalar52 add_mod_l(const Scalar52& a, const Scalar52& b) {
  Scalar52 s;
  uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    carry = a.l[i] + b.l[i] + (carry >> 52);
    s.l[i] = carry & kMask52;
  }
  // Two values below L sum to less than 2L, so a single conditional subtraction reduces them.
  return sub_mod_l(s, kL);
}

struct Step {
  u128 carry;
  uint64_t limb;
};

Step part1(u128 sum) {
  // p is picked so that sum + p * L[0] is divisible by 2^52; the shift then drops only zero bits.
  const uint64_t p = (static_cast<uint64_t>(sum) * kLFactor) & kMask52;
  return {(sum + u128(p) * kL.l[0]) >> 52, p};
}

Step part2(u128 sum) { return {sum >> 52, static_cast<uint64_t>(sum) & kMask52}; }

// (a * b) / R mod L for a, b below 2^260 with a * b below R * L.
Scalar52 montgomery_mul(const Scalar52& a, const Scalar52& b) {
  u128 z[9] = {};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) z[i + j] += u128(a.l[i]) * b.l[j];
  const uint64_t* L = kL.l;
  // The five part1 steps clear the low 260 bits by adding multiples of L, which is the division by
  // R. The part2 steps then read off the remaining limbs.
  auto [c0, n0] = part1(z[0]);
  auto [c1, n1] = part1(c0 + z[1] + u128(n0) * L[1]);
  auto [c2, n2] = part1(c1 + z[2] + u128(n0) * L[2] + u128(n1) * L[1]);
  auto [c3, n3] = part1(c2 + z[3] + u128(n1) * L[2] + u128(n2) * L[1]);
  auto [c4, n4] = part1(c3 + z[4] + u128(n0) * L[4] + u128(n2) * L[2] + u128(n3) * L[1]);
  auto [c5, r0] = part2(c4 + z[5] + u128(n1) * L[4] + u128(n3) * L[2] + u128(n4) * L[1]);
  auto [c6, r1] = part2(c5 + z[6] + u128(n2) * L[4] + u128(n4) * L[2]);
  auto [c7, r2] = part2(c6 + z[7] + u128(n3) * L[4]);
  auto [c8, r3] = part2(c7 + z[8] + u128(n4) * L[4]);
  const Scalar52 r{{r0, r1, r2, r3, static_cast<uint64_t>(c8)}};
  // With a * b below R * L, the quotient is below 2L, so one subtraction completes the reduction.
  return sub_mod_l(r, kL);
}

uint64_t load64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Scalar scalar_from_wide_bytes(std::span<const uint8_t, 64> wide) {
  uint64_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = load64_le(wide.data() + 8 * i);
  // lo takes bits 0 to 259. Its second limb, for example, joins the top 12 bits of w[0] to the low
  // 40 bits of w[1]; the last ends with the low 4 bits of w[4], so hi starts at w[4] >> 4.
  const Scalar52 lo{{w[0] & kMask52, ((w[0] >> 52) | (w[1] << 12)) & kMask52,
                     ((w[1] >> 40) | (w[2] << 24)) & kMask52,
                     ((w[2] >> 28) | (w[3] << 36)) & kMask52,
                     ((w[3] >> 16) | (w[4] << 48)) & kMask52}};
  const Scalar52 hi{{(w[4] >> 4) & kMask52, ((w[4] >> 56) | (w[5] << 8)) & kMask52,
                     ((w[5] >> 44) | (w[6] << 20)) & kMask52,
                     ((w[6] >> 32) | (w[7] << 32)) & kMask52, w[7] >> 20}};
  // The result is lo + hi * 2^260 mod L.
  const Scalar52 s = add_mod_l(montgomery_mul(lo, kR), montgomery_mul(hi, kRR));
  // Pack 5 x 52 bits (the value is below 2^253) into 32 bytes.
  Scalar out{};
  for (int i = 0; i < 256; i += 8) {
    const int limb = i / 52, shift = i % 52;
    uint64_t v = s.l[limb] >> shift;
    // Past shift 44 a limb has fewer than 8 bits left. At i = 48, limb 0 gives 4 bits and limb 1,
    // shifted left by 4, gives the other 4.
    if (shift > 44 && limb < 4) v |= s.l[limb + 1] << (52 - shift);
    out[i / 8] = static_cast<uint8_t>(v);
  }
  return out;
}

std::array<int8_t, 64> scalar_recode_radix16(const Scalar& s) {
  std::array<int8_t, 64> d{};
  for (int i = 0; i < 32; ++i) {
    d[2 * i] = static_cast<int8_t>(s[i] & 15);
    d[2 * i + 1] = static_cast<int8_t>(s[i] >> 4);
  }
  for (int i = 0; i < 63; ++i) {
    // Digits of 8 or more borrow 16 from the next: 13 becomes -3 with carry 1, while 7 stays. The
    // top digit has no successor and is left alone; for s below 2^255 it is at most 7 + 1 = 8,
    // which the eight-entry tables still cover.
    const int carry = (d[i] + 8) >> 4;
    d[i] = static_cast<int8_t>(d[i] - carry * 16);
    d[i + 1] = static_cast<int8_t>(d[i + 1] + carry);
  }
  return d;
}

}  // namespace tq::core::ristretto
