/*
 * Turns stream parameters into codec properties, and what the codec answers into text for the log.
 * At creation, apply_creation_settings() sends the properties in turn and gathers refusals in
 * CodecSettings, which describe_encoder_settings() later prints beside the values read back. On a
 * running encoder, change_bitrate_in_place() sets the mean bitrate first, then resizes the buffer
 * and reports how that went. Both paths size a hardware buffer through rate_control_buffer(), and
 * EncoderLogState carries the limits on repeated log lines from call to call.
 */
#include "tq-platform/encode/codec_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tq-base/log.hpp"

namespace tq::platform {
namespace {

using sys::CodecProperty;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

auto encoder_log() { return base::logger("tq_platform::x11::encoder"); }

// Keeps the divisions and the GOP length below from seeing a rate of 0.
std::uint32_t fps_or_one(std::uint32_t fps) { return fps == 0 ? 1 : fps; }

// Clamps instead of wrapping: a product beyond 32 bits becomes 4294967295, not a small number that
// would pass for a real setting.
std::uint32_t saturated(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kU32Max));
}

// The format is a run-time argument, so fmt checks it only when it is used; it must suit one
// unsigned number.
std::string or_unknown(const std::optional<std::uint32_t>& v, const char* format) {
  return v ? fmt::format(fmt::runtime(format), *v) : std::string("?");
}

// The property value is the index, so the order of the names matters. Entry 0 is the mode
// apply_creation_settings() asks for.
std::string rate_control_text(std::uint32_t v) {
  static constexpr const char* kNames[] = {
      "CBR",           "peak-constrained VBR", "unconstrained VBR",   "quality",
      "low-delay VBR", "global VBR",           "global low-delay VBR"};
  return v < std::size(kNames) ? kNames[v] : fmt::format("mode {}", v);
}

// Indexed by value as well; entry 1 is the scenario requested at creation.
std::string scenario_text(std::uint32_t v) {
  static constexpr const char* kNames[] = {"unknown",
                                           "display remoting",
                                           "video conference",
                                           "archive",
                                           "live streaming",
                                           "camera record",
                                           "display remoting with feature map"};
  return v < std::size(kNames) ? kNames[v] : std::to_string(v);
}

// The values are sparse, so this is a switch and not a table; an unlisted profile is printed as
// its number.
std::string profile_text(std::uint32_t v) {
  switch (v) {
    case 66:
      return "Baseline";
    case 77:
      return "Main";
    case 100:
      return "High";
    case 256:
      return "Constrained Baseline";
    case 257:
      return "Constrained High (UVC)";
    default:
      return std::to_string(v);
  }
}

}  // namespace

void set_codec_value(CodecSettings& settings, const std::string& label, CodecProperty property,
                     sys::CodecValue value) {
  if (!settings.api) {
    settings.refusals.push_back(fmt::format("{} ({})", label, kNoCodecApi));
    return;
  }
  // The set is tried first and support is asked about only after it failed, to choose the wording
  // of the refusal. A property that is set successfully costs one call.
  auto set = settings.api->set_value(property, value);
  if (set) return;
  if (!settings.api->is_supported(property))
    settings.refusals.push_back(fmt::format("{} ({})", label, "not supported"));
  else
    settings.refusals.push_back(fmt::format("{} ({})", label, set.error().display()));
}

void set_codec_u32(CodecSettings& settings, const std::string& name, CodecProperty property,
                   std::uint32_t value) {
  // The value becomes part of the label, so a refusal reads like "GOP 1800 (not supported)".
  set_codec_value(settings, fmt::format("{} {}", name, value), property, value);
}

std::optional<std::uint32_t> read_codec_u32(sys::CodecApi* api, CodecProperty property) {
  if (!api) return std::nullopt;
  auto v = api->get_value(property);
  if (!v) return std::nullopt;
  // A boolean property is folded into 1 or 0 so that callers handle one type. Any other value must
  // hold a 32-bit number, since std::get throws on a mismatch.
  if (const auto* b = std::get_if<bool>(&*v)) return *b ? 1u : 0u;
  return std::get<std::uint32_t>(*v);
}

std::uint32_t frame_bytes(std::uint32_t bits_per_second, std::uint32_t fps) {
  // Whole-number division twice: 8,000,000 bit/s at 60 fps gives 1,000,000 bytes a second and
  // 16666 a frame. The minimum of 1 lets report_buffer_update() divide by the result.
  return std::max<std::uint32_t>(1, bits_per_second / 8 / fps_or_one(fps));
}

std::uint32_t macroblock_floor(std::uint32_t width, std::uint32_t height) {
  // Partial macroblocks count as whole ones: 1920 x 1080 is 120 x 68 = 8160 blocks, so the floor
  // is 65280 bytes. The product is taken in 64 bits before it is clamped.
  const std::uint64_t mbs = std::uint64_t{(width + 15) / 16} * ((height + 15) / 16);
  return saturated(8 * mbs);
}

// The largest of three sizes wins. At 8,000,000 bit/s, 60 fps and 1920 x 1080 with no request, one
// frame is 16666 bytes. With `floor` the candidates are 65280 for the macroblocks and 66664 for
// four frames, so the result is 66664; without it, 16666.
std::uint32_t rate_control_buffer(std::uint32_t bits_per_second, std::uint32_t fps,
                                  std::uint32_t width, std::uint32_t height, bool floor,
                                  std::uint32_t buffer_request_bytes) {
  const std::uint32_t frame = frame_bytes(bits_per_second, fps);
  const std::uint32_t min_floor =
      floor ? std::max(macroblock_floor(width, height), saturated(std::uint64_t{4} * frame)) : 0;
  // The request is capped at one second of the stream, 1,000,000 bytes at 8,000,000 bit/s. A
  // request of 0 gives 0 here and leaves the choice to the other two sizes.
  const std::uint32_t asked =
      std::min(std::max<std::uint32_t>(bits_per_second / 8, 1), buffer_request_bytes);
  return std::max({frame, asked, min_floor});
}

// Each call records its own refusal and the next one still runs, so an encoder that rejects one
// property gets the rest.
void apply_creation_settings(CodecSettings& settings, const CreationSettings& c) {
  set_codec_value(settings, "low latency on", CodecProperty::kLowLatencyMode, true);
  set_codec_u32(settings, "rate control", CodecProperty::kRateControlMode, 0);
  set_codec_u32(settings, "mean bitrate", CodecProperty::kMeanBitRate, c.bits_per_second);
  if (c.hardware) {
    const std::uint32_t bytes = rate_control_buffer(c.bits_per_second, c.fps, c.width, c.height,
                                                    c.intel, c.buffer_request_bytes);
    // The size is worked out in bytes for both kinds and converted only here: 66664 bytes are sent
    // as 533312 bits. Code that reads the property back has to divide by 8 for the same encoders.
    if (c.intel)
      set_codec_u32(settings, "buffer size (bits)", CodecProperty::kBufferSize,
                    saturated(std::uint64_t{bytes} * 8));
    else
      set_codec_u32(settings, "buffer size", CodecProperty::kBufferSize, bytes);
  } else {
    // One frame's worth; neither the buffer request nor the floor applies to the software encoder.
    set_codec_u32(settings, "buffer size", CodecProperty::kBufferSize,
                  frame_bytes(c.bits_per_second, c.fps));
  }
  // At 60 fps this is 1800 frames. The 64-bit factor keeps an extreme frame rate from wrapping
  // before the clamp.
  set_codec_u32(settings, "GOP", CodecProperty::kGopSize, saturated(30ull * fps_or_one(c.fps)));
  if (c.hardware) set_codec_u32(settings, "B-frames", CodecProperty::kDefaultBPictureCount, 0);
  set_codec_u32(settings, "quality vs speed", CodecProperty::kQualityVsSpeed, c.hardware ? 70 : 0);
  if (c.hardware && c.intel)
    set_codec_u32(settings, "scenario display remoting", CodecProperty::kScenarioInfo, 1);
}

// The values are queried again rather than taken from what was asked, so the line shows an encoder
// that accepted a setting but kept another value. Whatever cannot be read is shown as "?".
std::string describe_encoder_settings(const CodecSettings& settings, const std::string& name,
                                      std::optional<std::uint32_t> output_profile,
                                      bool buffer_in_bits) {
  sys::CodecApi* api = settings.api;
  const auto rate = read_codec_u32(api, CodecProperty::kRateControlMode);
  const auto mean = read_codec_u32(api, CodecProperty::kMeanBitRate);
  auto buffer = read_codec_u32(api, CodecProperty::kBufferSize);
  if (buffer && buffer_in_bits) *buffer /= 8;
  std::string low_latency = "?";
  if (api)
    if (auto v = api->get_value(CodecProperty::kLowLatencyMode)) {
      // The mode may come back as a boolean or as a number, and any number but 0 counts as on.
      const bool on =
          std::holds_alternative<bool>(*v) ? std::get<bool>(*v) : std::get<std::uint32_t>(*v) != 0;
      low_latency = on ? "on" : "off";
    }
  const auto scenario = read_codec_u32(api, CodecProperty::kScenarioInfo);
  // The profile of the output media type wins; the codec property is asked only without one, and
  // "encoder default" is printed when neither is known.
  auto profile = output_profile;
  if (!profile) profile = read_codec_u32(api, CodecProperty::kProfile);
  std::string refused;
  for (const auto& r : settings.refusals) refused += (refused.empty() ? "" : ", ") + r;
  return fmt::format(
      "H.264 encoder {}: rate control {}, mean bitrate {}, buffer {}, GOP {}, low latency {}, "
      "quality vs speed {}, scenario {}, profile {}; refused: {}",
      name, rate ? rate_control_text(*rate) : "?",
      mean ? fmt::format("{} kbit/s", *mean / 1000) : "?", or_unknown(buffer, "{} bytes"),
      or_unknown(read_codec_u32(api, CodecProperty::kGopSize), "{} frames"), low_latency,
      or_unknown(read_codec_u32(api, CodecProperty::kQualityVsSpeed), "{}"),
      scenario ? scenario_text(*scenario) : "?",
      profile ? profile_text(*profile) : "encoder default", refused.empty() ? "none" : refused);
}

// Gathers three independent answers: whether the size can change, whether the set was accepted,
// and what the encoder then holds. The set is tried even when the encoder says the size cannot
// change. The size goes out in bytes; the encoder that counts in bits is turned away earlier, in
// change_bitrate_in_place().
BufferUpdate update_buffer_size_in_place(sys::CodecApi& api, std::uint32_t bits_per_second,
                                         std::uint32_t fps, std::uint32_t width,
                                         std::uint32_t height, bool floor,
                                         std::uint32_t buffer_request_bytes) {
  BufferUpdate u;
  u.asked = rate_control_buffer(bits_per_second, fps, width, height, floor, buffer_request_bytes);
  // A failed query leaves `modifiable` empty, which is reported differently from a plain no.
  if (auto m = api.is_modifiable(CodecProperty::kBufferSize)) u.modifiable = *m;
  if (auto r = api.set_value(CodecProperty::kBufferSize, u.asked); !r)
    u.set_error = r.error().display();
  // Read after the set, so it shows the size in force even when the set was refused.
  u.read_back = read_codec_u32(&api, CodecProperty::kBufferSize);
  return u;
}

LogLine report_buffer_update(const std::string& name, std::uint32_t old_bits_per_second,
                             std::uint32_t new_bits_per_second, std::uint32_t fps,
                             const BufferUpdate& u, EncoderLogState& log, base::TimePoint now) {
  const std::string back = u.read_back ? fmt::format("reads back {} bytes", *u.read_back)
                                       : std::string("reads back nothing");
  const std::string outcome =
      u.set_error ? fmt::format("refused ({}); it {}", *u.set_error, back) : "it " + back;
  const char* modifiable = !u.modifiable
                               ? "it does not say whether the size can change while it streams"
                           : *u.modifiable ? "it says the size can change while it streams"
                                           : "it says the size cannot change while it streams";
  // The frame count is the buffer over one frame at the new rate: 66664 bytes at 8,000,000 bit/s
  // and 60 fps is 4.0 frames. Debug is the starting level, raised below.
  LogLine line{
      spdlog::level::debug,
      fmt::format("{}: bitrate {} -> {} kbit/s at {} fps; rate-control buffer {} bytes "
                  "asked ({:.1f} frames), {}; {}",
                  name, old_bits_per_second / 1000, new_bits_per_second / 1000, fps, u.asked,
                  static_cast<double>(u.asked) / frame_bytes(new_bits_per_second, fps), outcome,
                  modifiable)};
  // An accepted size that reads back different counts as wrong too; an encoder that reads back
  // nothing does not.
  const bool off = u.set_error || (u.read_back && *u.read_back != u.asked);
  // After the one warning, further bad updates take the same timing as good ones. With good
  // updates at 0, 4 and 11 seconds, the first and last are info and the middle one is debug. A
  // warning does not restart that interval.
  if (off && !log.buffer_warned) {
    log.buffer_warned = true;
    line.level = spdlog::level::warn;
  } else if (!log.last_info_line || now - *log.last_info_line >= log.info_interval) {
    log.last_info_line = now;
    line.level = spdlog::level::info;
  }
  encoder_log()->log(line.level, "{}", line.text);
  return line;
}

Result<void> change_bitrate_in_place(const InPlaceEncoder& e, std::uint32_t new_bits_per_second,
                                     EncoderLogState& log, base::TimePoint now) {
  // Tested before anything is sent, so a refusal here leaves the running encoder untouched.
  if (e.bitrate_fixed_while_streaming)
    return fail(fmt::format("{} keeps the {} kbit/s it was created with while it streams", e.name,
                            e.bits_per_second / 1000));
  if (!e.api) return fail(kNoCodecApi);
  // The bitrate decides success. If it is refused, the buffer keeps its size; once it is accepted,
  // trouble with the buffer is only logged and the change still succeeds.
  if (auto r = e.api->set_value(CodecProperty::kMeanBitRate, new_bits_per_second); !r)
    return fail(fmt::format("{} {}: {}", sys::codec_property_name(CodecProperty::kMeanBitRate),
                            new_bits_per_second, r.error().display()));
  const BufferUpdate u =
      update_buffer_size_in_place(*e.api, new_bits_per_second, e.fps, e.width, e.height,
                                  e.buffer_floor, e.buffer_request_bytes);
  // e.bits_per_second still holds the old rate, which the line prints beside the new one.
  report_buffer_update(e.name, e.bits_per_second, new_bits_per_second, e.fps, u, log, now);
  return {};
}

std::string format_encoder_statistics(const EncoderStatistics& st, const std::string& name,
                                      std::uint32_t bits_per_second, std::uint32_t fps,
                                      std::optional<std::uint32_t> buffer_read_back) {
  // For example, 20000 bytes against a budget of 16666 is 120 percent; a budget of 0 gives 0
  // instead of a division by zero.
  const std::uint64_t percent = st.budget_bytes ? st.largest_bytes * 100 / st.budget_bytes : 0;
  return fmt::format(
      "{} over {} s at {} kbit/s and {} fps: {} frames, new pictures {}, keyframes {}; largest {} "
      "bytes without filler ({}% of its one-frame budget of {} bytes, {}); {} frames at {}% of "
      "their budget or more; {} kbit/s sent, {}% of it filler; buffer read back {}",
      name, static_cast<std::int64_t>(std::llround(st.seconds)), bits_per_second / 1000, fps,
      st.frames, st.new_pictures, st.keyframes, st.largest_bytes, percent, st.budget_bytes,
      st.largest_keyframe ? "a keyframe" : "not a keyframe", st.at_90_percent, 90, st.kbps_sent,
      st.filler_percent,
      buffer_read_back ? fmt::format("{} bytes", *buffer_read_back) : "? (it does not say)");
}

// A missing interface is handled like a refusal. The caller gets no result, so it has to look for
// the keyframe in the output.
void request_keyframe(sys::CodecApi* api, EncoderLogState& log) {
  std::optional<std::string> refused;
  if (!api)
    refused = kNoCodecApi;
  else if (auto r = api->set_value(CodecProperty::kForceKeyFrame, 1u); !r)
    refused = r.error().display();
  if (refused && !log.keyframe_warned) {
    log.keyframe_warned = true;
    encoder_log()->warn("{} refused: {}", sys::codec_property_name(CodecProperty::kForceKeyFrame),
                        *refused);
  }
}

}  // namespace tq::platform
