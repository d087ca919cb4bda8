#include "tq-platform/x264/synthetic_async.hpp"

#include "tq-platform/encode/async_encoder.hpp"
#include "tq-platform/x264/x264_encoder.hpp"

namespace tq::platform::x264 {
namespace {

class SyntheticAsyncTransform final : public sys::AsyncTransform {
 public:
  SyntheticAsyncTransform(std::unique_ptr<sys::H264Encoder> inner, std::shared_ptr<SyntheticFaults> f)
      : inner_(std::move(inner)), faults_(std::move(f)) {
    std::lock_guard lock(faults_->mutex);
    if (faults_->ask_for_input) events_.push_back({sys::TransformEvent::kNeedInput, {}});
  }
  Result<std::optional<sys::TransformEvent>> next_event() override {
    if (events_.empty()) return std::optional<sys::TransformEvent>{};
    auto e = events_.front();
    events_.pop_front();
    return std::optional(e);
  }
  Result<void> process_input(std::span<const std::uint8_t> nv12, std::chrono::nanoseconds ts,
                             std::chrono::nanoseconds dur, bool keyframe) override {
    bool give, ask, ignore;
    {
      std::lock_guard lock(faults_->mutex);
      give = faults_->give_output;
      ask = faults_->ask_for_input;
      ignore = faults_->ignore_keyframes;
    }
    auto outs = inner_->encode(nv12, ts, dur, keyframe && !ignore);
    if (!outs) return Unexpected(outs.error());
    if (give)
      for (auto& o : *outs) {
        ready_.push_back({std::move(o.data), o.clean_point, true, 2 * inner_->config().width * inner_->config().height});
        events_.push_back({sys::TransformEvent::kHaveOutput, {}});
      }
    if (ask) events_.push_back({sys::TransformEvent::kNeedInput, {}});
    return {};
  }
  Result<std::optional<sys::TransformSample>> process_output() override {
    if (ready_.empty()) return std::optional<sys::TransformSample>{};
    auto s = std::move(ready_.front());
    ready_.pop_front();
    return std::optional(std::move(s));
  }

 private:
  std::unique_ptr<sys::H264Encoder> inner_;
  std::shared_ptr<SyntheticFaults> faults_;
  std::deque<sys::TransformEvent> events_;
  std::deque<sys::TransformSample> ready_;
};

}  // namespace

Result<std::vector<sys::EncoderTransforms::Candidate>> SyntheticTransforms::hardware_candidates() {
  return std::vector<Candidate>{{"Synthetic asynchronous H.264 encoder (x264)", std::nullopt}};
}

Result<std::unique_ptr<sys::H264Encoder>> SyntheticTransforms::create_hardware(const Candidate& c,
                                                                               const sys::EncoderConfig& config) {
  {
    std::lock_guard lock(faults_->mutex);
    if (faults_->fail_creation) return fail("activate: refused");
  }
  auto inner = create_x264_encoder(config);
  if (!inner) return Unexpected(inner.error());
  auto transform = std::make_unique<SyntheticAsyncTransform>(std::move(*inner), faults_);
  return std::unique_ptr<sys::H264Encoder>(
      std::make_unique<AsyncHardwareEncoder>(std::move(transform), c.name, config, false, clock_));
}

Result<std::unique_ptr<sys::H264Encoder>> SyntheticTransforms::create_software(const sys::EncoderConfig& config) {
  return create_x264_encoder(config);
}

}  // namespace tq::platform::x264
