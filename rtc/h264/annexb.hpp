#pragma once
// Annex-B byte streams (ITU-T H.264 Annex B): NAL units between 00 00 01 start codes.

#include <cstdint>
#include <span>
#include <vector>

namespace rtc::h264 {

enum NalType : uint8_t {
  kNalSlice = 1,
  kNalIdr = 5,
  kNalSei = 6,
  kNalSps = 7,
  kNalPps = 8,
  kNalAud = 9,
  kNalFiller = 12,
  kNalStapA = 24,
  kNalFuA = 28,
};

inline uint8_t nal_type(uint8_t header) { return header & 0x1F; }

// The NAL units of an access unit, without start codes and trailing zero bytes. Bytes
// before the first start code are ignored.
std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> stream);

}  // namespace rtc::h264
