/*
 * Does the periodic upkeep of a running stream and reports its figures to the viewer. Each pass of
 * stream_upkeep probes the path now and then, starts capture repairs, runs the rate control, and
 * gathers counters into a TickFigures that assemble_stream_stats turns into one Stats message.
 * UpkeepState carries the previous totals from pass to pass, since the shared counters only give
 * running sums. The same state must therefore be handed to every pass of a session, one pass at a
 * time.
 */
#include "tq-core/session/session_tick.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <limits>

#include "tq-base/log.hpp"
#include "tq-core/lossless/lossless_tiles.hpp"
#include "tq-core/session/capture_changes.hpp"
#include "tq-core/session/media_tick.hpp"

namespace tq::core::session {

namespace {

// The negated test also sends NaN to 0, and values above the 32-bit range stop at its maximum, so
// the cast is always defined.
std::uint32_t saturate(double v) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(v, double(std::numeric_limits<std::uint32_t>::max())));
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

proto::StreamStats assemble_stream_stats(const TickFigures& f) {
  proto::StreamStats s;
  fill_feedback_stats(s, f.feedback, f.previous_feedback);
  fill_rate_stats(s, f.decision, f.encoder);
  s.fps = static_cast<float>(f.frames);
  // Counts the bits of this report's interval: 250,000 bytes give 2000.
  s.bitrate_kbps = saturate(std::floor(double(f.bytes) * 8 / 1000));
  s.latency_ms = f.feedback.rtt_ms.value_or(0);
  // Without frames the average is left at its default, which avoids a division by zero.
  if (f.frames > 0) s.avg_frame_bytes = saturate(std::floor(double(f.bytes) / double(f.frames)));
  s.adaptive = f.adaptive;
  if (f.capture_running && f.encoder_name)
    s.encoder_name = f.encoder_name->substr(0, kEncoderNameChars);
  // A pause reason hides the last video error, as only one text fits the field.
  if (f.pause_reason)
    s.video_error = f.pause_reason;
  else if (f.last_video_error)
    s.video_error = f.last_video_error;
  // Left unset while the capture is paused or absent, because a missing image then says nothing
  // about the screen.
  if (f.capture_running && !f.pause_reason && f.since_last_image)
    s.screen_still = *f.since_last_image >= std::chrono::seconds(1);
  if (f.tile_worker) {
    // The floor of 0.2 s keeps a very short interval from inflating the rate: 25,000 bytes over
    // 0.05 s read as 1000 kbit/s, not 4000.
    const double elapsed = std::max(seconds(f.elapsed), 0.2);
    s.lossless_kbps = saturate(std::round(double(f.lossless_bytes) * 8 / 1000 / elapsed));
    s.lossless_coverage_percent = f.lossless_coverage;
  }
  if (f.encoder) s.encoder_bitrate_kbps = f.encoder->bitrate_kbps;
  // The targets show what the encoder runs with, and fall back to the wanted settings when none
  // are recorded.
  s.target_bitrate_kbps = f.encoder ? f.encoder->bitrate_kbps : f.settings.bitrate_kbps;
  s.target_fps = f.encoder ? f.encoder->fps : f.settings.fps;
  if (!f.decision && !f.encoder) s.max_bitrate_kbps = f.settings.bitrate_kbps;
  return s;
}

boost::asio::awaitable<void> stream_upkeep(std::shared_ptr<SessionShared> shared,
                                           std::shared_ptr<media_feedback::FeedbackStats> feedback,
                                           PathProbe probe, UpkeepState& state) {
  auto executor = co_await boost::asio::this_coro::executor;
  const base::TimePoint now = shared->clock->now();

  // The count advances even without a probe. With one, the path is measured on every fifth pass,
  // and an empty answer leaves the earlier path figures alone.
  if (++state.tick_count % 5 == 0 && probe) {
    std::optional<ConnectionPath> path = co_await probe();
    if (path) apply_path_probe(*shared, now, path->relayed, path->rtt_ms);
  }

  {
    // One snapshot of the capture decides all three repairs. They are spawned detached, so the
    // tick does not wait for them, and each holds the shared record by its own pointer. A missing
    // capture is restarted only while one is wanted.
    std::shared_ptr<SessionCapture> capture = shared->capture.get();
    const bool restart = !capture && shared->capture_wanted.load();
    const bool refresh = capture && capture->size_changed();
    const bool stalled = capture && capture->is_stalled();
    if (restart)
      boost::asio::co_spawn(executor, capture_restart_task(shared), boost::asio::detached);
    if (refresh)
      boost::asio::co_spawn(executor, capture_refresh_task(shared), boost::asio::detached);
    if (stalled) boost::asio::co_spawn(executor, capture_watch_task(shared), boost::asio::detached);
  }

  report_keyframes(*shared, now);

  const media_feedback::FeedbackReport report =
      media_feedback::build_feedback_report(*feedback, now);
  const std::uint64_t frames_now = shared->video_frames_sent.load();
  const std::uint64_t bytes_now = shared->video_bytes_sent.load();
  const rate_control::RateInput input = state.rate_input.next(report, bytes_now, now);

  refresh_running_settings(*shared);
  const std::optional<rate_control::RateStatus> decision = rate_tick(*shared, now, input);
  set_feedback_budgets(*shared, *feedback, decision);

  TickFigures f;
  f.elapsed = now - state.previous_report;
  // A total below the remembered one counts as 0 instead of wrapping to a huge unsigned number.
  f.frames = frames_now >= state.frames ? frames_now - state.frames : 0;
  f.bytes = bytes_now >= state.bytes ? bytes_now - state.bytes : 0;
  f.feedback = report;
  f.previous_feedback = state.previous_feedback;
  f.adaptive = shared->adaptive.load();
  // Read after rate_tick, so the report shows the settings as they stand once this tick's decision
  // is made.
  f.encoder = shared->running_settings.get();
  f.settings = wanted_settings(*shared);
  f.decision = decision;

  std::shared_ptr<lossless::LosslessTiles> tiles = shared->lossless.get();
  std::uint64_t lossless_now = state.lossless_bytes;
  if (tiles) {
    lossless::set_tile_worker_value(*tiles->still_tiles,
                                    lossless_budget_bps(*shared, report.rtt_ms));
    lossless_now = tiles->sent_bytes.load();
    f.tile_worker = true;
    f.lossless_bytes =
        lossless_now >= state.lossless_bytes ? lossless_now - state.lossless_bytes : 0;
    f.lossless_coverage = lossless::lossless_coverage_percent(*tiles->still_tiles);
  }

  std::shared_ptr<SessionCapture> capture = shared->capture.get();
  f.last_video_error = shared->last_video_error.get();
  if (capture) {
    f.capture_running = true;
    f.encoder_name = capture->encoder_name();
    f.pause_reason = capture->pause_reason();
    f.since_last_image = capture->since_last_image();
  }
  proto::StreamStats stats = assemble_stream_stats(f);

  // The totals are stored before the send, which may wait for room on the control channel. The
  // previous feedback was copied into the figures above, so it can be replaced now.
  state.previous_report = now;
  state.frames = frames_now;
  state.bytes = bytes_now;
  state.previous_feedback = report;
  // Without an overlay the base returns to 0, so the next overlay's bytes are not measured against
  // the total of the old one.
  state.lossless_bytes = tiles ? lossless_now : 0;

  co_await send_control_message(shared, proto::ControlMessage{proto::control::Stats{stats}});
}

}  // namespace tq::core::session
