#pragma once
// Choosing and creating the H.264 encoder: an asynchronous (hardware) transform that proves it
// makes keyframes, else the software encoder.

#include <memory>

#include "tq-base/clock.hpp"
#include "tq-platform/sys/h264_encoder.hpp"

namespace tq::platform {

struct EncoderRequest {
  sys::EncoderConfig config;
  bool hardware_allowed = true;
  bool software_only = false;  // QUORVANE_SOFTWARE_ENCODER is set
};

Result<std::unique_ptr<sys::H264Encoder>> create_h264_encoder(sys::EncoderTransforms& transforms,
                                                              const EncoderRequest& request,
                                                              base::Clock& clock);

// Four flat grey frames, the first forced to a keyframe; passes when an IDR comes out within
// a second.
Result<void> keyframe_test(sys::H264Encoder& encoder, base::Clock& clock);

}  // namespace tq::platform
