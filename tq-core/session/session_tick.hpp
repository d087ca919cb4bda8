#pragma once
// The per-second upkeep of a connected desktop session whose viewer proved its code: the path
// probe every fifth tick, the capture's restart, refresh and stall watches, the keyframe
// report, one rate decision, the feedback interceptor's bounds, the tile worker's budget, and
// the viewer's `Stats`.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "tq-core/media_feedback/feedback_stats.hpp"
#include "tq-core/session/session_shared.hpp"
#include "tq-core/webrtc_util/host_peer.hpp"
#include "tq-proto/records.hpp"

namespace tq::core::session {

// What the tick keeps between reports; the counters start at zero and the report time at the
// loop's start.
struct UpkeepState {
  explicit UpkeepState(base::TimePoint loop_start) : previous_report(loop_start) {}
  std::uint64_t tick_count = 0;
  base::TimePoint previous_report;
  std::uint64_t frames = 0, bytes = 0;
  media_feedback::FeedbackReport previous_feedback;
  media_feedback::RateInputBuilder rate_input;
  std::uint64_t lossless_bytes = 0;
};

// The figures one report is made of, read from the session; growths are since the previous
// report.
struct TickFigures {
  base::Duration elapsed{};
  std::uint64_t frames = 0, bytes = 0;
  media_feedback::FeedbackReport feedback, previous_feedback;
  bool adaptive = true;
  bool capture_running = false;
  std::optional<std::string> encoder_name, pause_reason, last_video_error;
  std::optional<base::Duration> since_last_image;
  std::optional<platform::CaptureSettings> encoder;  // the encoder's own figures, when known
  platform::CaptureSettings settings;                // the capture settings
  std::optional<rate_control::RateStatus> decision;  // this tick's
  bool tile_worker = false;
  std::uint64_t lossless_bytes = 0;
  float lossless_coverage = 0;
};

inline constexpr std::size_t kEncoderNameChars = 96;

proto::StreamStats assemble_stream_stats(const TickFigures& figures);

using PathProbe = std::function<boost::asio::awaitable<std::optional<ConnectionPath>>()>;

// One pass, in the tick's order; awaits the `Stats` send.
boost::asio::awaitable<void> stream_upkeep(std::shared_ptr<SessionShared> shared,
                                           std::shared_ptr<media_feedback::FeedbackStats> feedback,
                                           PathProbe probe, UpkeepState& state);

}  // namespace tq::core::session
