/*
 * Wraps the synchronous x264 encoder in an event-driven transform and offers it as a hardware
 * candidate, with behaviour steered by a shared fault record. Each input is encoded at once; its
 * results and the matching events wait in two queues until the caller fetches them. The record is
 * read under its mutex at creation and again for each frame, so faults can change while an encoder
 * runs.
 */
#include "tq-platform/x264/synthetic_async.hpp"

#include <fmt/format.h>

#include "tq-platform/encode/async_encoder.hpp"
#include "tq-platform/encode/codec_settings.hpp"
#include "tq-platform/encode/encoder_rules.hpp"
#include "tq-platform/x264/x264_codec.hpp"
#include "tq-platform/x264/x264_encoder.hpp"

namespace tq::platform::x264 {
namespace {

// Each kHaveOutput event has one sample in ready_, queued in the same order. The mutex guards only
// the fault record, so calls on one transform must not overlap.
class SyntheticAsyncTransform final : public sys::AsyncTransform {
 public:
  SyntheticAsyncTransform(std::unique_ptr<sys::H264Encoder> inner,
                          std::shared_ptr<SyntheticFaults> f)
      : inner_(std::move(inner)), faults_(std::move(f)) {
    std::lock_guard lock(faults_->mutex);
    // The first request has to come from here: later ones are posted by process_input(), which a
    // caller waiting for a request would never reach.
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
    // The flags are copied out so that the lock is not held during encoding.
    bool give, ask, ignore;
    {
      std::lock_guard lock(faults_->mutex);
      give = faults_->give_output;
      ask = faults_->ask_for_input;
      ignore = faults_->ignore_keyframes;
    }
    auto outs = inner_->encode(nv12, ts, dur, keyframe && !ignore);
    // A failed encode posts no event, not even the next input request.
    if (!outs) return Unexpected(outs.error());
    // With output off, the frame has still gone through x264 and the next input is still asked
    // for.
    if (give)
      for (auto& o : *outs) {
        // The last value is two for each pixel: 1,843,200 for 1280x720.
        ready_.push_back({std::move(o.data), o.clean_point, true,
                          2 * inner_->config().width * inner_->config().height});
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
  std::lock_guard lock(faults_->mutex);
  return std::vector<Candidate>{{"Synthetic asynchronous H.264 encoder (x264)", faults_->vendor}};
}

Result<std::unique_ptr<sys::H264Encoder>> SyntheticTransforms::create_hardware(
    const Candidate& c, const sys::EncoderConfig& config) {
  X264CodecOptions options;
  // The lock must end with this block: the transform's constructor below takes the same mutex,
  // which is not recursive, and would deadlock.
  bool with_api;
  {
    std::lock_guard lock(faults_->mutex);
    if (faults_->fail_creation) return fail("activate: refused");
    options.refused = faults_->refused;
    with_api = faults_->codec_api;
  }
  const bool intel = is_intel_vendor(c.vendor);
  // This sets how the codec reads its buffer size: 80,000 means 80 kbit as bits, but 640 kbit as
  // bytes.
  options.buffer_in_bits = intel;
  auto codec = std::make_shared<X264Codec>(config, options);
  // Without the interface, the codec opens with the defaults it took from the config.
  CodecSettings settings{with_api ? codec.get() : nullptr, {}};
  apply_creation_settings(settings, {true, intel, config.width, config.height, config.fps,
                                     config.bitrate_kbps * 1000, config.buffer_request_bytes});
  // Opening comes after the settings because the codec then refuses GOP, B-frame and quality
  // changes.
  if (auto r = codec->open(); !r)
    return fail(fmt::format("{}x{}: {}", config.width, config.height, r.error().display()));
  auto inner = open_x264_encoder(codec, config, clock_);
  if (!inner) return Unexpected(inner.error());
  auto transform = std::make_unique<SyntheticAsyncTransform>(std::move(*inner), faults_);
  // The output type carries no profile: the report reads it from the codec interface.
  auto report = describe_encoder_settings(settings, c.name, std::nullopt, intel);
  std::shared_ptr<sys::CodecApi> api;
  // This is the codec the inner encoder also holds, so changes made through it reach the running
  // x264.
  if (with_api) api = codec;
  return std::unique_ptr<sys::H264Encoder>(std::make_unique<AsyncHardwareEncoder>(
      std::move(transform), c.name, config, intel, clock_, std::move(api), std::move(report)));
}

Result<std::unique_ptr<sys::H264Encoder>> SyntheticTransforms::create_software(
    const sys::EncoderConfig& config) {
  return create_x264_encoder(config);
}

}  // namespace tq::platform::x264
