// Scalar multiplications: variable base (serial, or the AVX2 kernel) and fixed base with
// the generator table.
#include <atomic>

#include "tq-core/pake/point_forms.hpp"
#include "tq-core/pake/ristretto.hpp"
#include "tq-core/pake/ristretto_avx2.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tq::core::ristretto {
namespace {

// The neutral element X = 0, Y = 1, Z = 1, T = 0 in table form, listed as (Y + X, Y - X, Z, 2d T);
// adding it leaves a point's group element unchanged.
PrecomputedPoint precomputed_identity() { return {fe_one(), fe_one(), fe_one(), fe_zero()}; }

// Every field moves under the same mask, so an entry cannot end up mixed from two points.
void cmov(PrecomputedPoint& a, const PrecomputedPoint& b, uint64_t mask) {
  fe_cmov(a.y_plus_x, b.y_plus_x, mask);
  fe_cmov(a.y_minus_x, b.y_minus_x, mask);
  fe_cmov(a.Z, b.Z, mask);
  fe_cmov(a.t2d, b.t2d, mask);
}

void cmov(AffinePrecomputed& a, const AffinePrecomputed& b, uint64_t mask) {
  fe_cmov(a.y_plus_x, b.y_plus_x, mask);
  fe_cmov(a.y_minus_x, b.y_minus_x, mask);
  fe_cmov(a.xy2d, b.xy2d, mask);
}

// digit * Q from the table 1Q .. 8Q, reading all eight entries.
PrecomputedPoint select(const PrecomputedPoint (&table)[8], int8_t digit) {
  const SignedDigit d = split_digit(digit);
  // A digit of 0 matches none of the magnitudes 1 to 8, so this start value survives the loop and
  // the addition still runs with a real operand.
  PrecomputedPoint r = precomputed_identity();
  for (uint64_t j = 1; j <= 8; ++j)
    cmov(r, table[j - 1], mask_from_bit(ct_eq_small(d.magnitude, j)));
  // Negating a point flips the signs of X and T, which swaps Y + X with Y - X and negates 2d T. It
  // is computed for positive digits too; the mask below decides whether it is used.
  const PrecomputedPoint neg{r.y_minus_x, r.y_plus_x, r.Z, fe_neg(r.t2d)};
  cmov(r, neg, mask_from_bit(d.negative));
  return r;
}

// The same masked scan for the generator's entries. They have no Z field because they are
// normalised to Z = 1, so the identity here is (1, 1, 0).
AffinePrecomputed select(const AffinePrecomputed (&table)[8], int8_t digit) {
  const SignedDigit d = split_digit(digit);
  AffinePrecomputed r{fe_one(), fe_one(), fe_zero()};
  for (uint64_t j = 1; j <= 8; ++j)
    cmov(r, table[j - 1], mask_from_bit(ct_eq_small(d.magnitude, j)));
  const AffinePrecomputed neg{r.y_minus_x, r.y_plus_x, fe_neg(r.xy2d)};
  cmov(r, neg, mask_from_bit(d.negative));
  return r;
}

// 16 q by four doublings. Doubling needs just X, Y and Z, so the first three skip computing T; the
// last one restores it because the addition that follows reads it.
ExtendedPoint times16(const ExtendedPoint& q) {
  ProjectivePoint r{q.X, q.Y, q.Z};
  for (int k = 0; k < 3; ++k) r = to_projective(double_projective(r));
  return to_extended(double_projective(r));
}

void build_table(const ExtendedPoint& p, PrecomputedPoint (&table)[8]) {
  table[0] = to_precomputed(p);
  ExtendedPoint acc = p;
  for (int i = 1; i < 8; ++i) {
    // Adding table[0] (1P) steps acc through 2P, 3P up to 8P, so table[i] holds (i + 1)P.
    acc = to_extended(add_precomputed(acc, table[0]));
    table[i] = to_precomputed(acc);
  }
}

// The 64 radix-16 digits pair up into 32 base-256 positions, and both digits of a pair use the
// same row.
struct GeneratorTable {
  AffinePrecomputed sub[32][8];  // sub[j][k] = (k + 1) * 256^j * G
};

AffinePrecomputed to_affine_precomputed(const ExtendedPoint& p) {
  // Dividing by Z costs one field inversion per entry, 256 for the whole table, which is
  // acceptable because the table is built once.
  const FieldElement z_inv = fe_invert(p.Z);
  const FieldElement x = fe_mul(p.X, z_inv);
  const FieldElement y = fe_mul(p.Y, z_inv);
  return {fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), kD2)};
}

const GeneratorTable& generator_table() {
  // Initialisation of a function-local static is thread safe: concurrent first callers wait until
  // the table is complete, and later calls just return it.
  static const GeneratorTable table = [] {
    GeneratorTable t{};
    ExtendedPoint base = generator();
    for (int j = 0; j < 32; ++j) {
      const PrecomputedPoint b = to_precomputed(base);
      ExtendedPoint acc = base;
      t.sub[j][0] = to_affine_precomputed(acc);
      for (int k = 1; k < 8; ++k) {
        acc = to_extended(add_precomputed(acc, b));
        t.sub[j][k] = to_affine_precomputed(acc);
      }
      // 16 * 16 = 256, the step from row j to row j + 1.
      base = times16(times16(base));
    }
    return t;
  }();
  return table;
}

// Process-wide: 0xFF not yet tested, 0 serial, 1 vector.
std::atomic<uint8_t> g_vector_flag{0xFF};

bool test_processor() {
#if defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool xsave = (ecx >> 26) & 1, osxsave = (ecx >> 27) & 1, avx = (ecx >> 28) & 1;
  // XGETBV raises an invalid-opcode fault unless the system has enabled OSXSAVE, so this test has
  // to come before it.
  if (!xsave || !osxsave || !avx) return false;
  uint32_t xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  // Bits 1 and 2 of XCR0 say that the system saves the SSE and AVX registers on a context switch.
  // Without both, the upper halves of the vectors could be lost even on a processor that has AVX2.
  if ((xcr0_lo & 0x6) != 0x6) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx >> 5) & 1;
#else
  return false;
#endif
}

// One carry pass leaves limbs just above 51 bits at most, so the high halves stay within
// a little over 25 bits, which the kernel's bounds allow.
void to_lanes(const FieldElement& f, avx2::Lanes& out, int lane) {
  const FieldElement r = fe_carry(f);
  for (int i = 0; i < 5; ++i) {
    // A 51-bit limb splits into 26 low and 25 high bits, which matches the kernel's alternating
    // limb widths.
    out.limb[2 * i][lane] = r.l[i] & ((uint64_t{1} << 26) - 1);
    out.limb[2 * i + 1][lane] = r.l[i] >> 26;
  }
}

FieldElement from_lanes(const avx2::Lanes& in, int lane) {
  FieldElement f;
  // Addition, not OR: a kernel limb may slightly exceed 26 bits, and its excess must carry into
  // the part above.
  for (int i = 0; i < 5; ++i) f.l[i] = in.limb[2 * i][lane] + (in.limb[2 * i + 1][lane] << 26);
  return fe_carry(f);
}

}  // namespace

namespace detail {

ExtendedPoint scalar_mul_serial(const ExtendedPoint& p, const Scalar& s) {
  PrecomputedPoint table[8];
  build_table(p, table);
  const std::array<int8_t, 64> digits = scalar_recode_radix16(s);
  // Digits are used from the top down, with q multiplied by 16 before each lower digit is added.
  // For s = 29 the low digits are -3 and 2: q goes 2P, 32P, 29P.
  ExtendedPoint q = to_extended(add_precomputed(identity(), select(table, digits[63])));
  for (int i = 62; i >= 0; --i) {
    q = times16(q);
    q = to_extended(add_precomputed(q, select(table, digits[i])));
  }
  return q;
}

ExtendedPoint scalar_mul_vector(const ExtendedPoint& p, const Scalar& s) {
  PrecomputedPoint table[8];
  build_table(p, table);
  avx2::Lanes lanes[8];
  for (int i = 0; i < 8; ++i) {
    // The lane order (Y + X, Y - X, 2d T, Z) is what the kernel expects; it differs from the field
    // order of PrecomputedPoint, where Z comes before 2d T.
    to_lanes(table[i].y_plus_x, lanes[i], 0);
    to_lanes(table[i].y_minus_x, lanes[i], 1);
    to_lanes(table[i].t2d, lanes[i], 2);
    to_lanes(table[i].Z, lanes[i], 3);
  }
  const std::array<int8_t, 64> digits = scalar_recode_radix16(s);
  avx2::Lanes out;
  avx2::scalar_mul_digits(lanes, digits.data(), &out);
  return {from_lanes(out, 0), from_lanes(out, 1), from_lanes(out, 2), from_lanes(out, 3)};
}

bool vector_path_available() {
  uint8_t flag = g_vector_flag.load(std::memory_order_relaxed);
  if (flag == 0xFF) {
    flag = test_processor() ? 1 : 0;
    // Relaxed order suffices because the flag guards no other data. Threads that race here may
    // each run the test, but they store the same answer.
    g_vector_flag.store(flag, std::memory_order_relaxed);
  }
  return flag == 1;
}

}  // namespace detail

ExtendedPoint scalar_mul(const ExtendedPoint& p, const Scalar& s) {
  if (detail::vector_path_available()) return detail::scalar_mul_vector(p, s);
  return detail::scalar_mul_serial(p, s);
}

ExtendedPoint basepoint_mul(const Scalar& s) {
  const GeneratorTable& table = generator_table();
  const std::array<int8_t, 64> digits = scalar_recode_radix16(s);
  ExtendedPoint q = identity();
  // Digit 2j + 1 weighs 16 * 256^j, yet row j holds multiples of 256^j * G. The odd digits are
  // therefore summed first, the sum is multiplied by 16 once, and the even digits are added last.
  // With s = 29 (digits -3, 2): 2G, then 32G, then 29G.
  for (int i = 1; i < 64; i += 2)
    q = to_extended(add_affine(q, select(table.sub[i / 2], digits[i])));
  q = times16(q);
  for (int i = 0; i < 64; i += 2)
    q = to_extended(add_affine(q, select(table.sub[i / 2], digits[i])));
  return q;
}

}  // namespace tq::core::ristretto
