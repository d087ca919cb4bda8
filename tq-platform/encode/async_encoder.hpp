#pragma once
// Frame encoding through an asynchronous (hardware) transform: frames are submitted against
// input requests (waiting at most 60 ms for one), output is collected as announced (polling up
// to 100 ms), and a transform that takes 20 frames without output for 3 s has failed.

#include <memory>

#include "tq-base/clock.hpp"
#include "tq-platform/encode/codec_settings.hpp"
#include "tq-platform/sys/async_transform.hpp"
#include "tq-platform/sys/h264_encoder.hpp"

namespace tq::platform {

class AsyncHardwareEncoder final : public sys::H264Encoder {
 public:
  // `api` is the transform's codec interface (none when it exposes none); `report` its
  // settings report from creation.
  AsyncHardwareEncoder(std::unique_ptr<sys::AsyncTransform> transform, std::string name,
                       sys::EncoderConfig config, bool intel, base::Clock& clock,
                       std::shared_ptr<sys::CodecApi> api = nullptr, std::string report = {});

  bool hardware() const override { return true; }
  const std::string& name() const override { return name_; }
  const sys::EncoderConfig& config() const override { return config_; }
  bool buffer_floor() const override { return intel_; }
  bool bitrate_fixed_while_streaming() const override { return intel_; }
  std::string settings_report() const override { return report_; }
  Result<std::vector<sys::EncoderOutput>> encode(std::span<const std::uint8_t> nv12,
                                                 std::chrono::nanoseconds timestamp,
                                                 std::chrono::nanoseconds duration,
                                                 bool keyframe) override;
  Result<std::vector<sys::EncoderOutput>> poll() override;
  Result<void> set_bitrate_in_place(std::uint32_t bits_per_second) override;
  // Read back in bytes (an encoder that counts its buffer in bits is divided by 8).
  std::optional<std::uint32_t> buffer_read_back() const override;

  std::uint32_t inputs_since_output() const { return inputs_since_output_; }

 private:
  Result<void> drain_events();
  Result<void> collect(std::vector<sys::EncoderOutput>& out);

  std::unique_ptr<sys::AsyncTransform> transform_;
  std::string name_;
  sys::EncoderConfig config_;
  bool intel_;
  base::Clock& clock_;
  std::uint32_t need_input_ = 0, have_output_ = 0, inputs_since_output_ = 0, in_flight_ = 0;
  base::TimePoint last_output_;
  std::optional<std::uint64_t> cpb_size_bits_;
  std::optional<std::uint32_t> known_max_length_;
  std::vector<std::uint8_t> parameter_sets_;
  std::shared_ptr<sys::CodecApi> api_;
  std::string report_;
  std::uint32_t bits_per_second_;
  EncoderLogState log_;
};

}  // namespace tq::platform
