// Four-lane form of the variable-base multiplication: X, Y, Z, T of one point sit in the
// four 64-bit lanes of each vector, one radix-2^25.5 limb per vector (its low 32 bits feed
// the 32 x 32 -> 64 multiplier). An addition or doubling is two lane-parallel field
// multiplications with lane shuffles between them. Constant time: the digit only forms masks.
#include "tq-core/pake/ristretto_avx2.hpp"

#include <immintrin.h>

#include <cstdint>

// Every function carries the AVX2 target itself (no file-wide pragma), which both GCC and
// Clang accept; the rest of the build stays portable.
#define TQ_AVX2 __attribute__((target("avx2")))
#define TQ_INLINE inline __attribute__((always_inline, target("avx2")))

namespace tq::core::ristretto::avx2 {
namespace {

using V = __m256i;

// Copies go through vector registers: a plain struct copy becomes a string move whose
// narrow stores cannot forward to the wide loads that follow.
struct F4 {
  V v[10];
  F4() = default;
  TQ_INLINE F4(const F4& o) { copy(o); }
  TQ_INLINE F4& operator=(const F4& o) {
    copy(o);
    return *this;
  }
  TQ_INLINE void copy(const F4& o) {
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) v[i] = o.v[i];
  }
};

constexpr uint64_t kMask26 = (uint64_t{1} << 26) - 1;
constexpr uint64_t kMask25 = (uint64_t{1} << 25) - 1;

// Lane masks for _mm256_blend_epi32 (two 32-bit slots per 64-bit lane).
constexpr int kLane0 = 0x03, kLane1 = 0x0C, kLane2 = 0x30, kLane3 = 0xC0;

TQ_INLINE V splat(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }

// k * p in radix 2^25.5, limb i.
TQ_INLINE uint64_t p_limb(int i, uint64_t k) {
  if (i == 0) return k * ((uint64_t{1} << 26) - 19);
  return k * ((i & 1) ? kMask25 : kMask26);
}

TQ_INLINE F4 load(const Lanes& l) {
  F4 r;
  for (int i = 0; i < 10; ++i) r.v[i] = _mm256_load_si256(reinterpret_cast<const V*>(l.limb[i]));
  return r;
}

TQ_INLINE void store(const F4& a, Lanes* l) {
  for (int i = 0; i < 10; ++i) _mm256_store_si256(reinterpret_cast<V*>(l->limb[i]), a.v[i]);
}

TQ_INLINE F4 add(const F4& a, const F4& b) {
  F4 r;
  for (int i = 0; i < 10; ++i) r.v[i] = _mm256_add_epi64(a.v[i], b.v[i]);
  return r;
}

// k p - a, limb by limb, without carrying (a's limbs must not exceed k p's).
TQ_INLINE F4 kp_minus(const F4& a, uint64_t k) {
  F4 r;
  for (int i = 0; i < 10; ++i) r.v[i] = _mm256_sub_epi64(splat(p_limb(i, k)), a.v[i]);
  return r;
}

template <int kBlend>
TQ_INLINE F4 blend(const F4& a, const F4& b) {
  F4 r;
  for (int i = 0; i < 10; ++i) r.v[i] = _mm256_blend_epi32(a.v[i], b.v[i], kBlend);
  return r;
}

template <int kImm>
TQ_INLINE F4 permute(const F4& a) {
  F4 r;
  for (int i = 0; i < 10; ++i) r.v[i] = _mm256_permute4x64_epi64(a.v[i], kImm);
  return r;
}

TQ_INLINE V times19(V c) {
  return _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(c, 4), _mm256_slli_epi64(c, 1)), c);
}

// Moves the bits above limb I's width into limb I + 1 (limb 9's, times 19, into limb 0).
template <int I>
TQ_INLINE void carry_step(F4& a) {
  constexpr int kBits = (I & 1) ? 25 : 26;
  const V c = _mm256_srli_epi64(a.v[I], kBits);
  a.v[I] = _mm256_and_si256(a.v[I], splat((uint64_t{1} << kBits) - 1));
  if constexpr (I == 9) {
    a.v[0] = _mm256_add_epi64(a.v[0], times19(c));
  } else {
    a.v[I + 1] = _mm256_add_epi64(a.v[I + 1], c);
  }
}

// Brings every limb back to about 26 or 25 bits; two interleaved carry chains.
TQ_INLINE void carry(F4& a) {
  carry_step<0>(a);
  carry_step<5>(a);
  carry_step<1>(a);
  carry_step<6>(a);
  carry_step<2>(a);
  carry_step<7>(a);
  carry_step<3>(a);
  carry_step<8>(a);
  carry_step<4>(a);
  carry_step<9>(a);
  carry_step<0>(a);
  carry_step<5>(a);
}

// Lane-wise product; inputs with limbs below 2^27 (even) and 2^26 (odd), or a little above.
// Operand scanning: the ten sums stay in registers while a's limbs go by one at a time and
// b's (and their 19-fold) are read from memory.
TQ_INLINE F4 mul(const F4& a, const F4& b) {
  const V nineteen = splat(19);
  V b19[10];
#pragma GCC unroll 10
  for (int j = 1; j < 10; ++j) b19[j] = _mm256_mul_epu32(b.v[j], nineteen);
  F4 z;
#pragma GCC unroll 10
  for (int k = 0; k < 10; ++k) z.v[k] = _mm256_setzero_si256();
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    const V ai = a.v[i];
    const V ai2 = (i & 1) ? _mm256_add_epi64(ai, ai) : ai;
#pragma GCC unroll 10
    for (int j = 0; j < 10; ++j) {
      const int k = (i + j) % 10;
      const V fa = ((i & 1) && (j & 1)) ? ai2 : ai;
      const V fb = (i + j >= 10) ? b19[j] : b.v[j];
      z.v[k] = _mm256_add_epi64(z.v[k], _mm256_mul_epu32(fa, fb));
    }
  }
  carry(z);
  return z;
}

// Lane-wise square, sharing the symmetric products; operand scanning as in mul.
TQ_INLINE F4 square(const F4& a) {
  const V nineteen = splat(19);
  V a19[10];
#pragma GCC unroll 10
  for (int j = 1; j < 10; ++j) a19[j] = _mm256_mul_epu32(a.v[j], nineteen);
  F4 z;
#pragma GCC unroll 10
  for (int k = 0; k < 10; ++k) z.v[k] = _mm256_setzero_si256();
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    const V ai = a.v[i];
    const V ai2 = _mm256_add_epi64(ai, ai);
    const V ai4 = _mm256_add_epi64(ai2, ai2);
#pragma GCC unroll 10
    for (int j = i; j < 10; ++j) {
      const int k = (i + j) % 10;
      const bool both_odd = (i & 1) && (j & 1);
      // a_i^2 (twice when odd); 2 a_i a_j for i < j (twice more when both are odd).
      const V fa = i == j ? (both_odd ? ai2 : ai) : (both_odd ? ai4 : ai2);
      const V fb = (i + j >= 10) ? a19[j] : a.v[j];
      z.v[k] = _mm256_add_epi64(z.v[k], _mm256_mul_epu32(fa, fb));
    }
  }
  carry(z);
  return z;
}

TQ_INLINE F4 zero4() {
  F4 r;
  for (auto& v : r.v) v = _mm256_setzero_si256();
  return r;
}

// (X : Z), (Y : T) of the completed point in lanes 0..3 -> extended (XT, YZ, ZT, XY).
TQ_INLINE F4 completed_to_extended(const F4& c) {
  return mul(permute<_MM_SHUFFLE(0, 2, 1, 0)>(c), permute<_MM_SHUFFLE(1, 3, 2, 3)>(c));
}

// Limb bounds: every input here is a multiplication's output (even limbs below about
// 2^26 + 2^13, odd below 2^25 + 2^17). Negating such a value needs an offset of 2p, a sum
// of two of them 4p; products stay below 2^63 as long as the 19-fold operand's limbs
// stay below 2^27.6 and the other's below 2^28.
//
// Between the doublings of one digit the point is kept as (X, Y, Z, X): the doubling
// only reads X, Y and Z, and with X in lane 3 its first input needs one shuffle less.
// kExtendedIn: q is (X, Y, Z, T); kExtendedOut: return (X, Y, Z, T), else (X, Y, Z, X).
template <bool kExtendedIn, bool kExtendedOut>
TQ_INLINE F4 double_point(const F4& q) {
  // (X, Y, Z, X + Y), squared: (XX, YY, ZZ, S).
  F4 xyzx;
  if constexpr (kExtendedIn) {
    xyzx = permute<_MM_SHUFFLE(0, 2, 1, 0)>(q);
  } else {
    xyzx = q;
  }
  const F4 y_in_3 = blend<kLane3>(zero4(), permute<_MM_SHUFFLE(1, 1, 1, 1)>(q));
  const F4 r = square(add(xyzx, y_in_3));
  // (YY + XX, YY + XX, YY - XX, YY - XX), limbs below 2^27.6 (even) and 2^26.6 (odd)
  const F4 xx = permute<_MM_SHUFFLE(0, 0, 0, 0)>(r);
  const F4 e =
      add(permute<_MM_SHUFFLE(1, 1, 1, 1)>(r), blend<kLane2 | kLane3>(xx, kp_minus(xx, 2)));
  // (S, 0, 0, 2 ZZ) + (-(YY + XX), YY + XX, YY - XX, -(YY - XX))
  const F4 h = permute<_MM_SHUFFLE(2, 0, 0, 3)>(r);
  const F4 g = blend<kLane1 | kLane2>(add(h, blend<kLane3>(zero4(), h)), zero4());
  F4 c = add(g, blend<kLane0 | kLane3>(e, kp_minus(e, 4)));
  carry(c);
  if constexpr (kExtendedOut) {
    return completed_to_extended(c);  // (XT, YZ, ZT, XY)
  } else {
    return mul(permute<_MM_SHUFFLE(0, 2, 1, 0)>(c), permute<_MM_SHUFFLE(3, 3, 2, 3)>(c));
  }
}

// q + entry, entry = (Y + X, Y - X, 2d T, Z) with limbs at most 2^27 (even), 2^26 (odd).
TQ_INLINE F4 add_point(const F4& q, const F4& entry) {
  // (Y + X, Y - X, T, Z), limbs below 2^27.6; the entry takes the factor 19.
  const F4 x = permute<_MM_SHUFFLE(0, 0, 0, 0)>(q);
  const F4 x_signed = blend<kLane2 | kLane3>(blend<kLane1>(x, kp_minus(x, 2)), zero4());
  const F4 p1 = add(permute<_MM_SHUFFLE(2, 3, 1, 1)>(q), x_signed);
  const F4 r = mul(p1, entry);  // (PP, MM, TT, ZZ)
  // (PP, PP, 2 ZZ, 2 ZZ) + (-MM, MM, TT, -TT)
  const F4 g = permute<_MM_SHUFFLE(3, 3, 0, 0)>(r);
  const F4 g2 = add(g, blend<kLane2 | kLane3>(zero4(), g));
  const F4 f = permute<_MM_SHUFFLE(2, 2, 1, 1)>(r);
  F4 c = add(g2, blend<kLane0 | kLane3>(f, kp_minus(f, 2)));
  carry(c);
  return completed_to_extended(c);
}

TQ_INLINE uint64_t ct_eq_small(uint64_t a, uint64_t b) {
  uint64_t x = a ^ b;
  __asm__("" : "+r"(x));
  return (x - 1) >> 63;
}

TQ_INLINE F4 select(const Lanes table[8], int8_t digit) {
  const int64_t d = digit;
  const int64_t sign = d >> 63;
  const uint64_t magnitude = static_cast<uint64_t>((d ^ sign) - sign);
  // The identity as (Y + X, Y - X, 2d T, Z) = (1, 1, 0, 1), kept when the magnitude is 0;
  // every entry is read and or-ed in under its mask.
  F4 r = zero4();
  r.v[0] = _mm256_and_si256(_mm256_set_epi64x(1, 0, 1, 1), splat(0 - ct_eq_small(magnitude, 0)));
  for (uint64_t j = 1; j <= 8; ++j) {
    const V mask = splat(0 - ct_eq_small(magnitude, j));
    const F4 e = load(table[j - 1]);
    for (int i = 0; i < 10; ++i) r.v[i] = _mm256_or_si256(r.v[i], _mm256_and_si256(e.v[i], mask));
  }
  // Negation swaps Y + X and Y - X and negates 2d T (2p suffices: entries are reduced).
  const F4 swapped = permute<_MM_SHUFFLE(3, 2, 0, 1)>(r);
  const F4 neg = blend<kLane2>(swapped, kp_minus(swapped, 2));
  uint64_t neg_bit = static_cast<uint64_t>(sign) & 1;
  __asm__("" : "+r"(neg_bit));
  const V neg_mask = splat(0 - neg_bit);
  for (int i = 0; i < 10; ++i)
    r.v[i] =
        _mm256_xor_si256(r.v[i], _mm256_and_si256(_mm256_xor_si256(r.v[i], neg.v[i]), neg_mask));
  return r;
}

}  // namespace

TQ_AVX2 void scalar_mul_digits(const Lanes table[8], const int8_t digits[64], Lanes* out) {
  // The identity (0, 1, 1, 0) plus the top digit's multiple.
  F4 q = zero4();
  q.v[0] = _mm256_set_epi64x(0, 1, 1, 0);
  q = add_point(q, select(table, digits[63]));
  for (int i = 62; i >= 0; --i) {
    q = double_point<true, false>(q);
    q = double_point<false, false>(q);
    q = double_point<false, false>(q);
    q = double_point<false, true>(q);
    q = add_point(q, select(table, digits[i]));
  }
  store(q, out);
}

}  // namespace tq::core::ristretto::avx2

#undef TQ_INLINE
#undef TQ_AVX2
