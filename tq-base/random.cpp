#include "tq-base/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <limits>

namespace tq::base {

void random_bytes(std::span<uint8_t> out) {
  // RAND_bytes only fails when the OS entropy source is broken; nothing sane can go on then.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

uint32_t random_u32() {
  uint32_t v;
  random_bytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

uint64_t random_u64() {
  uint64_t v;
  random_bytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

uint64_t random_in_range(uint64_t low, uint64_t high) {
  const uint64_t span = high - low;
  if (span == std::numeric_limits<uint64_t>::max()) return random_u64();
  const uint64_t n = span + 1;
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
  for (;;) {
    uint64_t v = random_u64();
    if (v < limit) return low + v % n;
  }
}

}  // namespace tq::base
