#pragma once
// The OS seam of encoder tuning: the codec settings interface of an encoder transform. A
// property is set, checked for support, read back and asked whether it may change while the
// encoder streams; every refusal is an error text, never an exception.

#include <cstdint>
#include <string_view>
#include <variant>

#include "tq-base/result.hpp"

namespace tq::platform::sys {

enum class CodecProperty : std::uint8_t {
  kLowLatencyMode,
  kRateControlMode,  // 0 CBR, 1 peak-constrained VBR, 2 unconstrained VBR, 3 quality, ...
  kMeanBitRate,      // bits per second
  kBufferSize,       // the rate-control buffer: bytes, or bits where the encoder says so
  kGopSize,          // frames
  kDefaultBPictureCount,
  kQualityVsSpeed,  // 0 (fastest) to 100 (best)
  kScenarioInfo,    // 1 display remoting, ...
  kProfile,         // 66 Baseline, 77 Main, 100 High, ...
  kForceKeyFrame,   // 1: the next frame becomes a keyframe
};

// The property's name in texts, e.g. "CODECAPI_AVEncCommonMeanBitRate".
constexpr std::string_view codec_property_name(CodecProperty p) {
  switch (p) {
    case CodecProperty::kLowLatencyMode:
      return "CODECAPI_AVLowLatencyMode";
    case CodecProperty::kRateControlMode:
      return "CODECAPI_AVEncCommonRateControlMode";
    case CodecProperty::kMeanBitRate:
      return "CODECAPI_AVEncCommonMeanBitRate";
    case CodecProperty::kBufferSize:
      return "CODECAPI_AVEncCommonBufferSize";
    case CodecProperty::kGopSize:
      return "CODECAPI_AVEncMPVGOPSize";
    case CodecProperty::kDefaultBPictureCount:
      return "CODECAPI_AVEncMPVDefaultBPictureCount";
    case CodecProperty::kQualityVsSpeed:
      return "CODECAPI_AVEncCommonQualityVsSpeed";
    case CodecProperty::kScenarioInfo:
      return "CODECAPI_AVScenarioInfo";
    case CodecProperty::kProfile:
      return "CODECAPI_AVEncMPVProfile";
    case CodecProperty::kForceKeyFrame:
      return "CODECAPI_AVEncVideoForceKeyFrame";
  }
  return "?";
}

// A property value: a boolean or an unsigned 32-bit number.
using CodecValue = std::variant<bool, std::uint32_t>;

// Used by the capture thread that owns the encoder only.
class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual Result<void> set_value(CodecProperty property, CodecValue value) = 0;
  // Success when the encoder knows the property at all.
  virtual Result<void> is_supported(CodecProperty property) = 0;
  virtual Result<CodecValue> get_value(CodecProperty property) = 0;
  // Whether the property may change while the encoder streams; an error when it does not say.
  virtual Result<bool> is_modifiable(CodecProperty property) = 0;
};

}  // namespace tq::platform::sys
