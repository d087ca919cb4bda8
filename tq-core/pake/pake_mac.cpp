// Key confirmation primitives. Kept apart from the exchange so the constant-time check can
// build them without the rest of the library.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tq-core/pake/pake.hpp"

namespace tq::core::pake {

Bytes32 hmac_sha256(std::span<const uint8_t, 32> key, std::span<const uint8_t> message) {
  Bytes32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       out.data(), &len);
  return out;
}

bool macs_equal(const Bytes32& expected, std::span<const uint8_t> given) {
  if (given.size() != expected.size()) return false;  // the length is public
  uint64_t diff = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<uint64_t>(expected[i] ^ given[i]);
  return ristretto::ct_is_zero(diff) == 1;
}

}  // namespace tq::core::pake
