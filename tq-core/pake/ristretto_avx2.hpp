#pragma once
// The AVX2 kernel of the variable-base multiplication. Its source is compiled for AVX2 and
// includes nothing but intrinsics, so no inline function built for AVX2 leaks into the
// portable code; call it only after the processor test passed.

#include <cstdint>

namespace tq::core::ristretto::avx2 {

// Four field elements side by side, in radix 2^25.5: limb[i][lane], ten limbs of
// alternately 26 and 25 bits, lane k holding coordinate k of a point.
struct Lanes {
  alignas(32) uint64_t limb[10][4];
};

// The multiplication loop: table holds 1P .. 8P as (Y + X, Y - X, 2d T, Z); digits are the
// 64 signed radix-16 digits of the scalar. Writes s P as (X, Y, Z, T).
void scalar_mul_digits(const Lanes table[8], const int8_t digits[64], Lanes* out);

}  // namespace tq::core::ristretto::avx2
