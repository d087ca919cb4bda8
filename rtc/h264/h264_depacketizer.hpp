#pragma once
// RTP payloads of packetization mode 1 back to Annex-B, for remote tracks and tests.

#include <cstdint>
#include <span>
#include <vector>

#include "rtc/common/error.hpp"

namespace rtc::h264 {

class H264Depacketizer {
 public:
  // Appends the NAL units that this payload completes, each behind a 00 00 00 01 start code,
  // to `out`. A FU-A fragment is held until its end arrives; a fragment out of order drops the
  // unit being joined.
  Result<void> depacketize(std::span<const uint8_t> payload, std::vector<uint8_t>& out);

  // Whether the payload begins a NAL unit (not a middle or end FU-A fragment).
  static bool is_partition_head(std::span<const uint8_t> payload);

  // Forgets a half-joined FU-A unit, e.g. after a sequence gap.
  void reset() { fu_.clear(); }

 private:
  std::vector<uint8_t> fu_;
};

}  // namespace rtc::h264
