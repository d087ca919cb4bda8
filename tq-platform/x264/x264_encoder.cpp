/*
 * Encodes NV12 frames to H.264 with x264, one call in and at most one picture out. The codec
 * object owns the x264 handle and its settings, while the encoder here feeds it pictures and
 * packages the bytes. Keyframe requests and bitrate changes go through the codec, so it has to be
 * open before the first frame. One factory configures and opens a codec itself; the other takes
 * one its caller has opened.
 */
#include "tq-platform/x264/x264_encoder.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "tq-platform/capture/capture.hpp"
#include "tq-platform/encode/codec_settings.hpp"
#include "tq-platform/encode/encoder_rules.hpp"
#include "tq-platform/x264/x264_codec.hpp"

namespace tq::platform::x264 {
namespace {

// encode() uses the codec's handle without a check, so the codec must already be open. The clock
// is held by reference and must outlive the encoder.
class X264Encoder final : public sys::H264Encoder {
 public:
  X264Encoder(std::shared_ptr<X264Codec> codec, sys::EncoderConfig c, std::string report,
              base::Clock& clock)
      : codec_(std::move(codec)),
        config_(c),
        name_(kSoftwareEncoderName),
        report_(std::move(report)),
        clock_(clock),
        bits_per_second_(c.bitrate_kbps * 1000) {}

  bool hardware() const override { return false; }
  const std::string& name() const override { return name_; }
  const sys::EncoderConfig& config() const override { return config_; }
  std::string settings_report() const override { return report_; }

  Result<std::vector<sys::EncoderOutput>> encode(std::span<const std::uint8_t> nv12,
                                                 std::chrono::nanoseconds timestamp,
                                                 std::chrono::nanoseconds, bool keyframe) override {
    // Rows are taken as exactly width bytes with no padding; the 64-bit product cannot wrap for
    // large sizes. A larger buffer is accepted and its tail ignored.
    const std::uint64_t need = std::uint64_t{config_.width} * config_.height * 3 / 2;
    if (nv12.size() < need)
      return fail(fmt::format("NV12 buffer too small: {} < {}", nv12.size(), need));
    if (keyframe) request_keyframe(codec_.get(), log_);
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_NV12;
    pic.img.i_plane = 2;
    pic.img.i_stride[0] = static_cast<int>(config_.width);
    pic.img.i_stride[1] = static_cast<int>(config_.width);
    // x264 reads the planes only.
    pic.img.plane[0] = const_cast<std::uint8_t*>(nv12.data());
    // The chroma plane follows the luma directly: at offset 921,600 for 1280x720.
    pic.img.plane[1] =
        const_cast<std::uint8_t*>(nv12.data()) + std::size_t{config_.width} * config_.height;
    (void)timestamp;  // x264 counts frames at the configured rate
    // Time stamps must rise from picture to picture; starting at -1 gives the first one 0.
    pic.i_pts = ++last_pts_;
    // Taking the request also clears it, so one request marks one picture, including a request
    // made directly on the codec.
    pic.i_type = codec_->take_keyframe_request() ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int bytes = x264_encoder_encode(codec_->encoder(), &nals, &count, &pic, &out);
    if (bytes < 0) return fail("x264_encoder_encode failed");
    std::vector<sys::EncoderOutput> outputs;
    // Zero bytes means x264 gave no picture; that is an empty list, not an error.
    if (bytes == 0) return outputs;
    // The payloads belong to x264 and last only until its next encode call, so they are copied.
    sys::EncoderOutput o;
    // The payloads of one call lie back to back.
    o.data.assign(nals[0].p_payload, nals[0].p_payload + bytes);
    o.idr = contains_idr(o.data);
    o.clean_point = out.b_keyframe != 0;
    // parameter_sets_ is kept from one call to the next for this step.
    if (o.idr) o.data = ensure_parameter_sets(parameter_sets_, std::move(o.data));
    outputs.push_back(std::move(o));
    return outputs;
  }

  Result<void> set_bitrate_in_place(std::uint32_t bps) override {
    const InPlaceEncoder e{codec_.get(), name_,         false,          false, bits_per_second_,
                           config_.fps,  config_.width, config_.height, 0};
    TQ_TRY(change_bitrate_in_place(e, bps, log_, clock_.now()));
    // Reached only after the change went through, so a refusal leaves the old rate in both fields.
    // The config keeps whole kilobits: 4,500,500 becomes 4500.
    bits_per_second_ = bps;
    config_.bitrate_kbps = bps / 1000;
    return {};
  }

  // The codec answers with the size as it was set, in the unit it was given, and has none to give
  // before one is set.
  std::optional<std::uint32_t> buffer_read_back() const override {
    return read_codec_u32(codec_.get(), sys::CodecProperty::kBufferSize);
  }

 private:
  std::shared_ptr<X264Codec> codec_;
  sys::EncoderConfig config_;
  std::string name_;
  std::string report_;
  base::Clock& clock_;
  std::uint32_t bits_per_second_;
  EncoderLogState log_;
  std::vector<std::uint8_t> parameter_sets_;
  std::int64_t last_pts_ = -1;
};

}  // namespace

Result<std::unique_ptr<sys::H264Encoder>> create_x264_encoder(const sys::EncoderConfig& c,
                                                              base::Clock& clock) {
  // NV12 halves the chroma in both directions, so 1281x720 is refused; the lower bound also
  // catches 0.
  if (c.width < 2 || c.height < 2 || c.width % 2 || c.height % 2)
    return fail(fmt::format("H264 from NV12 {}x{}: the size must be even", c.width, c.height));
  auto codec = std::make_shared<X264Codec>(c);
  CodecSettings settings{codec.get(), {}};
  // This must precede open(), which builds x264's parameters from the codec's settings.
  apply_creation_settings(settings,
                          {false, false, c.width, c.height, c.fps, c.bitrate_kbps * 1000, 0});
  if (auto r = codec->open(); !r)
    return fail(fmt::format("H264 from NV12 {}x{}: {}", c.width, c.height, r.error().display()));
  // 66 is the one profile value the codec accepts.
  auto report = describe_encoder_settings(settings, kSoftwareEncoderName, 66, false);
  return std::unique_ptr<sys::H264Encoder>(
      std::make_unique<X264Encoder>(std::move(codec), c, std::move(report), clock));
}

// The caller must have opened the codec with the same size; neither is checked here. The settings
// report stays empty.
Result<std::unique_ptr<sys::H264Encoder>> open_x264_encoder(std::shared_ptr<X264Codec> codec,
                                                            const sys::EncoderConfig& c,
                                                            base::Clock& clock) {
  return std::unique_ptr<sys::H264Encoder>(
      std::make_unique<X264Encoder>(std::move(codec), c, std::string(), clock));
}

}  // namespace tq::platform::x264
