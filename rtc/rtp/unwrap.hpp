#pragma once
// Widening of RTP sequence numbers (16 bits) and timestamps (32 bits) to 64 bits on receipt,
// so that ordering and differences work across wrap-around (RFC 3550 appendix A.1).

#include <cstdint>
#include <optional>

namespace rtc::rtp {

template <class Narrow>
class Unwrapper {
 public:
  static constexpr int kBits = sizeof(Narrow) * 8;

  // Maps a received value onto the 64-bit line next to the last one seen: forward when it is
  // less than half the range ahead, backward otherwise. The first value maps onto itself
  // (shifted up one cycle, so an early reordered packet does not fall below zero).
  int64_t unwrap(Narrow value) {
    constexpr int64_t kCycle = int64_t{1} << kBits;
    if (!last_) {
      last_ = kCycle + value;
      return *last_;
    }
    Narrow last_narrow = static_cast<Narrow>(*last_);
    int64_t delta = static_cast<int64_t>(static_cast<Narrow>(value - last_narrow));
    if (delta >= kCycle / 2) delta -= kCycle;
    int64_t widened = *last_ + delta;
    if (widened > *last_) last_ = widened;
    return widened;
  }
  std::optional<int64_t> last() const { return last_; }
  void reset() { last_.reset(); }

 private:
  std::optional<int64_t> last_;
};

using SequenceUnwrapper = Unwrapper<uint16_t>;
using TimestampUnwrapper = Unwrapper<uint32_t>;

// True when a is newer than b in 16-bit serial-number order (RFC 1982).
constexpr bool seq_newer(uint16_t a, uint16_t b) {
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

}  // namespace rtc::rtp
