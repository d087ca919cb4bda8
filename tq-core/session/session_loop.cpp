/*
 * Decides when a host session ends and in what order it is taken down, without doing any I/O
 * itself. Connection reports and ticks go into SessionLoopCore, which stores one end reason and
 * answers with what the caller should do next. Once a reason is stored, later reports and ticks
 * change nothing. The free functions judge a watchdog, weigh an unproven viewer and run the end
 * steps.
 */
#include "tq-core/session/session_loop.hpp"

namespace tq::core::session {

std::string_view peer_state_name(PeerState state) {
  switch (state) {
    case PeerState::kUnspecified:
      return "Unspecified";
    case PeerState::kNew:
      return "New";
    case PeerState::kConnecting:
      return "Connecting";
    case PeerState::kConnected:
      return "Connected";
    case PeerState::kDisconnected:
      return "Disconnected";
    case PeerState::kFailed:
      return "Failed";
    case PeerState::kClosed:
      return "Closed";
  }
  return "Unspecified";
}

// Reason and origin are stored together, so ended_by_host_ belongs to the reason that was kept.
// unproven_session_weight depends on that.
void SessionLoopCore::end(std::string reason, bool by_host) {
  if (reason_) return;  // the first reason ends the loop
  reason_ = std::move(reason);
  ended_by_host_ = by_host;
}

SessionLoopCore::StateOutcome SessionLoopCore::on_connection_state(PeerState state,
                                                                   base::TimePoint now) {
  StateOutcome out;
  if (ended()) return out;
  switch (state) {
    case PeerState::kConnected:
      // Every Connected counts, but only the first sets connected_at_, so a reconnection does not
      // extend the proof deadline. A watchdog started at generation 1 sees 2 after a reconnection
      // and spares the session.
      ++generation_;
      if (!connected_at_) {
        connected_at_ = now;
        out.first_connected = true;
      }
      break;
    case PeerState::kDisconnected:
      out.start_watchdog = true;
      break;
    case PeerState::kFailed:
      end(std::string(kConnectionFailed), false);
      break;
    case PeerState::kClosed:
      end(std::string(kConnectionClosed), false);
      break;
    default:
      break;
  }
  return out;
}

// A tick that ends the session still answers Nothing, so the caller must check ended() afterwards.
// Both limits are strict: with the first Connected at 10 s, an unproven viewer survives a tick at
// 30 s and is ended by one at 31 s.
SessionLoopCore::TickAction SessionLoopCore::on_tick(base::TimePoint now, bool proven,
                                                     bool desktop) {
  if (ended()) return TickAction::Nothing;
  if (!connected_at_) {
    if (now > connect_deadline_) end(std::string(kNeverConnected), false);
    return TickAction::Nothing;
  }
  if (!proven) {
    if (now - *connected_at_ > kProofDeadline) end(std::string(kNeverProved), false);
    return TickAction::Nothing;
  }
  return desktop ? TickAction::Upkeep : TickAction::Nothing;
}

bool watchdog_ends_session(bool stop_requested, std::uint64_t generation_at_disconnect,
                           std::uint64_t generation_now) {
  return !stop_requested && generation_now == generation_at_disconnect;
}

std::int32_t unproven_session_weight(bool proven, bool failure_recorded, bool attempt_pending,
                                     bool ended_by_host) {
  if (proven || failure_recorded) return 0;
  // A pending attempt is tested before the host's part, so it weighs 4 even when the host ended
  // the session.
  if (attempt_pending) return 4;
  return ended_by_host ? 0 : 1;
}

// The failure weight is settled before the first wait. The flag precedes the signals that wake the
// tasks, and the channels stay open until the StopSession text has had its time to drain. `steps`
// must outlive the coroutine.
boost::asio::awaitable<void> run_end_sequence(EndSteps& steps) {
  steps.log_ending();
  steps.settle_failures();
  co_await steps.send_stop_session();
  steps.set_stop_requested();
  co_await steps.drain_control();
  steps.sync_mouse_keys();
  steps.raise_stop_signals();
  if (steps.is_desktop()) co_await steps.put_back_display();
  steps.stop_capture();
  co_await steps.close_channels();
  co_await steps.close_connection();
}

}  // namespace tq::core::session
