#pragma once
// The rules of a host session's event loop, kept apart from its I/O: the two deadlines (45 s
// to connect, strictly more than 20 s after the first Connected to prove the code), the end
// reasons and whether the host gave them, the connection watchdog, the weight an unproven
// viewer leaves in the failure log, and the order of the end sequence. The loop feeds it
// events with `now` and acts on what it answers; nothing here reads a clock or waits.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/peer/events.hpp"
#include "tq-base/clock.hpp"

namespace tq::core::session {

using PeerState = rtc::RTCPeerConnectionState;

inline constexpr auto kConnectDeadline = std::chrono::seconds(45);
inline constexpr auto kProofDeadline = std::chrono::seconds(20);
inline constexpr auto kWatchdogDelay = std::chrono::seconds(10);
inline constexpr auto kTickPeriod = std::chrono::seconds(1);

// End reasons the loop gives by itself.
inline constexpr std::string_view kHostStopped = "Host stopped";
inline constexpr std::string_view kConnectionLost = "Connection lost";
inline constexpr std::string_view kHandlerGone = "Session handler gone";
inline constexpr std::string_view kConnectionFailed = "Connection failed";
inline constexpr std::string_view kConnectionClosed = "Connection closed";
inline constexpr std::string_view kViewerDisconnected = "Viewer disconnected";
inline constexpr std::string_view kNeverConnected = "Viewer never connected";
inline constexpr std::string_view kNeverProved = "Viewer never proved its code";

// "Connected", "Disconnected", ...
std::string_view peer_state_name(PeerState state);

class SessionLoopCore {
 public:
  explicit SessionLoopCore(base::TimePoint loop_start)
      : connect_deadline_(loop_start + kConnectDeadline) {}

  struct StateOutcome {
    bool first_connected = false;  // mark the session connected, probe the path
    bool start_watchdog = false;   // with `connection_generation()` as it is now
  };
  StateOutcome on_connection_state(PeerState state, base::TimePoint now);

  enum class TickAction { Nothing, Upkeep };
  // `proven`: the viewer proved its code (or needs no proof); `desktop`: a desktop session.
  TickAction on_tick(base::TimePoint now, bool proven, bool desktop);

  // From the host's side: the command channel closed, or an End command.
  void on_commands_closed() { end(std::string(kHostStopped), true); }
  void on_end_command(std::string reason) { end(std::move(reason), true); }
  // EndSession from the viewer or the signaling server.
  void on_viewer_end(std::optional<std::string> reason) {
    end(reason ? std::move(*reason) : std::string(kViewerDisconnected), false);
  }
  void on_handler_closed() { end(std::string(kHandlerGone), false); }
  // Any other end (an answer that does not parse or is refused, StopSession on "control").
  void end_with(std::string reason) { end(std::move(reason), false); }

  bool ended() const { return reason_.has_value(); }
  const std::optional<std::string>& reason() const { return reason_; }
  bool ended_by_host() const { return ended_by_host_; }
  bool connected() const { return connected_at_.has_value(); }
  std::optional<base::TimePoint> connected_at() const { return connected_at_; }
  // One more for every Connected report (the first and any reconnection).
  std::uint64_t connection_generation() const { return generation_; }

 private:
  void end(std::string reason, bool by_host);

  base::TimePoint connect_deadline_;
  std::optional<base::TimePoint> connected_at_;
  std::uint64_t generation_ = 0;
  std::optional<std::string> reason_;
  bool ended_by_host_ = false;
};

// A watchdog started on a Disconnected report ends the session only when the session is not
// stopping and no Connected came after that report.
bool watchdog_ends_session(bool stop_requested, std::uint64_t generation_at_disconnect,
                           std::uint64_t generation_now);

// The weight an ending session adds to the host's failure log: 4 for a code attempt started
// and never confirmed, 1 when none was started and the host did not end the session, else 0;
// nothing for a proven viewer or one whose wrong code was already recorded.
std::int32_t unproven_session_weight(bool proven, bool failure_recorded, bool attempt_pending,
                                     bool ended_by_host);

// The end sequence's steps, each awaited in the order `run_end_sequence` calls them.
class EndSteps {
 public:
  virtual ~EndSteps() = default;
  virtual void log_ending() = 0;
  // Forgets the pending code attempt and records the session's weight.
  virtual void settle_failures() = 0;
  virtual boost::asio::awaitable<void> send_stop_session() = 0;
  virtual void set_stop_requested() = 0;
  virtual boost::asio::awaitable<void> drain_control() = 0;
  virtual void sync_mouse_keys() = 0;
  virtual void raise_stop_signals() = 0;
  virtual bool is_desktop() const = 0;
  virtual boost::asio::awaitable<void> put_back_display() = 0;
  virtual void stop_capture() = 0;
  virtual boost::asio::awaitable<void> close_channels() = 0;
  virtual boost::asio::awaitable<void> close_connection() = 0;
};

boost::asio::awaitable<void> run_end_sequence(EndSteps& steps);

}  // namespace tq::core::session
