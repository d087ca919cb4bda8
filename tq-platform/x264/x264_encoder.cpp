#include "tq-platform/x264/x264_encoder.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "tq-platform/capture/capture.hpp"
#include "tq-platform/encode/encoder_rules.hpp"

namespace tq::platform::x264 {
namespace {

struct EncoderDeleter {
  void operator()(x264_t* e) const { x264_encoder_close(e); }
};

// kbit of one frame's share of a second of the bitrate, at least 1.
int frame_kbits(std::uint32_t kbps, std::uint32_t fps) {
  return static_cast<int>(std::max<std::uint32_t>(1, kbps / std::max(fps, 1u)));
}

class X264Encoder final : public sys::H264Encoder {
 public:
  X264Encoder(x264_param_t param, std::unique_ptr<x264_t, EncoderDeleter> enc, sys::EncoderConfig c)
      : param_(param), enc_(std::move(enc)), config_(c), name_(kSoftwareEncoderName) {}

  bool hardware() const override { return false; }
  const std::string& name() const override { return name_; }
  const sys::EncoderConfig& config() const override { return config_; }

  std::string settings_report() const override {
    return fmt::format(
        "H.264 encoder {}: rate control CBR, mean bitrate {} kbit/s, buffer {} bytes, GOP {} "
        "frames, low latency on, quality vs speed 0, scenario ?, profile Baseline; refused: none",
        name_, param_.rc.i_bitrate, param_.rc.i_vbv_buffer_size * 1000 / 8, param_.i_keyint_max);
  }

  Result<std::vector<sys::EncoderOutput>> encode(std::span<const std::uint8_t> nv12,
                                                 std::chrono::nanoseconds timestamp,
                                                 std::chrono::nanoseconds,
                                                 bool keyframe) override {
    const std::uint64_t need = std::uint64_t{config_.width} * config_.height * 3 / 2;
    if (nv12.size() < need) return fail(fmt::format("NV12 buffer too small: {} < {}", nv12.size(), need));
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_NV12;
    pic.img.i_plane = 2;
    pic.img.i_stride[0] = static_cast<int>(config_.width);
    pic.img.i_stride[1] = static_cast<int>(config_.width);
    // x264 reads the planes only.
    pic.img.plane[0] = const_cast<std::uint8_t*>(nv12.data());
    pic.img.plane[1] = const_cast<std::uint8_t*>(nv12.data()) + std::size_t{config_.width} * config_.height;
    (void)timestamp;  // x264 counts frames at the configured rate
    pic.i_pts = ++last_pts_;
    pic.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int bytes = x264_encoder_encode(enc_.get(), &nals, &count, &pic, &out);
    if (bytes < 0) return fail("x264_encoder_encode failed");
    std::vector<sys::EncoderOutput> outputs;
    if (bytes == 0) return outputs;
    sys::EncoderOutput o;
    // The payloads of one call lie back to back.
    o.data.assign(nals[0].p_payload, nals[0].p_payload + bytes);
    o.idr = contains_idr(o.data);
    o.clean_point = out.b_keyframe != 0;
    if (o.idr) o.data = ensure_parameter_sets(parameter_sets_, std::move(o.data));
    outputs.push_back(std::move(o));
    return outputs;
  }

  Result<void> set_bitrate_in_place(std::uint32_t bps) override {
    x264_param_t p = param_;
    const std::uint32_t kbps = std::max<std::uint32_t>(1, bps / 1000);
    p.rc.i_bitrate = static_cast<int>(kbps);
    p.rc.i_vbv_max_bitrate = static_cast<int>(kbps);
    p.rc.i_vbv_buffer_size = frame_kbits(kbps, config_.fps);
    if (x264_encoder_reconfig(enc_.get(), &p) < 0)
      return fail(fmt::format("x264 refused the bitrate {} kbit/s", kbps));
    param_ = p;
    config_.bitrate_kbps = kbps;
    return {};
  }

  std::optional<std::uint32_t> buffer_read_back() const override {
    return static_cast<std::uint32_t>(param_.rc.i_vbv_buffer_size) * 1000 / 8;
  }

 private:
  x264_param_t param_;
  std::unique_ptr<x264_t, EncoderDeleter> enc_;
  sys::EncoderConfig config_;
  std::string name_;
  std::vector<std::uint8_t> parameter_sets_;
  std::int64_t last_pts_ = -1;
};

}  // namespace

Result<std::unique_ptr<sys::H264Encoder>> create_x264_encoder(const sys::EncoderConfig& c) {
  if (c.width < 2 || c.height < 2 || c.width % 2 || c.height % 2)
    return fail(fmt::format("H264 from NV12 {}x{}: the size must be even", c.width, c.height));
  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0)
    return fail("x264 has no ultrafast preset");
  const std::uint32_t fps = std::max(c.fps, 1u);
  const std::uint32_t kbps = std::max(c.bitrate_kbps, 1u);
  p.i_csp = X264_CSP_NV12;
  p.i_width = static_cast<int>(c.width);
  p.i_height = static_cast<int>(c.height);
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  // Constant frame rate: with variable-rate input x264 holds each frame back until it has
  // the next one's time stamp.
  p.b_vfr_input = 0;
  p.i_keyint_max = static_cast<int>(30 * fps);
  p.i_keyint_min = 1;
  p.i_bframe = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(kbps);
  p.rc.i_vbv_max_bitrate = static_cast<int>(kbps);
  p.rc.i_vbv_buffer_size = frame_kbits(kbps, fps);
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
  std::unique_ptr<x264_t, EncoderDeleter> enc(x264_encoder_open(&p));
  if (!enc) return fail(fmt::format("H264 from NV12 {}x{}: x264 did not open", c.width, c.height));
  return std::unique_ptr<sys::H264Encoder>(std::make_unique<X264Encoder>(p, std::move(enc), c));
}

}  // namespace tq::platform::x264
