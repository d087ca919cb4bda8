#pragma once
// Keyframes for the viewer: requests by RTCP and on the control channel, throttled so that a
// viewer cannot flood the encoder with keyframes; keyframes forced after the video path
// dropped frames; and a tally reported at most every 5 s.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tq-base/clock.hpp"

namespace tq::core::session {

struct SessionShared;

struct KeyframeThrottle {
  std::optional<base::TimePoint> last_forced;
  std::optional<base::TimePoint> last_forced_for_rtcp;
  base::Duration min_gap = std::chrono::milliseconds(500);
};

struct KeyframeTally {
  std::optional<base::TimePoint> window_start;
  std::optional<base::TimePoint> last_report;
  base::Duration report_every = std::chrono::seconds(5);
  std::uint32_t rtcp_requests = 0;
  std::uint32_t control_requests = 0;
  std::uint32_t forced_for_viewer = 0;
  std::uint32_t forced_after_drops = 0;
};

// The report of the window since its first counted event, at most once per `report_every`;
// restarts the window when it gives one. Call with the tally's lock held.
std::optional<std::string> take_keyframe_report(KeyframeTally& tally, base::TimePoint now);

// A viewer's request (`from_control`: it came as RequestKeyframe); whether a keyframe was
// forced. Not counted while no capture runs.
bool request_viewer_keyframe(SessionShared& shared, bool from_control);

// Forces a keyframe (unthrottled) each time the video path reports dropped frames; ends once
// woken after `stop_requested`.
boost::asio::awaitable<void> keyframe_stats_loop(std::shared_ptr<SessionShared> shared);

}  // namespace tq::core::session
