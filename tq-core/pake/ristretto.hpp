#pragma once
// The prime-order group Ristretto255 (RFC 9496) over the twisted Edwards form of Curve25519.
// Every operation is constant time with respect to scalars and points; the only early
// answers are public ones (whether a received encoding decodes). Reentrant; no allocation.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "tq-core/pake/field25519.hpp"
#include "tq-core/pake/scalar25519.hpp"

namespace tq::core::ristretto {

using Encoding = std::array<uint8_t, 32>;

// Extended coordinates (X : Y : Z : T): x = X/Z, y = Y/Z, x*y = T/Z. Several coordinate
// sets stand for one group element; only the encoding is canonical.
struct ExtendedPoint {
  FieldElement X, Y, Z, T;
};

ExtendedPoint identity();
// The generator (the Edwards base point).
ExtendedPoint generator();

// RFC 9496 section 4.3.1; nullopt for every encoding the RFC rejects.
std::optional<ExtendedPoint> ristretto_decompress(std::span<const uint8_t, 32> bytes);
// RFC 9496 section 4.3.2.
Encoding ristretto_compress(const ExtendedPoint& p);
// The one-way map MAP of RFC 9496 section 4.3.4.
ExtendedPoint ristretto_map(const FieldElement& t);
// Element derivation from 64 uniform bytes: MAP(first half) + MAP(second half).
ExtendedPoint ristretto_from_uniform_bytes(std::span<const uint8_t, 64> bytes);

ExtendedPoint point_add(const ExtendedPoint& p, const ExtendedPoint& q);
ExtendedPoint point_sub(const ExtendedPoint& p, const ExtendedPoint& q);
// Two points that stand for the same group element (constant time; 1 or 0).
uint64_t point_equal(const ExtendedPoint& p, const ExtendedPoint& q);

// s * P. Runs on the vector path when the processor has AVX2, else on the serial path;
// both give the same group element.
ExtendedPoint scalar_mul(const ExtendedPoint& p, const Scalar& s);
// s * G with the generator table.
ExtendedPoint basepoint_mul(const Scalar& s);

namespace detail {
ExtendedPoint scalar_mul_serial(const ExtendedPoint& p, const Scalar& s);
// Valid only when vector_path_available() is true.
ExtendedPoint scalar_mul_vector(const ExtendedPoint& p, const Scalar& s);
// The processor test (CPUID leaves 1 and 7, XGETBV), run once per process.
bool vector_path_available();
}  // namespace detail

}  // namespace tq::core::ristretto
