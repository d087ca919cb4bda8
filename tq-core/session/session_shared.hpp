#pragma once
// The record that the session body and every task of one host session share by reference
// count. This header holds the media members (the quality preset, the rate controller, the
// running capture and the settings it runs with, the locks that serialise encoder changes,
// the keyframe state and the pipeline's flags); the members of the control, input, pointer,
// display, overlay and capture-change code join the record in their own groups below.
//
// Lock order: `capture_lock` (asynchronous, may be held across waits) before any mutex;
// `capture` before `running_settings` and before `keyframe_throttle`; every other mutex is
// taken alone. No mutex is held while a capture operation that waits for the capture thread
// runs.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"
#include "tq-core/async/locked.hpp"
#include "tq-core/async/wake.hpp"
#include "tq-core/async/watch_cell.hpp"
#include "tq-core/rate_control/rate_controller.hpp"
#include "tq-core/session/keyframes.hpp"
#include "tq-core/session/session_capture.hpp"
#include "tq-core/tunnel/tunnel_types.hpp"
#include "tq-core/video_queue/video_queue.hpp"
#include "tq-platform/capture/capture.hpp"
#include "tq-platform/display_mode/display_mode.hpp"
#include "tq-platform/sys/monitors.hpp"
#include "tq-proto/control.hpp"
#include "tq-proto/records.hpp"

namespace webrtc {
class DataChannel;
}

namespace tq::core::lossless {
struct LosslessTiles;
}

namespace tq::core::session {

struct SessionShared;

// A ViewerResolution request: the viewer's area and whether it asks for adaptation.
struct ViewerResolutionRequest {
  platform::ViewerArea area;
  bool adapt = false;
  bool operator==(const ViewerResolutionRequest& o) const {
    return area.width == o.area.width && area.height == o.area.height && area.dpr == o.area.dpr &&
           adapt == o.adapt;
  }
};

// The platform operations a session calls, kept as function references.
struct PlatformHooks {
  // Starts a capture; the frame sink is called on the capture thread.
  std::function<Result<std::shared_ptr<SessionCapture>>(
      platform::CaptureSource, platform::CaptureSettings, platform::FrameSink)>
      start_capture;
  std::function<void(const std::string&)> mouse_keys_viewer_started;
  std::function<void(const std::string&)> mouse_keys_viewer_stopped;
  // Where the capture start job finds a picture's place when the capture does not say: the
  // displays numbered from 1, and a window's rectangle on the root (none when it is gone).
  std::function<std::vector<platform::sys::MonitorEntry>()> list_monitor_entries;
  std::function<std::optional<platform::DesktopRect>(std::uint32_t)> window_rect;
  // can_adapt_display, switch_display_mode_for_viewer, put_back_display_mode.
  platform::DisplayModeControl display;
};

// The one way a session's capture is replaced (stop the old one, start one with `settings`):
// answers the new stream's frame size or a failure text. Called with `capture_lock` held.
using CaptureChangeFn = std::function<boost::asio::awaitable<Result<FrameSize>>(
    std::shared_ptr<SessionShared>, platform::CaptureSettings)>;

// The session's registered "control" channel as the media code sends on it: one JSON text
// per message, waiting while the channel's buffered amount is at its limit.
class TextChannel {
 public:
  virtual ~TextChannel() = default;
  virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
};

struct RestartBackoff {
  std::optional<base::TimePoint> not_before;
  base::Duration backoff{};
};

// What the session body knows when it builds the record.
struct SessionMediaSetup {
  std::string viewer_id;
  proto::QualityPreset preset = proto::QualityPreset::balanced();
  bool is_desktop = true;
  bool code_proven = false;  // true at once for "prompt"
  platform::CaptureSource source = platform::CaptureSource::display(1);
  PlatformHooks hooks;
  CaptureChangeFn apply_capture_change;
  base::Clock* clock = &base::Clock::steady();
  boost::asio::any_io_executor blocking_pool;  // jobs that wait for the capture or platform
};

struct SessionShared {
  explicit SessionShared(SessionMediaSetup setup);
  SessionShared(const SessionShared&) = delete;
  SessionShared& operator=(const SessionShared&) = delete;

  // --- Media state ---
  const std::string viewer_id;  // first argument of every log line of the media pipeline
  PlatformHooks hooks;
  CaptureChangeFn apply_capture_change;
  base::Clock* const clock;
  const boost::asio::any_io_executor blocking_pool;

  async::RwLocked<proto::SessionPermissions> permissions;
  async::RwLocked<std::optional<platform::DesktopRect>> desktop_area;
  // Written by the pointer listener on the capture thread.
  async::WatchCell<std::optional<platform::PointerUpdate>> pointer_updates;
  async::Wake frames_dropped;  // raised by the frame sink when the video queue dropped frames
  async::Locked<proto::QualityPreset> quality_preset;
  async::Locked<rate_control::RateController> rate_controller;
  async::Wake stream_wake;  // the encoder is off the wanted settings
  async::Locked<std::optional<base::TimePoint>> last_rebuild;
  async::Locked<RestartBackoff> restart_backoff;
  async::Locked<std::shared_ptr<SessionCapture>> capture;  // null: no capture runs
  async::Locked<std::optional<platform::CaptureSettings>> running_settings;
  // Serialises every change of the capture or the encoder; the tick only tries it.
  async::AsyncMutex<std::monostate> capture_lock;
  async::Locked<KeyframeThrottle> keyframe_throttle;
  async::Locked<KeyframeTally> keyframe_tally;
  async::Locked<platform::CaptureSource> source;
  std::atomic<bool> is_desktop;
  std::atomic<bool> adaptive{true};
  std::atomic<bool> bitrate_in_place_refused{false};
  std::atomic<bool> frame_rate_refused{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> code_proven;
  std::atomic<bool> cursor_forwarding{false};
  async::Locked<bool> mouse_keys_arranged;
  // The registered "control" channel; null until the session body registers it.
  async::Locked<std::shared_ptr<TextChannel>> control_channel;

  // --- Members of the other parts of the session join here ---

  // --- Session body: connection, channels, viewer display ---
  // One more for every Connected report; the watchdog spares a connection that came back.
  std::atomic<std::uint64_t> connection_generation{0};
  std::atomic<bool> is_tunnel{false};
  // The counters of every tunnel connection of this session.
  const std::shared_ptr<tunnel::TunnelStats> tunnel_counters =
      std::make_shared<tunnel::TunnelStats>();
  // The control task has recorded this viewer's wrong code (weight 4) itself.
  std::atomic<bool> exchange_failed{false};
  // The "files" channel; null until the session body registers it.
  async::Locked<std::shared_ptr<webrtc::DataChannel>> files_channel;
  // DTLS fingerprints of the host's offer and the viewer's answer; empty until known.
  async::Locked<std::string> host_fingerprint;
  async::Locked<std::string> viewer_fingerprint;
  // The viewer's latest resolution request; marked changed (same value) after every
  // permission update and at the end of a desktop session.
  async::WatchCell<std::optional<ViewerResolutionRequest>> viewer_area;
  // Held while a display mode changes, and by the end of the session across the put-back.
  async::AsyncMutex<std::monostate> display_adapt_lock;
  // The stop signal the end of the session raises (a new value) for tasks that watch it.
  async::WatchCell<std::uint64_t> stop_watch{0};
  // Raised by the control task when the viewer asks for the lossless overlay.
  async::Wake lossless_notify;
  // The viewer sent StopSession: the control task sets the flag and wakes the loop.
  std::atomic<bool> viewer_stopped{false};
  async::Wake viewer_stop;
  // Set by the control task once Hello went out; the host's call signals wait for it.
  std::atomic<bool> greeted{false};
  async::Wake greeting_sent;
  // Raised after every change of the permissions, so the input task can release what the
  // viewer holds once `keyboard_mouse` is withdrawn.
  async::Wake permissions_changed;

  // --- Video path, capture changes and lossless tiles ---
  const std::shared_ptr<video_queue::VideoQueue> video_queue =
      std::make_shared<video_queue::VideoQueue>(*clock);
  std::atomic<std::uint64_t> video_frames_sent{0};
  std::atomic<std::uint64_t> video_bytes_sent{0};
  std::atomic<std::uint64_t> capture_sequence{0};  // one more for each capture start
  async::Locked<std::optional<std::string>> last_video_error;
  std::atomic<bool> capture_wanted{false};
  std::atomic<bool> capture_restart_running{false};
  std::atomic<bool> capture_refresh_running{false};
  std::atomic<bool> lossless_requested{false};
  async::Locked<std::shared_ptr<lossless::LosslessTiles>> lossless;  // null: no overlay
};

// The settings a preset gives (custom clamped to 5..60 fps and 300..20000 kbit/s).
platform::CaptureSettings settings_for_preset(const proto::QualityPreset& preset);

// --- Accessors ---
// The full-scale size the preset gives for the captured source, else the encoder's frame
// size; none without a capture.
std::optional<FrameSize> expected_stream_size(SessionShared& shared);
// (0, 0) without a capture.
FrameSize encoder_frame_size(SessionShared& shared);
std::optional<platform::DesktopRect> current_desktop_area(SessionShared& shared);
// Gives the capture the listener that publishes into `pointer_updates`, when
// `cursor_forwarding` is set; the capture's answer (true: it keeps drawing the pointer).
bool install_pointer_listener(SessionShared& shared, SessionCapture& capture);
platform::CaptureSettings preset_settings(SessionShared& shared);
// The preset's settings as the rate controller adapts them, while adaptive quality is on.
platform::CaptureSettings wanted_settings(SessionShared& shared);
// The lossless tiles' budget in bit/s; `measured_rtt_ms`: the path's latest round trip.
std::uint64_t lossless_budget_bps(SessionShared& shared,
                                  std::optional<std::uint32_t> measured_rtt_ms);
// Turns the viewer's Mouse Keys arrangement on or off to match the session's state.
void sync_mouse_keys(SessionShared& shared);
// Whether the running encoder already gives `wanted` (true without running settings).
bool encoder_matches_wanted(SessionShared& shared, const platform::CaptureSettings& wanted);

// --- Procedures ---
// Sends one message on the registered "control" channel; nothing without one; errors dropped.
boost::asio::awaitable<void> send_control_message(std::shared_ptr<SessionShared> shared,
                                                  proto::ControlMessage message);
// Stores the preset and retunes or replaces the rate controller; true when the preset is the
// one stored before and adaptive quality did not switch.
bool apply_quality_change(SessionShared& shared, const proto::QualityPreset& preset,
                          std::optional<bool> adaptive);
// Brings the encoder's bitrate to the wanted one in place, else restarts the stream; answers
// the encoded frame size or a failure text.
boost::asio::awaitable<Result<FrameSize>> change_bitrate_in_place(
    std::shared_ptr<SessionShared> shared, bool keyframe);

}  // namespace tq::core::session
