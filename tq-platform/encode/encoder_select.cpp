/*
 * Tries the hardware encoders in the order they are listed and hands out the first that yields a
 * keyframe in a trial run, else creates the software one. keyframe_test is that trial: it feeds
 * frames, then polls for output that comes late. Hardware trouble is collected as text and logged,
 * not returned, so the caller gets an error only when the software encoder cannot be created.
 */
#include "tq-platform/encode/encoder_select.hpp"

#include <fmt/format.h>

#include "tq-base/log.hpp"

namespace tq::platform {

Result<void> keyframe_test(sys::H264Encoder& encoder, base::Clock& clock) {
  const auto& c = encoder.config();
  const auto start = clock.now();
  // NV12 takes one and a half bytes per pixel. 128 is neutral chroma; the luma, the first width *
  // height bytes, is then set to 100.
  std::vector<std::uint8_t> grey(std::size_t{c.width} * c.height * 3 / 2, 128);
  std::fill(grey.begin(), grey.begin() + std::ptrdiff_t{c.width} * c.height, 100);
  // The frame duration, about 16.7 ms at 60 fps; the max keeps an fps of 0 from dividing by zero.
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1.0 / std::max(c.fps, 1u)));
  auto has_idr = [](const std::vector<sys::EncoderOutput>& outs) {
    for (const auto& o : outs)
      if (o.idr) return true;
    return false;
  };
  for (int i = 0; i < 4; ++i) {
    auto outs = encoder.encode(grey, d * i, d, i == 0);
    if (!outs) return Unexpected(outs.error());
    if (has_idr(*outs)) return {};
  }
  for (;;) {
    // The second runs from before the first frame went in, so time spent inside encode counts too.
    if (clock.now() - start >= std::chrono::seconds(1))
      return fail("no keyframe from its test frames");
    auto outs = encoder.poll();
    if (!outs) return Unexpected(outs.error());
    if (has_idr(*outs)) return {};
    clock.sleep_for(std::chrono::milliseconds(1));
  }
}

Result<std::unique_ptr<sys::H264Encoder>> create_h264_encoder(sys::EncoderTransforms& transforms,
                                                              const EncoderRequest& req,
                                                              base::Clock& clock) {
  auto log = base::logger("tq_platform::x11::encoder");
  const auto& c = req.config;
  if (req.hardware_allowed && !req.software_only) {
    std::string reason;
    auto candidates = transforms.hardware_candidates();
    if (!candidates) {
      reason = candidates.error().display();
    } else if (candidates->empty()) {
      reason = "no hardware H.264 encoder";
    } else {
      std::vector<std::string> failures;
      for (const auto& cand : *candidates) {
        // A rejected encoder is destroyed at the end of its pass, before the next candidate is
        // created.
        auto enc = transforms.create_hardware(cand, c);
        if (enc) {
          auto test = keyframe_test(**enc, clock);
          if (test) {
            base::logger("tq_platform::x11::hw_encoder")
                ->info("H.264 on the graphics chip: {} ({}x{} @ {} fps)", (*enc)->name(), c.width,
                       c.height, c.fps);
            base::logger("tq_platform::x11::hw_encoder")->info("{}", (*enc)->settings_report());
            return std::move(*enc);
          }
          failures.push_back(fmt::format("{}: {}", cand.name, test.error().display()));
        } else {
          failures.push_back(fmt::format("{}: {}", cand.name, enc.error().display()));
        }
      }
      for (std::size_t i = 0; i < failures.size(); ++i) reason += (i ? "; " : "") + failures[i];
    }
    log->info("No hardware H.264 encoder used ({}); encoding in software", reason);
  }
  auto sw = transforms.create_software(c);
  if (!sw) return Unexpected(sw.error());
  log->info("H.264 in software ({}x{} @ {} fps)", c.width, c.height, c.fps);
  log->info("{}", (*sw)->settings_report());
  return std::move(*sw);
}

}  // namespace tq::platform
