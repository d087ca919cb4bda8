#pragma once
// Working forms of a point inside additions and doublings (a = -1 formulas of Hisil, Wong,
// Carter and Dawson, 2008). Internal to the group arithmetic.

#include "tq-core/pake/ristretto.hpp"

namespace tq::core::ristretto {

struct ProjectivePoint {
  FieldElement X, Y, Z;
};
// ((X : Z), (Y : T)): x = X/Z, y = Y/T; one addition or doubling before the final products.
struct CompletedPoint {
  FieldElement X, Y, Z, T;
};
// An addend prepared once: (Y + X, Y - X, Z, 2d T).
struct PrecomputedPoint {
  FieldElement y_plus_x, y_minus_x, Z, t2d;
};
// A point with Z = 1: (y + x, y - x, 2d x y).
struct AffinePrecomputed {
  FieldElement y_plus_x, y_minus_x, xy2d;
};

inline ExtendedPoint to_extended(const CompletedPoint& c) {
  return {fe_mul(c.X, c.T), fe_mul(c.Y, c.Z), fe_mul(c.Z, c.T), fe_mul(c.X, c.Y)};
}

inline ProjectivePoint to_projective(const CompletedPoint& c) {
  return {fe_mul(c.X, c.T), fe_mul(c.Y, c.Z), fe_mul(c.Z, c.T)};
}

inline PrecomputedPoint to_precomputed(const ExtendedPoint& p) {
  return {fe_add(p.Y, p.X), fe_sub(p.Y, p.X), p.Z, fe_mul(p.T, kD2)};
}

inline CompletedPoint add_precomputed(const ExtendedPoint& p, const PrecomputedPoint& q) {
  const FieldElement pp = fe_mul(fe_add(p.Y, p.X), q.y_plus_x);
  const FieldElement mm = fe_mul(fe_sub(p.Y, p.X), q.y_minus_x);
  const FieldElement tt = fe_mul(p.T, q.t2d);
  const FieldElement zz = fe_mul(p.Z, q.Z);
  const FieldElement zz2 = fe_add(zz, zz);
  return {fe_sub(pp, mm), fe_add(pp, mm), fe_add(zz2, tt), fe_sub(zz2, tt)};
}

// p - q as p + (-q); negating a precomputed point swaps Y + X and Y - X and negates 2d T.
inline CompletedPoint sub_precomputed(const ExtendedPoint& p, const PrecomputedPoint& q) {
  return add_precomputed(p, {q.y_minus_x, q.y_plus_x, q.Z, fe_neg(q.t2d)});
}

inline CompletedPoint add_affine(const ExtendedPoint& p, const AffinePrecomputed& q) {
  const FieldElement pp = fe_mul(fe_add(p.Y, p.X), q.y_plus_x);
  const FieldElement mm = fe_mul(fe_sub(p.Y, p.X), q.y_minus_x);
  const FieldElement tt = fe_mul(p.T, q.xy2d);
  const FieldElement z2 = fe_add(p.Z, p.Z);
  return {fe_sub(pp, mm), fe_add(pp, mm), fe_add(z2, tt), fe_sub(z2, tt)};
}

inline CompletedPoint double_projective(const ProjectivePoint& p) {
  const FieldElement xx = fe_sq(p.X);
  const FieldElement yy = fe_sq(p.Y);
  const FieldElement zz = fe_sq(p.Z);
  const FieldElement zz2 = fe_add(zz, zz);
  const FieldElement s = fe_sq(fe_add(p.X, p.Y));
  const FieldElement yy_plus_xx = fe_add(yy, xx);
  const FieldElement yy_minus_xx = fe_sub(yy, xx);
  return {fe_sub(s, yy_plus_xx), yy_plus_xx, yy_minus_xx, fe_sub(zz2, yy_minus_xx)};
}

// 1 when a == b, for small unsigned values; constant time.
inline uint64_t ct_eq_small(uint64_t a, uint64_t b) { return (value_barrier(a ^ b) - 1) >> 63; }

struct SignedDigit {
  uint64_t magnitude;  // 0..8
  uint64_t negative;   // 1 or 0
};

inline SignedDigit split_digit(int8_t digit) {
  const int64_t d = digit;
  const int64_t sign = d >> 63;  // all ones for a negative digit
  return {static_cast<uint64_t>((d ^ sign) - sign), static_cast<uint64_t>(sign) & 1};
}

}  // namespace tq::core::ristretto
