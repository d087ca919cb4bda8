#pragma once
// The end of a host session: the steps of its end sequence over the session's own objects,
// and the stop steps of a set-up that failed after the side tasks started.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "tq-core/host/host_state.hpp"
#include "tq-core/session/session_loop.hpp"
#include "tq-core/session/session_shared.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"

namespace tq::core::session {

inline constexpr auto kStopSessionDrain = std::chrono::seconds(3);

struct SessionParts {
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<HostState> host;
  bool needs_proof = false;
  std::shared_ptr<webrtc::DataChannel> control, input, files;
  std::shared_ptr<webrtc::PeerConnection> pc;
};

class SessionEndSteps final : public EndSteps {
 public:
  SessionEndSteps(SessionParts parts, std::string reason, bool ended_by_host)
      : p_(std::move(parts)), reason_(std::move(reason)), ended_by_host_(ended_by_host) {}

  void log_ending() override;
  void settle_failures() override;
  boost::asio::awaitable<void> send_stop_session() override;
  void set_stop_requested() override;
  boost::asio::awaitable<void> drain_control() override;
  void sync_mouse_keys() override;
  void raise_stop_signals() override;
  bool is_desktop() const override;
  boost::asio::awaitable<void> put_back_display() override;
  void stop_capture() override;
  boost::asio::awaitable<void> close_channels() override;
  boost::asio::awaitable<void> close_connection() override;

 private:
  SessionParts p_;
  std::string reason_;
  bool ended_by_host_;
};

// Puts back the display mode this session's viewer changed (a blocking job); true when it
// put something back. Called with `display_adapt_lock` held.
boost::asio::awaitable<bool> restore_display_mode(std::shared_ptr<SessionShared> shared);

// After a set-up failure once the side tasks run: `stop_requested`, the stop signals, the
// three channels and the connection closed; no StopSession and no failure bookkeeping.
boost::asio::awaitable<void> stop_after_failed_setup(SessionParts parts);

}  // namespace tq::core::session
