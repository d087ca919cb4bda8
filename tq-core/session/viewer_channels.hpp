#pragma once
// The session's channels for files and tunnels until the file service and the tunnels serve
// them: the files task drops every message until its channel ends, a channel the viewer opens
// is served only once it proved its code and holds `tunneling` (and closed otherwise), and the
// folders offered at the top of the file browser.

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

// The home folder, then its Desktop, Documents and Downloads where they exist.
std::vector<proto::FileEntry> shared_roots();

// Returns once the channel's buffered amount is 0 (looked at every 10 ms), at `limit`, or
// when the look fails.
boost::asio::awaitable<void> wait_for_send_buffer_drain(
    std::shared_ptr<webrtc::DataChannel> channel, base::Duration limit, base::Clock& clock);

// The task for one channel the viewer opened: closed unless the viewer proved its code and the
// label names a tunnel ("tcp:" with host and port), then handed to handle_tunnel_channel.
boost::asio::awaitable<void> route_viewer_channel(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<webrtc::DataChannel> channel);

// One tunnel channel: refused with "Tunnel request from {} denied by permissions" without
// `tunneling`.
boost::asio::awaitable<void> handle_tunnel_channel(std::shared_ptr<SessionShared> shared,
                                                   std::shared_ptr<webrtc::DataChannel> channel);

}  // namespace tq::core::session
