#pragma once
// The software H.264 transform on Linux: x264, synchronous, low latency (no B-frames, no
// look-ahead), constant bitrate with a one-frame rate-control buffer, full-range BT.709
// signalled in its VUI, parameter sets before every keyframe.

#include <memory>

#include "tq-base/clock.hpp"
#include "tq-platform/sys/h264_encoder.hpp"

namespace tq::platform::x264 {

// The software encoder with its creation settings made through its codec interface and its
// settings report.
Result<std::unique_ptr<sys::H264Encoder>> create_x264_encoder(
    const sys::EncoderConfig& config, base::Clock& clock = base::Clock::steady());

class X264Codec;
// An encoder over a codec that is already open (the synthetic transform's inner encoder).
Result<std::unique_ptr<sys::H264Encoder>> open_x264_encoder(std::shared_ptr<X264Codec> codec,
                                                            const sys::EncoderConfig& config,
                                                            base::Clock& clock);

// This machine's transforms: no asynchronous (hardware) encoder, x264 in software.
class X264Transforms final : public sys::EncoderTransforms {
 public:
  Result<std::vector<Candidate>> hardware_candidates() override { return std::vector<Candidate>{}; }
  Result<std::unique_ptr<sys::H264Encoder>> create_hardware(const Candidate&,
                                                            const sys::EncoderConfig&) override {
    return fail("no hardware H.264 encoder");
  }
  Result<std::unique_ptr<sys::H264Encoder>> create_software(const sys::EncoderConfig& c) override {
    return create_x264_encoder(c);
  }
};

}  // namespace tq::platform::x264
