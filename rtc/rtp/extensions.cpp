/*
 * Converts two header extension values between C++ fields and three big-endian bytes. Both parsers
 * return nullopt for other lengths. The marshal methods drop bits above each field's width, and
 * elapsed time is likewise cut to 24 bits, which makes it wrap.
 */
#include "rtc/rtp/extensions.hpp"

#include <chrono>

namespace rtc::rtp {

AbsSendTime AbsSendTime::from_elapsed(Duration since_epoch) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  if (us < 0) us = 0;
  // Multiplying before dividing keeps the fraction: 500000 us gives 131072, which is 1 << 17.
  uint64_t fixed = static_cast<uint64_t>(us) * (uint64_t{1} << 18) / 1'000'000u;
  return {static_cast<uint32_t>(fixed & 0xFFFFFF)};
}

std::optional<AbsSendTime> AbsSendTime::parse(std::span<const uint8_t> p) {
  if (p.size() != 3) return std::nullopt;
  return AbsSendTime{uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]};
}

std::array<uint8_t, 3> AbsSendTime::marshal() const {
  return {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

Duration AbsSendTime::as_duration() const {
  auto ns = static_cast<int64_t>((uint64_t{value & 0xFFFFFF} * 1'000'000'000u) >> 18);
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns));
}

std::optional<PlayoutDelay> PlayoutDelay::parse(std::span<const uint8_t> p) {
  if (p.size() != 3) return std::nullopt;
  // The middle byte is shared: 12 3a bc gives 0x123 and 0xabc.
  return PlayoutDelay{static_cast<uint16_t>(p[0] << 4 | p[1] >> 4),
                      static_cast<uint16_t>((p[1] & 0x0F) << 8 | p[2])};
}

std::array<uint8_t, 3> PlayoutDelay::marshal() const {
  uint16_t lo = min_delay & 0xFFF, hi = max_delay & 0xFFF;
  return {static_cast<uint8_t>(lo >> 4), static_cast<uint8_t>((lo & 0x0F) << 4 | hi >> 8),
          static_cast<uint8_t>(hi)};
}

}  // namespace rtc::rtp
