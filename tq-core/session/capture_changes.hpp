#pragma once
// The one way a session's capture is replaced, the job that starts a capture, and the tasks
// that start it again by themselves: after a failed start (restart), when it stalls (watch)
// and when the display changes size (refresh). Every change runs under `capture_lock`.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "tq-core/session/session_shared.hpp"

namespace tq::core::session {

// What the start job needs of the session, copied so that it runs on the blocking pool.
struct CaptureStartJob {
  std::string viewer_id;
  platform::CaptureSource source;
  platform::CaptureSettings settings;
  std::uint64_t sequence = 0;
  std::shared_ptr<SessionShared> session;  // queue, frames_dropped, desktop_area, hooks
  std::shared_ptr<SessionCapture> previous;
};

// Waits (up to 3 s) for the previous capture to let go, starts the new one with its frame sink
// and records its place on the desktop. Blocking.
Result<std::shared_ptr<SessionCapture>> start_video_writer_job(CaptureStartJob job);

// Stops the running capture and starts one with `wanted`; the caller holds capture_lock.
boost::asio::awaitable<Result<FrameSize>> apply_capture_change(
    std::shared_ptr<SessionShared> session, platform::CaptureSettings wanted);
// apply_capture_change with the wanted settings, under capture_lock.
boost::asio::awaitable<Result<FrameSize>> restart_capture(std::shared_ptr<SessionShared> session);

// Spacing of automatic restarts: 2 s, doubling up to 30 s.
bool restart_due(SessionShared& session, base::TimePoint now);
void lengthen_restart_backoff(SessionShared& session, base::TimePoint now);
void clear_restart_backoff(SessionShared& session);

boost::asio::awaitable<void> capture_restart_task(std::shared_ptr<SessionShared> session);
boost::asio::awaitable<void> capture_watch_task(std::shared_ptr<SessionShared> session);
boost::asio::awaitable<void> capture_refresh_task(std::shared_ptr<SessionShared> session);

// Tells the viewer what it sees now (SourceChanged); a failed send is ignored.
boost::asio::awaitable<void> send_stream_update(std::shared_ptr<SessionShared> session,
                                                std::uint32_t width, std::uint32_t height);

}  // namespace tq::core::session
