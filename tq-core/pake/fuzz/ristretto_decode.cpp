// Received elements: whatever decodes must encode back to the same 32 bytes, and the
// key-exchange decoder must agree with the group's.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tq-core/pake/pake.hpp"
#include "tq-core/pake/ristretto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::core;
  const std::span<const uint8_t> in(data, size);
  const auto point = pake::pake_decode_point(in);
  if (size != 32) {
    if (point) std::abort();
    return 0;
  }
  const auto p = ristretto::ristretto_decompress(in.first<32>());
  if (p.has_value() != point.has_value()) std::abort();
  if (p) {
    const ristretto::Encoding again = ristretto::ristretto_compress(*p);
    for (size_t i = 0; i < 32; ++i)
      if (again[i] != data[i]) std::abort();
  }
  return 0;
}
