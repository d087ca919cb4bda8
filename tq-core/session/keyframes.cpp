/*
 * Forces keyframes on two paths: a viewer's request, which the throttle may turn down, and dropped
 * frames, which bypass it. Both paths need a running capture, record the forced instant in the
 * same throttle and count into the same tally. The report is built under the tally's lock and
 * logged after that lock is released.
 */
#include "tq-core/session/keyframes.hpp"

#include <fmt/format.h>

#include "tq-base/log.hpp"
#include "tq-core/session/session_shared.hpp"

namespace tq::core::session {

namespace {

using base::Duration;
using base::TimePoint;

Duration since(TimePoint now, TimePoint t) { return now > t ? now - t : Duration::zero(); }

void log_report(SessionShared& shared, const std::optional<std::string>& report) {
  if (report)
    base::logger("tq_core::session")->info("Keyframes for {}: {}", shared.viewer_id, *report);
}

}  // namespace

std::optional<std::string> take_keyframe_report(KeyframeTally& t, TimePoint now) {
  if (!t.window_start) return std::nullopt;
  // The window stays open and keeps counting while a report is too early. With the 5 s default, a
  // first request at 0 s reports at once; requests at 2 s and 6 s then give one report of 2 over
  // 4.0 s.
  if (t.last_report && since(now, *t.last_report) < t.report_every) return std::nullopt;
  t.last_report = now;
  const double seconds = std::chrono::duration<double>(since(now, *t.window_start)).count();
  std::string text = fmt::format(
      "the viewer asked for {} ({} by RTCP, {} on the control channel), {} forced for it; {} "
      "forced after frames were dropped on their way to the video track; in {:.1f} s",
      static_cast<std::uint32_t>(t.rtcp_requests + t.control_requests), t.rtcp_requests,
      t.control_requests, t.forced_for_viewer, t.forced_after_drops, seconds);
  t.window_start.reset();
  t.rtcp_requests = t.control_requests = t.forced_for_viewer = t.forced_after_drops = 0;
  return text;
}

bool request_viewer_keyframe(SessionShared& shared, bool from_control) {
  const TimePoint now = shared.clock->now();
  bool forced = false;
  {
    // Held until the keyframe is requested, so the capture checked here is the one asked. The
    // throttle's lock is taken inside it.
    auto cap = shared.capture.lock();
    if (!*cap) return false;
    {
      auto th = shared.keyframe_throttle.lock();
      // After a keyframe forced for RTCP at 0 ms, a control request at 600 ms is past the 500 ms
      // gap but still turned down, while an RTCP request at 600 ms is served.
      if (from_control && th->last_forced_for_rtcp &&
          since(now, *th->last_forced_for_rtcp) < std::chrono::milliseconds(1500)) {
        // The viewer's RTCP request was already served.
      } else if (th->last_forced && since(now, *th->last_forced) < th->min_gap) {
      } else {
        forced = true;
        th->last_forced = now;
        if (!from_control) th->last_forced_for_rtcp = now;
      }
    }
    if (forced) (*cap)->request_keyframe();
  }
  std::optional<std::string> report;
  {
    auto tally = shared.keyframe_tally.lock();
    // Requests that were turned down count too, so the report shows asked against forced.
    ++(from_control ? tally->control_requests : tally->rtcp_requests);
    if (forced) ++tally->forced_for_viewer;
    if (!tally->window_start) tally->window_start = now;
    report = take_keyframe_report(*tally, now);
  }
  log_report(shared, report);
  return forced;
}

boost::asio::awaitable<void> keyframe_stats_loop(std::shared_ptr<SessionShared> shared) {
  while (true) {
    co_await shared->frames_dropped.wait();
    if (shared->stop_requested.load()) co_return;
    auto handle = shared->capture.get();
    if (!handle) continue;
    // Pictures after a drop cannot be decoded until the next keyframe: no throttle.
    handle->request_keyframe();
    const TimePoint now = shared->clock->now();
    // Makes viewer requests within the next min_gap count as served by this keyframe.
    shared->keyframe_throttle.lock()->last_forced = now;
    std::optional<std::string> report;
    {
      auto tally = shared->keyframe_tally.lock();
      ++tally->forced_after_drops;
      if (!tally->window_start) tally->window_start = now;
      report = take_keyframe_report(*tally, now);
    }
    log_report(*shared, report);
  }
}

}  // namespace tq::core::session
