#pragma once
// Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493,
// as 32 canonical little-endian bytes.

#include <array>
#include <cstdint>
#include <span>

namespace tq::core::ristretto {

using Scalar = std::array<uint8_t, 32>;

// The 512-bit little-endian integer in `wide` reduced modulo L, in constant time.
Scalar scalar_from_wide_bytes(std::span<const uint8_t, 64> wide);

// Splits a scalar (below 2^255) into 64 signed radix-16 digits, low digit first, each in
// [-8, 8], with s = sum of digits[i] * 16^i. Constant time.
std::array<int8_t, 64> scalar_recode_radix16(const Scalar& s);

}  // namespace tq::core::ristretto
