#pragma once
// A synthetic asynchronous transform built around x264 (this machine has no hardware
// encoder): it asks for input, encodes synchronously and announces the output, with faults a
// test can inject. Offered as a hardware candidate only where a caller asks for it.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "tq-base/clock.hpp"
#include "tq-platform/sys/async_transform.hpp"
#include "tq-platform/sys/codec_api.hpp"
#include "tq-platform/sys/h264_encoder.hpp"

namespace tq::platform::x264 {

struct SyntheticFaults {
  std::mutex mutex;
  bool ask_for_input = true;  // false: no input request ever comes
  bool give_output = true;    // false: frames go in, nothing comes out
  bool ignore_keyframes = false;
  bool fail_creation = false;
  // The candidate's vendor text, and its codec interface: none at all, or one that refuses
  // some properties.
  std::optional<std::string> vendor;
  bool codec_api = true;
  std::set<sys::CodecProperty> refused;
};

class SyntheticTransforms final : public sys::EncoderTransforms {
 public:
  SyntheticTransforms(base::Clock& clock, std::shared_ptr<SyntheticFaults> faults)
      : clock_(clock), faults_(std::move(faults)) {}
  Result<std::vector<Candidate>> hardware_candidates() override;
  Result<std::unique_ptr<sys::H264Encoder>> create_hardware(
      const Candidate& c, const sys::EncoderConfig& config) override;
  Result<std::unique_ptr<sys::H264Encoder>> create_software(
      const sys::EncoderConfig& config) override;

 private:
  base::Clock& clock_;
  std::shared_ptr<SyntheticFaults> faults_;
};

}  // namespace tq::platform::x264
