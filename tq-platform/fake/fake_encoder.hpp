#pragma once
// Synthetic encoder transforms with scripted behaviour: keyframes answered or ignored (or only
// flagged as random-access points), failures, silence, output at the size limit, slow steps on
// the manual clock.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "tq-base/clock.hpp"
#include "tq-platform/sys/h264_encoder.hpp"

namespace tq::platform::fake {

struct FakeEncoderScript {
  std::mutex mutex;
  std::vector<sys::EncoderTransforms::Candidate> hardware;  // candidates offered
  bool hardware_creation_fails = false;
  bool hardware_ignores_keyframes = false;   // also fails the keyframe test
  bool keyframes_only_clean_points = false;  // answers keyframes with a clean point, no IDR
  int hardware_failures = 0;                 // the next hardware encode steps fail
  int software_failures = 0;
  bool silent = false;  // steps give no output
  std::uint32_t frame_bytes = 500;
  std::optional<std::uint32_t> size_limit;  // outputs this long are at the size limit
  base::Duration encode_time{};             // advanced on the manual clock per step
  base::ManualClock* clock = nullptr;
  bool software_creation_fails = false;
  // While set, encode steps block (in real time) until it is cleared; `blocked` counts them.
  bool hold = false;
  int blocked = 0;
  std::condition_variable held;
  // Log of what was made, for the test to read.
  std::vector<std::string> created;  // "hardware WxH fps kbps buffer" / "software ..."
  std::vector<std::uint32_t> in_place_bitrates;
  bool keep_nv12 = false;  // a copy of each step's picture goes to `nv12`
  std::vector<std::uint8_t> nv12;
};

class FakeEncoder final : public sys::H264Encoder {
 public:
  FakeEncoder(std::shared_ptr<FakeEncoderScript> s, bool hw, std::string name, sys::EncoderConfig c)
      : s_(std::move(s)), hw_(hw), name_(std::move(name)), config_(c) {}

  bool hardware() const override { return hw_; }
  const std::string& name() const override { return name_; }
  const sys::EncoderConfig& config() const override { return config_; }
  std::string settings_report() const override { return "H.264 encoder " + name_ + ": fake"; }

  Result<std::vector<sys::EncoderOutput>> encode(std::span<const std::uint8_t> nv12,
                                                 std::chrono::nanoseconds, std::chrono::nanoseconds,
                                                 bool keyframe) override {
    std::unique_lock lock(s_->mutex);
    if (s_->hold) {
      ++s_->blocked;
      s_->held.wait(lock, [&] { return !s_->hold; });
    }
    if (s_->clock && s_->encode_time > base::Duration::zero()) s_->clock->advance(s_->encode_time);
    const std::size_t need = std::size_t{config_.width} * config_.height * 3 / 2;
    if (nv12.size() < need) return fail("NV12 buffer too small");
    if (s_->keep_nv12)
      s_->nv12.assign(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(need));
    int& failures = hw_ ? s_->hardware_failures : s_->software_failures;
    if (failures > 0) {
      --failures;
      return fail("scripted failure");
    }
    if (s_->silent) return std::vector<sys::EncoderOutput>{};
    sys::EncoderOutput o;
    bool idr =
        keyframe && !(hw_ && s_->hardware_ignores_keyframes) && !s_->keyframes_only_clean_points;
    if (idr)
      o.data = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65};
    else
      o.data = {0, 0, 0, 1, 0x41};
    o.data.resize(s_->frame_bytes, 0x55);
    o.idr = idr;
    o.clean_point = idr || (keyframe && s_->keyframes_only_clean_points);
    o.at_size_limit = s_->size_limit && o.data.size() >= *s_->size_limit;
    return std::vector<sys::EncoderOutput>{std::move(o)};
  }
  Result<void> set_bitrate_in_place(std::uint32_t bps) override {
    std::lock_guard lock(s_->mutex);
    s_->in_place_bitrates.push_back(bps);
    config_.bitrate_kbps = bps / 1000;
    return {};
  }

 private:
  std::shared_ptr<FakeEncoderScript> s_;
  bool hw_;
  std::string name_;
  sys::EncoderConfig config_;
};

class FakeEncoderTransforms final : public sys::EncoderTransforms {
 public:
  explicit FakeEncoderTransforms(std::shared_ptr<FakeEncoderScript> s) : s_(std::move(s)) {}

  Result<std::vector<Candidate>> hardware_candidates() override {
    std::lock_guard lock(s_->mutex);
    return s_->hardware;
  }
  Result<std::unique_ptr<sys::H264Encoder>> create_hardware(
      const Candidate& c, const sys::EncoderConfig& config) override {
    std::lock_guard lock(s_->mutex);
    if (s_->hardware_creation_fails) return fail("activate: refused");
    s_->created.push_back(describe("hardware", config));
    return std::unique_ptr<sys::H264Encoder>(
        std::make_unique<FakeEncoder>(s_, true, c.name, config));
  }
  Result<std::unique_ptr<sys::H264Encoder>> create_software(
      const sys::EncoderConfig& config) override {
    std::lock_guard lock(s_->mutex);
    if (s_->software_creation_fails) return fail("no software encoder");
    s_->created.push_back(describe("software", config));
    return std::unique_ptr<sys::H264Encoder>(
        std::make_unique<FakeEncoder>(s_, false, "fake software encoder", config));
  }

 private:
  static std::string describe(const char* kind, const sys::EncoderConfig& c) {
    return std::string(kind) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
           " " + std::to_string(c.fps) + " " + std::to_string(c.bitrate_kbps) + " " +
           std::to_string(c.buffer_request_bytes);
  }
  std::shared_ptr<FakeEncoderScript> s_;
};

}  // namespace tq::platform::fake
