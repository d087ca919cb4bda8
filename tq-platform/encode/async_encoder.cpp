/*
 * Drives a hardware transform that works by events: drain_events() turns its events into counts of
 * free input slots and waiting outputs, and collect() spends the output count. encode() runs both
 * until a slot is free, submits the frame, then calls poll(), which runs them again until nothing
 * is in flight or its time is up. The counters persist between calls, so an output that comes late
 * is returned by a later encode() or poll().
 */
#include "tq-platform/encode/async_encoder.hpp"

#include <fmt/format.h>

#include "tq-platform/encode/encoder_rules.hpp"
#include "tq-platform/encode/sps_vui.hpp"

namespace tq::platform {

using namespace std::chrono_literals;

AsyncHardwareEncoder::AsyncHardwareEncoder(std::unique_ptr<sys::AsyncTransform> transform,
                                           std::string name, sys::EncoderConfig config, bool intel,
                                           base::Clock& clock, std::shared_ptr<sys::CodecApi> api,
                                           std::string report)
    : transform_(std::move(transform)),
      name_(std::move(name)),
      config_(config),
      intel_(intel),
      clock_(clock),
      last_output_(clock.now()),
      api_(std::move(api)),
      report_(std::move(report)),
      bits_per_second_(config.bitrate_kbps * 1000) {}

Result<void> AsyncHardwareEncoder::set_bitrate_in_place(std::uint32_t bps) {
  // intel_ fills both bitrate_fixed_while_streaming and buffer_floor, so with it set the change is
  // refused before the codec interface is touched.
  const InPlaceEncoder e{api_.get(),
                         name_,
                         intel_,
                         intel_,
                         bits_per_second_,
                         config_.fps,
                         config_.width,
                         config_.height,
                         config_.buffer_request_bytes};
  TQ_TRY(change_bitrate_in_place(e, bps, log_, clock_.now()));
  // Reached only on success, so a refusal leaves the old rate in config().
  bits_per_second_ = bps;
  config_.bitrate_kbps = bps / 1000;
  return {};
}

std::optional<std::uint32_t> AsyncHardwareEncoder::buffer_read_back() const {
  auto v = read_codec_u32(api_.get(), sys::CodecProperty::kBufferSize);
  if (v && intel_) *v /= 8;
  return v;
}

Result<void> AsyncHardwareEncoder::drain_events() {
  for (;;) {
    auto ev = transform_->next_event();
    if (!ev) return fail("GetEvent: " + ev.error().display());
    if (!*ev) return {};
    if ((*ev)->type == sys::TransformEvent::kNeedInput) ++need_input_;
    if ((*ev)->type == sys::TransformEvent::kHaveOutput) ++have_output_;
    if ((*ev)->failed_status)
      return fail(fmt::format("{} reported {}", name_, *(*ev)->failed_status));
  }
}

Result<void> AsyncHardwareEncoder::collect(std::vector<sys::EncoderOutput>& out) {
  while (have_output_ > 0) {
    // The announcement is spent before the call, so an empty sample cannot make this loop spin.
    --have_output_;
    auto sample = transform_->process_output();
    if (!sample) return fail("ProcessOutput: " + sample.error().display());
    if (!*sample) continue;
    auto& s = **sample;
    sys::EncoderOutput o;
    // A buffer filled to a maximum that once had room to spare was cut at its end.
    if (s.single_buffer && s.max_length >= 1) {
      // A maximum counts only after an output came in below it. With 65536 known from a 20000-byte
      // output, a later 65536-byte one is flagged; a buffer allocated to the exact size of its
      // first output is not.
      if (s.data.size() >= s.max_length && known_max_length_ == s.max_length)
        o.at_size_limit = true;
      else if (s.data.size() < s.max_length)
        known_max_length_ = s.max_length;
    }
    auto sps = find_sps_nal_units(s.data);
    if (!sps.empty()) {
      auto parsed =
          parse_sps(std::span(s.data).subspan(sps[0].first, sps[0].second - sps[0].first));
      if (parsed && parsed->vui && parsed->vui->hrd_present)
        cpb_size_bits_ = parsed->vui->cpb_size_bits;
    }
    // The size from the last SPS with HRD data is kept for outputs without one. For 533312 bits
    // the limit is 66664 bytes, and lengths from 66600 to 66728 are flagged.
    if (!o.at_size_limit && cpb_size_bits_ && intel_) {
      const auto limit = static_cast<std::int64_t>(*cpb_size_bits_ / 8);
      const auto len = static_cast<std::int64_t>(s.data.size());
      o.at_size_limit = len - limit <= 64 && limit - len <= 64;
    }
    o.idr = contains_idr(s.data);
    o.clean_point = s.clean_point;
    // This moves s.data away, so every check that reads it has to come earlier.
    o.data = o.idr ? ensure_parameter_sets(parameter_sets_, std::move(s.data)) : std::move(s.data);
    if (in_flight_ > 0) --in_flight_;
    inputs_since_output_ = 0;
    last_output_ = clock_.now();
    if (!o.data.empty()) out.push_back(std::move(o));
  }
  return {};
}

Result<std::vector<sys::EncoderOutput>> AsyncHardwareEncoder::poll() {
  std::vector<sys::EncoderOutput> out;
  const auto deadline = clock_.now() + 100ms;
  for (;;) {
    TQ_TRY(drain_events());
    TQ_TRY(collect(out));
    // Tested after a full pass, so even an expired deadline collects what is ready; running out of
    // time is not an error.
    if (in_flight_ == 0 || clock_.now() >= deadline) return out;
    clock_.sleep_for(1ms);
  }
}

Result<std::vector<sys::EncoderOutput>> AsyncHardwareEncoder::encode(
    std::span<const std::uint8_t> nv12, std::chrono::nanoseconds ts, std::chrono::nanoseconds dur,
    bool keyframe) {
  const std::uint64_t need = std::uint64_t{config_.width} * config_.height * 3 / 2;
  if (nv12.size() < need)
    return fail(fmt::format("NV12 buffer too small: {} < {}", nv12.size(), need));
  std::vector<sys::EncoderOutput> out;
  const auto start = clock_.now();
  for (;;) {
    TQ_TRY(drain_events());
    TQ_TRY(collect(out));
    if (need_input_ > 0) break;
    if (clock_.now() - start >= 60ms) return out;  // not submitted; the next frame tries again
    clock_.sleep_for(1ms);
  }
  if (auto r = transform_->process_input(nv12.first(need), ts, dur, keyframe); !r)
    return fail("ProcessInput: " + r.error().display());
  // Counted only once the transform took the frame; a frame given up in the wait above changes no
  // counter.
  --need_input_;
  ++inputs_since_output_;
  ++in_flight_;
  auto more = poll();
  if (!more) return Unexpected(more.error());
  for (auto& o : *more) out.push_back(std::move(o));
  if (inputs_since_output_ >= 20 && clock_.now() - last_output_ >= 3s)
    return fail(fmt::format("{} stopped producing output", name_));
  return out;
}

}  // namespace tq::platform
