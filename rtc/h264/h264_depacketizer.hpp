#pragma once
// RTP payloads of packetization mode 1 back to Annex-B, for remote tracks and tests.

#include <cstdint>
#include <span>
#include <vector>

#include "rtc/common/error.hpp"

namespace rtc::h264 {

class H264Depacketizer {
 public:
  // Room for one joined FU-A unit. An IDR picture of a 4K desktop at high quality stays well
  // below it; a run of fragments whose end never comes is dropped past it.
  static constexpr size_t kDefaultMaxUnitSize = 4 << 20;
  explicit H264Depacketizer(size_t max_unit_size = kDefaultMaxUnitSize)
      : max_unit_size_(max_unit_size) {}

  // Appends the NAL units that this payload completes, each behind a 00 00 00 01 start code,
  // to `out`. A FU-A fragment is held until its end arrives; a fragment out of order drops the
  // unit being joined, and so does one that would grow past the unit size limit (its later
  // fragments are refused until the next start).
  Result<void> depacketize(std::span<const uint8_t> payload, std::vector<uint8_t>& out);

  // Whether the payload begins a NAL unit (not a middle or end FU-A fragment).
  static bool is_partition_head(std::span<const uint8_t> payload);

  // Forgets a half-joined FU-A unit, e.g. after a sequence gap.
  void reset() { fu_.clear(); }

 private:
  size_t max_unit_size_;
  std::vector<uint8_t> fu_;
};

}  // namespace rtc::h264
