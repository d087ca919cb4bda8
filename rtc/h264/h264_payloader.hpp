#pragma once
// RFC 6184 payloads in packetization mode 1 (non-interleaved): single NAL unit packets,
// STAP-A for runs of small NAL units, FU-A for NAL units larger than the MTU.

#include "rtc/rtp/packetizer.hpp"

namespace rtc::h264 {

class H264Payloader final : public rtp::Payloader {
 public:
  // `sample` is one access unit in Annex-B form. Access unit delimiters and filler data are
  // not sent: they carry nothing a receiver needs.
  Result<std::vector<std::vector<uint8_t>>> payload(size_t mtu,
                                                    std::span<const uint8_t> sample) override;
};

}  // namespace rtc::h264
