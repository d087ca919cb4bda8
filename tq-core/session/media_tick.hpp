#pragma once
// The media side of the session's one-second tick, in the order the tick runs it: the running
// settings refreshed from the encoder's own report, the rate decision (which wakes the stream
// controller when the encoder is off the wanted settings), the feedback interceptor's
// retransmission budget and pacing rate, the keyframe report, the path probe's relay flag and
// round trip, and the statistics figures of the media pipeline.

#include <optional>

#include "tq-core/media_feedback/feedback_stats.hpp"
#include "tq-core/rate_control/rate_controller.hpp"
#include "tq-core/session/session_shared.hpp"
#include "tq-proto/records.hpp"

namespace tq::core::session {

// Refreshes `running_settings` from the capture's frame rate and bitrate, unless a change of
// the capture or the encoder holds `capture_lock` (tried, never awaited).
void refresh_running_settings(SessionShared& shared);

// While adaptive quality is on and the stream size is known: the controller's decision for this
// tick and its status; raises `stream_wake` when the encoder does not match the wanted settings.
std::optional<rate_control::RateStatus> rate_tick(SessionShared& shared, base::TimePoint now,
                                                  const rate_control::RateInput& input);

// The interceptor's retransmission budget and pacing rate from the current video bitrate.
void set_feedback_budgets(SessionShared& shared, media_feedback::FeedbackStats& feedback,
                          const std::optional<rate_control::RateStatus>& status);

// Logs the keyframe report when one is due.
void report_keyframes(SessionShared& shared, base::TimePoint now);

// Every fifth tick, what the path probe found: whether the path is relayed, and its round trip.
void apply_path_probe(SessionShared& shared, base::TimePoint now, bool relayed,
                      std::optional<std::uint32_t> rtt_ms);

// The figures of the feedback report (`previous`: the report of the previous statistics, for
// the counters' growth).
void fill_feedback_stats(proto::StreamStats& stats, const media_feedback::FeedbackReport& report,
                         const media_feedback::FeedbackReport& previous);
// The rate figures: this tick's status, else the running settings' bitrate as the maximum.
void fill_rate_stats(proto::StreamStats& stats,
                     const std::optional<rate_control::RateStatus>& status,
                     const std::optional<platform::CaptureSettings>& running);

}  // namespace tq::core::session
