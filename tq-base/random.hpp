#pragma once
// The cryptographic random source (OpenSSL's RAND). Used for every identifier a peer must not
// guess: ICE credentials, transaction ids, SCTP tags, SSRCs, device ids, PINs, scalars.

#include <cstdint>
#include <span>

namespace tq::base {

void random_bytes(std::span<uint8_t> out);
uint32_t random_u32();
uint64_t random_u64();
// Uniform in [low, high], without modulo bias.
uint64_t random_in_range(uint64_t low, uint64_t high);

}  // namespace tq::base
