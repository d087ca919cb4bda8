#pragma once
// The messages of a session's "control" data channel: 25 variants in a fixed order (the order
// of `kControlVariantNames` and of the std::variant alternatives).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-proto/json.hpp"
#include "tq-proto/records.hpp"

namespace tq::proto {

namespace control {

// Host: the greeting once the viewer is admitted. For a shared window `active_display` is 0 and
// `active_window` the window's id; for a display `active_window` is absent (written as null).
struct Hello {
  std::string hostname;
  std::string platform;
  std::vector<MonitorInfo> displays;
  std::vector<WindowInfo> windows;
  uint32_t active_display = 0;
  std::optional<uint32_t> active_window;
  SessionPermissions permissions;
  uint32_t stream_width = 0;
  uint32_t stream_height = 0;
  bool operator==(const Hello&) const = default;
};
struct PermissionUpdate {  // host
  SessionPermissions permissions;
  bool operator==(const PermissionUpdate&) const = default;
};
struct DisplayList {  // host
  std::vector<MonitorInfo> displays;
  bool operator==(const DisplayList&) const = default;
};
struct WindowList {  // host
  std::vector<WindowInfo> windows;
  bool operator==(const WindowList&) const = default;
};
struct RefreshWindows {  // viewer; unit
  bool operator==(const RefreshWindows&) const = default;
};
struct SelectDisplay {  // viewer
  uint32_t display_id = 0;
  bool operator==(const SelectDisplay&) const = default;
};
struct SelectWindow {  // viewer
  uint32_t window_id = 0;
  bool operator==(const SelectWindow&) const = default;
};
struct SelectDisplayMode {  // viewer; read and not acted on
  CaptureLayout mode = CaptureLayout::kSingleDisplay;
  bool operator==(const SelectDisplayMode&) const = default;
};
struct SourceChanged {  // host
  uint32_t active_display = 0;
  std::optional<uint32_t> active_window;  // written as null when absent
  uint32_t stream_width = 0;
  uint32_t stream_height = 0;
  bool operator==(const SourceChanged&) const = default;
};
struct QualityChange {  // viewer
  QualityPreset preset;
  std::optional<bool> adaptive;  // left out when absent
  bool operator==(const QualityChange&) const = default;
};
struct RequestKeyframe {  // viewer; unit
  bool operator==(const RequestKeyframe&) const = default;
};
struct ViewerResolution {  // viewer
  uint32_t width = 0;
  uint32_t height = 0;
  double dpr = 1.0;
  bool adapt = false;
  bool operator==(const ViewerResolution&) const = default;
};
struct ResolutionStatus {  // host
  bool supported = false;
  bool active = false;
  std::optional<std::string> reason;  // left out when absent
  std::optional<uint32_t> scale;      // left out when absent
  bool operator==(const ResolutionStatus&) const = default;
};
struct ClipboardText {  // sent by nobody; dropped by the host
  std::string text;
  bool operator==(const ClipboardText&) const = default;
};
struct CallSignal {  // both ways: opaque call-signalling data
  JsonValue data;
  bool operator==(const CallSignal&) const = default;
};
struct Stats {  // host: the payload is the StreamStats record itself
  StreamStats stats;
  bool operator==(const Stats&) const = default;
};
struct StopSession {  // viewer (and the tunnel's host end); unit
  bool operator==(const StopSession&) const = default;
};
struct AuthStart {  // viewer: "pin", "unattended", "account" or "help", and Base64 of x
  std::string kind;
  std::string x;
  bool operator==(const AuthStart&) const = default;
};
struct AuthReply {  // host: Base64 texts
  std::string y;
  std::string mac;
  bool operator==(const AuthReply&) const = default;
};
struct AuthConfirm {  // viewer: Base64 text
  std::string mac;
  bool operator==(const AuthConfirm&) const = default;
};
struct AuthResult {  // host
  bool ok = false;
  std::optional<std::string> reason;  // written as null when absent
  bool operator==(const AuthResult&) const = default;
};
struct ViewerCapabilities {  // viewer; both default to false when missing
  bool cursor = false;
  bool lossless = false;  // written only when true
  bool operator==(const ViewerCapabilities&) const = default;
};
struct CursorShape {  // host
  uint32_t id = 0;
  std::string keyword;
  std::optional<CursorImage> image;  // left out when absent
  bool operator==(const CursorShape&) const = default;
};
struct CursorRef {  // host
  uint32_t id = 0;
  bool operator==(const CursorRef&) const = default;
};
struct CursorState {  // host
  bool visible = false;
  bool embedded = false;
  std::optional<double> x;     // left out when absent
  std::optional<double> y;     // left out when absent
  bool moved_by_host = false;  // always written; false when missing
  bool operator==(const CursorState&) const = default;
};

}  // namespace control

using ControlMessage =
    std::variant<control::Hello, control::PermissionUpdate, control::DisplayList,
                 control::WindowList, control::RefreshWindows, control::SelectDisplay,
                 control::SelectWindow, control::SelectDisplayMode, control::SourceChanged,
                 control::QualityChange, control::RequestKeyframe, control::ViewerResolution,
                 control::ResolutionStatus, control::ClipboardText, control::CallSignal,
                 control::Stats, control::StopSession, control::AuthStart, control::AuthReply,
                 control::AuthConfirm, control::AuthResult, control::ViewerCapabilities,
                 control::CursorShape, control::CursorRef, control::CursorState>;

inline constexpr size_t kControlVariantCount = 25;
// The variant names in index order, as "type" carries them.
extern const std::string_view kControlVariantNames[kControlVariantCount];

// The variant's name, such as "Hello".
std::string_view control_variant_name(const ControlMessage& message);
// The index 0-24 of an exact, case-sensitive variant name.
std::optional<size_t> identify_control_variant(std::string_view name);

// Compact JSON text of the message, "type" first. Cannot fail for a well-formed message; a
// caller that gets an error sends nothing.
tq::Result<std::string> control_message_to_json(const ControlMessage& message);
// Appends the text to `out` (lets a sender reuse its buffer).
void write_control_message(std::string& out, const ControlMessage& message);

// Reads one whole data-channel message (text or binary alike).
tq::Result<ControlMessage, json::ReadError> parse_control_message(std::string_view bytes);
tq::Result<ControlMessage, json::ReadError> parse_control_message(std::span<const uint8_t> bytes);

// ---- the record writers and readers that other messages and callers share ----
// key "displays" and an array of MonitorInfo objects
void write_monitor_list(json::ObjectWriter& obj, const std::vector<MonitorInfo>& displays);
// key "windows" and an array of WindowInfo objects
void write_window_list(json::ObjectWriter& obj, const std::vector<WindowInfo>& windows);
// key "permissions" and the SessionPermissions object
void write_session_permissions(json::ObjectWriter& obj, const SessionPermissions& permissions);
// key "rate_reason" and the reason's name
void write_rate_reason(json::ObjectWriter& obj, RateReason reason);
void write_monitor_info(std::string& out, const MonitorInfo& m);
void write_window_info(std::string& out, const WindowInfo& w);
void write_session_permissions_object(std::string& out, const SessionPermissions& p);
void write_quality_preset(std::string& out, const QualityPreset& preset);
void write_cursor_image(std::string& out, const CursorImage& image);
void write_stream_stats(std::string& out, const StreamStats& stats);

// Readers of the records from a JSON value (straight from the text or held back).
json::Read<std::vector<MonitorInfo>> read_monitor_info(const json::Value& v);  // an array
json::Read<std::vector<WindowInfo>> read_window_info(const json::Value& v);    // an array
json::Read<MonitorInfo> read_monitor_info_record(const json::Value& v);
json::Read<WindowInfo> read_window_info_record(const json::Value& v);
json::Read<SessionPermissions> read_session_permissions(const json::Value& v);
json::Read<QualityPreset> read_quality_preset(const json::Value& v);
json::Read<CaptureLayout> read_capture_layout(const json::Value& v);
json::Read<CursorImage> read_cursor_image(const json::Value& v);
json::Read<RateReason> read_rate_reason(const json::Value& v);
json::Read<StreamStats> read_stream_stats(const json::Value& v);

// Reads a record straight from a JSON text of its own (tests, tools, the shell's settings).
tq::Result<StreamStats, json::ReadError> parse_stream_stats(std::string_view text);
tq::Result<SessionPermissions, json::ReadError> parse_session_permissions(std::string_view text);

}  // namespace tq::proto
