#pragma once
// The codec settings interface of x264. Settings made before open() shape the encoder it opens
// (preset from quality against speed, rate control, buffer, GOP, B-frames); once it is open
// the bitrate and the rate-control buffer change through x264's reconfiguration, and a
// keyframe request marks the next picture. x264 has no scenarios.

#include <memory>
#include <set>

#include "tq-platform/sys/codec_api.hpp"
#include "tq-platform/sys/h264_encoder.hpp"

extern "C" {
#include <x264.h>
}

namespace tq::platform::x264 {

struct X264CodecOptions {
  bool buffer_in_bits = false;           // the buffer size is given in bits, not bytes
  std::set<sys::CodecProperty> refused;  // properties the encoder refuses to take (tests)
};

class X264Codec final : public sys::CodecApi {
 public:
  X264Codec(const sys::EncoderConfig& config, X264CodecOptions options = {});
  ~X264Codec() override;

  Result<void> set_value(sys::CodecProperty property, sys::CodecValue value) override;
  Result<void> is_supported(sys::CodecProperty property) override;
  Result<sys::CodecValue> get_value(sys::CodecProperty property) override;
  Result<bool> is_modifiable(sys::CodecProperty property) override;

  Result<void> open();
  x264_t* encoder() const { return encoder_; }
  // Whether a keyframe was asked for since the last call.
  bool take_keyframe_request();

 private:
  Result<x264_param_t> build_param() const;
  Result<void> reconfigure(std::uint32_t bits_per_second, std::uint32_t buffer);

  sys::EncoderConfig config_;
  X264CodecOptions options_;
  x264_t* encoder_ = nullptr;
  x264_param_t param_{};
  std::uint32_t bits_per_second_, gop_, b_frames_ = 0, quality_ = 0;
  std::optional<std::uint32_t> buffer_;  // as set: bytes, or bits with buffer_in_bits
  bool keyframe_requested_ = false;
};

}  // namespace tq::platform::x264
