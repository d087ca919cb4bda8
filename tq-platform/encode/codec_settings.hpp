#pragma once
// Encoder tuning through the codec settings interface: the settings made at creation with the
// refusals they met, the one-line settings report read back from the encoder, and bitrate
// changes applied to a running encoder with its rate-control buffer. A refused setting never
// fails anything: it is reported. Capture thread only.

#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-platform/sys/codec_api.hpp"

namespace tq::platform {

// One creation's settings: the encoder's codec interface (none when it exposes none) and the
// refusals, in the order they happened.
struct CodecSettings {
  sys::CodecApi* api = nullptr;
  std::vector<std::string> refusals;
};

inline constexpr const char* kNoCodecApi = "the encoder exposes no ICodecAPI";

// Sets one property; a refusal becomes the text "{label} ({why})".
void set_codec_value(CodecSettings& settings, const std::string& label, sys::CodecProperty property,
                     sys::CodecValue value);
// With the label "{name} {value}".
void set_codec_u32(CodecSettings& settings, const std::string& name, sys::CodecProperty property,
                   std::uint32_t value);
// The property as a number; none when it cannot be read.
std::optional<std::uint32_t> read_codec_u32(sys::CodecApi* api, sys::CodecProperty property);

// max(1, bits_per_second / 8 / fps), fps 0 counting as 1.
std::uint32_t frame_bytes(std::uint32_t bits_per_second, std::uint32_t fps);
// 8 bytes for each 16 x 16 macroblock, saturated.
std::uint32_t macroblock_floor(std::uint32_t width, std::uint32_t height);
// The rate-control buffer in bytes: one frame at least, the request where the bitrate allows,
// and with `floor` the vendor's minimum.
std::uint32_t rate_control_buffer(std::uint32_t bits_per_second, std::uint32_t fps,
                                  std::uint32_t width, std::uint32_t height, bool floor,
                                  std::uint32_t buffer_request_bytes);

struct CreationSettings {
  bool hardware = false;
  bool intel = false;  // the vendor flags: a buffer floor, a buffer in bits, a fixed bitrate
  std::uint32_t width = 0, height = 0, fps = 0, bits_per_second = 0;
  std::uint32_t buffer_request_bytes = 0;  // hardware only
};
// The creation settings in their order: low latency, constant bitrate, the mean bitrate, the
// buffer, the GOP of thirty seconds, and for hardware no B-frames, quality against speed 70 and
// (Intel) the display-remoting scenario; the software encoder asks for speed (0).
void apply_creation_settings(CodecSettings& settings, const CreationSettings& c);

// "H.264 encoder {}: rate control {}, mean bitrate {}, buffer {}, GOP {}, low latency {},
// quality vs speed {}, scenario {}, profile {}; refused: {}", from what the encoder reads back.
// `output_profile` is the profile of the output media type, when it has one.
std::string describe_encoder_settings(const CodecSettings& settings, const std::string& name,
                                      std::optional<std::uint32_t> output_profile,
                                      bool buffer_in_bits);

// The encoder's log state; new with every encoder.
struct EncoderLogState {
  std::optional<base::TimePoint> last_info_line;
  base::Duration info_interval = std::chrono::seconds(10);
  bool buffer_warned = false;
  bool keyframe_warned = false;
};

struct BufferUpdate {
  std::optional<std::string> set_error;
  std::optional<std::uint32_t> read_back;
  std::uint32_t asked = 0;         // bytes
  std::optional<bool> modifiable;  // none: the encoder does not say
};
BufferUpdate update_buffer_size_in_place(sys::CodecApi& api, std::uint32_t bits_per_second,
                                         std::uint32_t fps, std::uint32_t width,
                                         std::uint32_t height, bool floor,
                                         std::uint32_t buffer_request_bytes);

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};
// The buffer-update line and its level (warn once for an update that went wrong, else info at
// most every 10 s and debug between); logs it on the encoder's target.
LogLine report_buffer_update(const std::string& name, std::uint32_t old_bits_per_second,
                             std::uint32_t new_bits_per_second, std::uint32_t fps,
                             const BufferUpdate& update, EncoderLogState& log, base::TimePoint now);

// What an encoder needs for a bitrate change in place.
struct InPlaceEncoder {
  sys::CodecApi* api = nullptr;
  const std::string& name;
  bool bitrate_fixed_while_streaming = false;
  bool buffer_floor = false;
  std::uint32_t bits_per_second = 0, fps = 0, width = 0, height = 0;
  std::uint32_t buffer_request_bytes = 0;
};
// A bitrate change without a rebuild; the refusal's text when the encoder keeps its rate.
Result<void> change_bitrate_in_place(const InPlaceEncoder& e, std::uint32_t new_bits_per_second,
                                     EncoderLogState& log, base::TimePoint now);

// The counters of one statistics period.
struct EncoderStatistics {
  double seconds = 0;
  std::uint64_t largest_bytes = 0;  // without filler
  bool largest_keyframe = false;
  std::uint32_t frames = 0, new_pictures = 0, keyframes = 0;
  std::uint32_t budget_bytes = 0;  // the one-frame budget when the largest frame came
  std::uint32_t at_90_percent = 0, kbps_sent = 0, filler_percent = 0;
};
// "{name} over {} s at {} kbit/s and {} fps: {} frames, ...; buffer read back {}"; the buffer in
// bytes, none when the encoder does not say.
std::string format_encoder_statistics(const EncoderStatistics& st, const std::string& name,
                                      std::uint32_t bits_per_second, std::uint32_t fps,
                                      std::optional<std::uint32_t> buffer_read_back);

// Asks for the next frame to be a keyframe; a refusal is warned once per encoder.
void request_keyframe(sys::CodecApi* api, EncoderLogState& log);

}  // namespace tq::platform
