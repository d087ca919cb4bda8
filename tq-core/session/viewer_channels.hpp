#pragma once
// The session's channels for files and tunnels, served by the file service and the tunnels:
// the files task, the task for every channel the viewer opens, the folders offered at the top
// of the file browser, and the wait for a channel's send buffer to drain.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-core/session/session_shared.hpp"
#include "tq-proto/files.hpp"
#include "webrtc/data_channel/data_channel.hpp"

namespace tq::core::session {

// The files-channel task, once per session.
boost::asio::awaitable<void> handle_files_channel(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<webrtc::DataChannel> channel);

// Home, Desktop, Documents and Downloads where they exist, then the external drives.
std::vector<proto::FileEntry> shared_roots();

// Returns once the channel's buffered amount is 0 (looked at every 10 ms), at `limit`, or
// when the look fails.
boost::asio::awaitable<void> wait_for_send_buffer_drain(
    std::shared_ptr<webrtc::DataChannel> channel, base::Duration limit, base::Clock& clock);

// The task for one channel the viewer opened: a "tcp:" channel of a proven "tunnel" session
// holding `tunneling` is connected to its destination; others are refused or left alone.
boost::asio::awaitable<void> route_viewer_channel(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<webrtc::DataChannel> channel);

// One tunnel channel that already passed the gate.
boost::asio::awaitable<void> handle_tunnel_channel(std::shared_ptr<SessionShared> shared,
                                                   std::shared_ptr<webrtc::DataChannel> channel);

}  // namespace tq::core::session
