// Runs the secret-dependent operations with their secrets marked undefined for valgrind's
// memcheck: a branch or a memory address computed from a secret is then reported as an
// error. Results are marked defined again before they are looked at.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tq-core/pake/pake.hpp"
#include "tq-core/pake/ristretto.hpp"

using namespace tq::core::ristretto;

namespace {

template <class T>
void secret(T& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(&v, sizeof(v));
}

template <class T>
void reveal(T& v) {
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(v));
}

Encoding encode_revealed(const ExtendedPoint& p) {
  Encoding e = ristretto_compress(p);
  reveal(e);
  return e;
}

}  // namespace

int main() {
  // Public set-up first, so one-time tables are built from public data.
  const ExtendedPoint base = generator();
  std::array<uint8_t, 64> public_wide;
  for (int i = 0; i < 64; ++i) public_wide[i] = static_cast<uint8_t>(7 * i + 3);
  const ExtendedPoint q = ristretto_from_uniform_bytes(public_wide);
  (void)basepoint_mul(Scalar{});

  int failures = 0;
  for (int round = 0; round < 3; ++round) {
    std::array<uint8_t, 64> wide;
    for (int i = 0; i < 64; ++i) wide[i] = static_cast<uint8_t>(31 * i + 17 * round + 1);
    secret(wide);
    const Scalar s = scalar_from_wide_bytes(wide);  // secret scalar
    // Self-test of the harness: a branch on a secret must be reported.
    if (std::getenv("TQ_CT_SELFTEST") && (s[0] & 1)) std::printf("secret-dependent branch\n");
    const Encoding serial = encode_revealed(detail::scalar_mul_serial(q, s));
    const Encoding fixed = encode_revealed(basepoint_mul(s));
    const Encoding via_base = encode_revealed(detail::scalar_mul_serial(base, s));
    if (serial == Encoding{} || fixed != via_base) ++failures;
    if (detail::vector_path_available()) {
      const Encoding vector = encode_revealed(detail::scalar_mul_vector(q, s));
      if (vector != serial) ++failures;
    }
    // A point made from secret bytes, added and subtracted (the password's blinding).
    const ExtendedPoint hidden = ristretto_from_uniform_bytes(wide);
    (void)encode_revealed(point_sub(point_add(hidden, q), q));

    // MAC comparison over secret bytes.
    tq::core::pake::Bytes32 mac{}, given{};
    std::memcpy(mac.data(), wide.data(), 32);
    std::memcpy(given.data(), wide.data(), 32);
    given[round] ^= static_cast<uint8_t>(round);
    bool equal = tq::core::pake::macs_equal(mac, given);
    reveal(equal);
    if (equal != (round == 0)) ++failures;
  }
  std::printf("constant-time check: %s (vector path %s)\n", failures == 0 ? "ok" : "WRONG RESULTS",
              detail::vector_path_available() ? "checked" : "not available");
  return failures == 0 ? 0 : 2;
}
