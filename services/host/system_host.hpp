// The host's hold on this computer's X11 session: the monitor and window lists, and the session
// starter over its capture, display modes and input. The host program and the desktop program
// host through the same pieces.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-core/host/host_state.hpp"
#include "tq-proto/session.hpp"

namespace tq::host {

Result<std::vector<proto::MonitorInfo>> x11_monitors();
Result<std::vector<proto::WindowInfo>> x11_windows();

// Calls that wait for the capture thread or the platform run on `blocking_pool`. Fails with the
// reason when the screen cannot be captured.
Result<core::SessionStarter> system_session_starter(boost::asio::any_io_executor blocking_pool);

}  // namespace tq::host
