#pragma once
// The task that brings the running encoder to the settings the rate controller wants: the
// frame rate and bitrate in place while the picture size stays, a rebuild of the encoder when
// it will not change its bitrate in place, and a restart of the stream when the size changes
// or a rebuild failed. Restarts are spaced by the session's restart back-off.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "tq-base/result.hpp"
#include "tq-core/session/session_shared.hpp"

namespace tq::core::session {

// Runs a pass each time `stream_wake` is raised; sends SourceChanged after a restart; ends
// when woken after `stop_requested`. Desktop sessions only.
boost::asio::awaitable<void> stream_controller(std::shared_ptr<SessionShared> shared);

// One pass (with `capture_lock` taken inside): the new stream size when it restarted the
// stream, none otherwise.
boost::asio::awaitable<std::optional<FrameSize>> stream_controller_pass(
    std::shared_ptr<SessionShared> shared);

// Restarts with the wanted settings (twice), else with `fallback`; the frame size of the stream
// that runs afterwards, none when none runs. Called with `capture_lock` held.
boost::asio::awaitable<std::optional<FrameSize>> restart_stream(
    std::shared_ptr<SessionShared> shared, platform::CaptureSettings fallback);

}  // namespace tq::core::session
