#pragma once
// The records carried by control-channel messages, and the generic JSON value that carries
// call-signalling data. Their JSON form is written by control.cpp and read by records.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tq::proto {

// One display as listed to the viewer.
struct MonitorInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale_factor = 1.0;  // 96 DPI is 1.0
  bool is_primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// One shareable window.
struct WindowInfo {
  uint32_t id = 0;
  std::string title;
  std::string app_name;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WindowInfo&) const = default;
};

// The viewer's rights in a session; all false by default, all required on the wire.
struct SessionPermissions {
  bool keyboard_mouse = false;
  bool clipboard = false;
  bool file_transfer = false;
  bool system_keys = false;
  bool tunneling = false;
  bool operator==(const SessionPermissions&) const = default;
};

// The viewer's quality choice, tagged on the wire by the key "preset". Only kCustom uses
// `target_fps` and `bitrate_kbps`.
struct QualityPreset {
  enum class Kind : uint8_t { kSpeed, kBalanced, kQuality, kCustom };
  Kind kind = Kind::kBalanced;
  uint32_t target_fps = 0;    // frames per second (kCustom)
  uint32_t bitrate_kbps = 0;  // kbit/s (kCustom)

  static QualityPreset speed() { return {Kind::kSpeed, 0, 0}; }
  static QualityPreset balanced() { return {Kind::kBalanced, 0, 0}; }
  static QualityPreset quality() { return {Kind::kQuality, 0, 0}; }
  static QualityPreset custom(uint32_t fps, uint32_t kbps) { return {Kind::kCustom, fps, kbps}; }
  // Compares what the wire carries: the data of Speed, Balanced and Quality is ignored.
  bool operator==(const QualityPreset& o) const {
    return kind == o.kind && (kind != Kind::kCustom ||
                              (target_fps == o.target_fps && bitrate_kbps == o.bitrate_kbps));
  }
};
// "speed", "balanced", "quality", "custom".
std::string_view quality_preset_name(QualityPreset::Kind kind);

// What SelectDisplayMode asks the host to capture.
enum class CaptureLayout : uint8_t { kSingleDisplay, kAllDisplaysSplit, kActiveWindow };
// "single_display", "all_displays_split", "active_window".
std::string_view capture_layout_name(CaptureLayout layout);

// A cursor picture for the viewer.
struct CursorImage {
  std::string png;  // the PNG file in standard Base64; the reader does not decode it
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hot_x = 0;
  uint32_t hot_y = 0;
  float scale = 1.0f;  // picture pixels per logical pixel of the cursor
  bool operator==(const CursorImage&) const = default;
};

// Why the bitrate controller chose its current target.
enum class RateReason : uint8_t { kStart, kPreset, kLoss, kDelay, kReceiverEstimate, kRecovery };
// "start", "preset", "loss", "delay", "receiver_estimate", "recovery".
std::string_view rate_reason_name(RateReason reason);

// The host's periodic stream statistics. The first four fields are required; every optional
// field is left out of the text when absent (absent and zero differ).
struct StreamStats {
  float fps = 0;
  uint32_t latency_ms = 0;
  uint32_t bitrate_kbps = 0;
  float packet_loss_percent = 0;
  std::optional<uint32_t> rtt_ms;
  std::optional<float> path_loss_percent;
  std::optional<float> receiver_loss_percent;
  std::optional<float> receiver_jitter_ms;
  std::optional<uint32_t> nack_packets;
  std::optional<uint32_t> keyframe_requests;
  std::optional<uint32_t> encoder_bitrate_kbps;
  std::optional<bool> adaptive;
  std::optional<uint32_t> target_bitrate_kbps;
  std::optional<uint32_t> max_bitrate_kbps;
  std::optional<RateReason> rate_reason;
  std::optional<uint32_t> target_fps;
  std::optional<uint32_t> receiver_estimate_kbps;
  std::optional<uint32_t> receiver_rate_kbps;
  std::optional<uint32_t> queue_delay_ms;
  std::optional<std::string> video_error;
  std::optional<bool> screen_still;
  std::optional<std::string> encoder_name;
  std::optional<uint32_t> avg_frame_bytes;
  std::optional<uint32_t> lossless_kbps;
  std::optional<float> lossless_coverage_percent;
  bool operator==(const StreamStats&) const = default;
};

// A free JSON value (the data of a call signal). Numbers are held as an unsigned 64-bit
// integer (integers of 0 or more that fit), a signed 64-bit integer (negative integers that
// fit) or a double (everything else). Objects hold one entry per key in ascending byte order;
// a key repeated on reading keeps its last value.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;
  using Storage =
      std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object>;

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}        // NOLINT
  JsonValue(bool b) : v_(b) {}                      // NOLINT
  JsonValue(uint64_t u) : v_(u) {}                  // NOLINT
  JsonValue(int64_t i) : v_(i) {}                   // NOLINT
  JsonValue(int i) : v_(static_cast<int64_t>(i)) {  // NOLINT
    if (i >= 0) v_ = static_cast<uint64_t>(i);
  }
  JsonValue(double d) : v_(d) {}                    // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}    // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(Array a) : v_(std::move(a)) {}          // NOLINT
  JsonValue(Object o) : v_(std::move(o)) {}         // NOLINT

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& get() {
    return std::get<T>(v_);
  }
  bool is_null() const { return is<std::nullptr_t>(); }

  bool operator==(const JsonValue&) const = default;

 private:
  Storage v_;
};

}  // namespace tq::proto
