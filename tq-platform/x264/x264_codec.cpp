#include "tq-platform/x264/x264_codec.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tq::platform::x264 {
namespace {

using sys::CodecProperty;

// Above this, flat areas of a keyframe lose their colour (see build_param).
constexpr int kHighestQuantiser = 48;

bool known(CodecProperty p) { return p != CodecProperty::kScenarioInfo; }

bool changes_while_streaming(CodecProperty p) {
  return p == CodecProperty::kMeanBitRate || p == CodecProperty::kBufferSize ||
         p == CodecProperty::kForceKeyFrame;
}

}  // namespace

X264Codec::X264Codec(const sys::EncoderConfig& config, X264CodecOptions options)
    : config_(config),
      options_(std::move(options)),
      bits_per_second_(std::max(config.bitrate_kbps, 1u) * 1000),
      gop_(30 * std::max(config.fps, 1u)) {}

X264Codec::~X264Codec() {
  if (encoder_) x264_encoder_close(encoder_);
}

Result<void> X264Codec::set_value(CodecProperty p, sys::CodecValue value) {
  if (!known(p)) return fail("x264 has no such setting");
  if (options_.refused.count(p)) return fail("the encoder refused the value");
  if (p == CodecProperty::kLowLatencyMode) {
    const auto* on = std::get_if<bool>(&value);
    if (!on) return fail("the value has the wrong type");
    // Frames always come out in the call that takes them in.
    if (!*on) return fail("x264 here always encodes with low latency");
    return {};
  }
  const auto* v = std::get_if<std::uint32_t>(&value);
  if (!v) return fail("the value has the wrong type");
  if (encoder_ && !changes_while_streaming(p)) return fail("x264 takes it only before it opens");
  switch (p) {
    case CodecProperty::kRateControlMode:
      if (*v != 0) return fail("x264 here keeps a constant bitrate");
      return {};
    case CodecProperty::kMeanBitRate:
      if (*v < 1000) return fail("below 1 kbit/s");
      if (encoder_) return reconfigure(*v, buffer_.value_or(0));
      bits_per_second_ = *v;
      return {};
    case CodecProperty::kBufferSize:
      if (*v == 0) return fail("a buffer of 0");
      if (encoder_) return reconfigure(bits_per_second_, *v);
      buffer_ = *v;
      return {};
    case CodecProperty::kGopSize:
      gop_ = *v;
      return {};
    case CodecProperty::kDefaultBPictureCount:
      if (*v > 16) return fail("more than 16 B-frames");
      b_frames_ = *v;
      return {};
    case CodecProperty::kQualityVsSpeed:
      if (*v > 100) return fail("above 100");
      quality_ = *v;
      return {};
    case CodecProperty::kProfile:
      if (*v != 66) return fail("x264 here encodes the Baseline profile only");
      return {};
    case CodecProperty::kForceKeyFrame:
      keyframe_requested_ = *v != 0;
      return {};
    default:
      return fail("x264 has no such setting");
  }
}

Result<void> X264Codec::is_supported(CodecProperty p) {
  if (!known(p)) return fail("not supported");
  return {};
}

Result<sys::CodecValue> X264Codec::get_value(CodecProperty p) {
  switch (p) {
    case CodecProperty::kLowLatencyMode:
      return sys::CodecValue{true};
    case CodecProperty::kRateControlMode:
      return sys::CodecValue{0u};
    case CodecProperty::kMeanBitRate:
      return sys::CodecValue{bits_per_second_ / 1000 * 1000};
    case CodecProperty::kBufferSize:
      if (!buffer_) return fail("no rate-control buffer was set");
      return sys::CodecValue{*buffer_};
    case CodecProperty::kGopSize:
      return sys::CodecValue{gop_};
    case CodecProperty::kDefaultBPictureCount:
      return sys::CodecValue{b_frames_};
    case CodecProperty::kQualityVsSpeed:
      return sys::CodecValue{quality_};
    case CodecProperty::kProfile:
      return sys::CodecValue{66u};
    default:
      return fail("not readable");
  }
}

Result<bool> X264Codec::is_modifiable(CodecProperty p) {
  if (!known(p)) return fail("not supported");
  return !encoder_ || changes_while_streaming(p);
}

Result<x264_param_t> X264Codec::build_param() const {
  x264_param_t p;
  // Quality against speed picks the preset; both stay fast enough for a live stream.
  const char* preset = quality_ < 50 ? "ultrafast" : "superfast";
  if (x264_param_default_preset(&p, preset, "zerolatency") < 0)
    return fail(fmt::format("x264 has no {} preset", preset));
  const std::uint32_t fps = std::max(config_.fps, 1u);
  const int kbps = static_cast<int>(std::max(bits_per_second_ / 1000, 1u));
  p.i_csp = X264_CSP_NV12;
  p.i_width = static_cast<int>(config_.width);
  p.i_height = static_cast<int>(config_.height);
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  // Constant frame rate: with variable-rate input x264 holds each frame back until it has
  // the next one's time stamp.
  p.b_vfr_input = 0;
  p.i_keyint_max = static_cast<int>(std::max(gop_, 1u));
  p.i_keyint_min = 1;
  p.i_bframe = static_cast<int>(b_frames_);
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  // x264 holds the buffer in kbit; without a setting, one frame's share of a second.
  const std::uint64_t bits = !buffer_                  ? std::uint64_t{bits_per_second_} / fps
                             : options_.buffer_in_bits ? *buffer_
                                                       : std::uint64_t{*buffer_} * 8;
  p.rc.i_vbv_buffer_size =
      static_cast<int>(std::clamp<std::uint64_t>((bits + 999) / 1000, 1, 1u << 30));
  // With a one-frame buffer x264 codes a keyframe that follows closely on another (and the
  // first one of a new encoder, whose rate predictors know nothing yet) at the highest
  // quantiser, where an intra block loses its mean: flat areas decode as mid-grey and stay
  // so on a still screen. A few steps below it a flat picture costs no more bytes.
  p.rc.i_qp_max = kHighestQuantiser;
  p.vui.b_fullrange = 1;
  p.vui.i_colorprim = 1;
  p.vui.i_transfer = 13;
  p.vui.i_colmatrix = 1;
  p.i_log_level = X264_LOG_WARNING;
  // Every frame out in the call that took it in.
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  p.b_sliced_threads = 1;
  if (x264_param_apply_profile(&p, "baseline") < 0) return fail("x264 has no Baseline profile");
  return p;
}

Result<void> X264Codec::open() {
  auto p = build_param();
  if (!p) return Unexpected(p.error());
  encoder_ = x264_encoder_open(&*p);
  if (!encoder_) return fail("x264 did not open");
  param_ = *p;
  return {};
}

Result<void> X264Codec::reconfigure(std::uint32_t bits_per_second, std::uint32_t buffer) {
  const std::uint32_t old_bps = bits_per_second_;
  const auto old_buffer = buffer_;
  bits_per_second_ = bits_per_second;
  if (buffer != 0) buffer_ = buffer;
  auto p = build_param();
  if (!p || x264_encoder_reconfig(encoder_, &*p) < 0) {
    bits_per_second_ = old_bps;
    buffer_ = old_buffer;
    return fail("x264 refused the new rate control");
  }
  param_ = *p;
  return {};
}

bool X264Codec::take_keyframe_request() { return std::exchange(keyframe_requested_, false); }

}  // namespace tq::platform::x264
