/*
 * Carries out the end of a host session on the session's own objects. SessionEndSteps supplies the
 * steps that run_end_sequence calls in order, all over one SessionParts whose shared record the
 * session's tasks also hold. A set-up that failed takes the shorter path of
 * stop_after_failed_setup, which raises the same signals but settles no failure weight and
 * restores no display mode. Objects that the tasks share are moved out of their locked slots first
 * and stopped after the lock is released.
 */
#include "tq-core/session/session_end.hpp"

#include "tq-base/log.hpp"
#include "tq-core/async/blocking.hpp"
#include "tq-core/host/admission.hpp"
#include "tq-core/lossless/lossless_tiles.hpp"
#include "tq-core/session/viewer_channels.hpp"

namespace tq::core::session {

namespace {
auto log() { return base::logger("tq_core::session"); }

// Both callers set stop_requested before this runs, so a task that wakes here and reads the flag
// finds it set. Each waiter has its own wake, watch or queue, hence the list.
void raise_signals(SessionShared& s) {
  s.stream_wake.notify();
  s.stop_watch.update([](std::uint64_t& v) { ++v; });
  s.pointer_updates.touch();
  s.video_queue->close();
  s.frames_dropped.notify();
  s.permissions_changed.notify();
  std::shared_ptr<lossless::LosslessTiles> tiles;
  {
    // The overlay leaves its slot under the lock and is signalled outside it. A second call finds
    // null and signals nothing.
    auto slot = s.lossless.lock();
    tiles = std::move(*slot);
    slot->reset();
  }
  if (tiles) lossless::signal_lossless(*tiles);
}

// Null entries are skipped, since a set-up may fail before every channel exists. Close results are
// dropped so that one error does not keep the rest open. The caller must keep `p` alive across the
// waits.
boost::asio::awaitable<void> close_all(SessionParts& p) {
  for (auto* channel : {&p.control, &p.input, &p.files})
    if (*channel) (void)co_await (*channel)->close();
  if (p.pc) (void)co_await p.pc->close();
}
}  // namespace

void SessionEndSteps::log_ending() {
  log()->info("Session {} ending: {}", p_.shared->viewer_id, reason_);
}

void SessionEndSteps::settle_failures() {
  SessionShared& s = *p_.shared;
  bool pending = false;
  {
    std::lock_guard lock(p_.host->proofs_mutex);
    // The entry is erased even for a session that needs no proof, so no attempt stays listed under
    // this viewer. The erase count tells whether one was pending, which raises the weight to 4 if
    // the code was neither proven nor already recorded as wrong.
    pending = p_.host->proofs_in_progress.erase(s.viewer_id) > 0;
  }
  if (!p_.needs_proof) return;
  const std::int32_t weight = unproven_session_weight(
      s.code_proven.load(), s.exchange_failed.load(), pending, ended_by_host_);
  settle_code_attempt(*p_.host, s.viewer_id, weight);
}

boost::asio::awaitable<void> SessionEndSteps::send_stop_session() {
  proto::ControlMessage stop{proto::control::StopSession{}};  // named: see send_control_message
  co_await send_control_message(p_.shared, std::move(stop));
}

void SessionEndSteps::set_stop_requested() { p_.shared->stop_requested.store(true); }

// Gives the StopSession text queued by send_stop_session time to leave before close_channels runs.
boost::asio::awaitable<void> SessionEndSteps::drain_control() {
  if (p_.control)
    co_await wait_for_send_buffer_drain(p_.control, kStopSessionDrain, *p_.shared->clock);
}

// The qualifier is needed: the bare name would find this member, not the free function.
void SessionEndSteps::sync_mouse_keys() { session::sync_mouse_keys(*p_.shared); }

void SessionEndSteps::raise_stop_signals() { raise_signals(*p_.shared); }

bool SessionEndSteps::is_desktop() const { return p_.shared->is_desktop.load(); }

boost::asio::awaitable<void> SessionEndSteps::put_back_display() {
  std::shared_ptr<SessionShared> s = p_.shared;
  // Wakes the display adaptation before the lock is requested, with stop_requested already set.
  // `held` then keeps the lock until the coroutine ends, as restore_display_mode requires.
  s->viewer_area.touch();
  auto held = co_await s->display_adapt_lock.lock();
  const bool put_back = co_await restore_display_mode(s);
  if (put_back) log()->info("Display mode put back as {} left", s->viewer_id);
}

void SessionEndSteps::stop_capture() {
  std::shared_ptr<SessionCapture> capture;
  {
    // stop() runs after the slot's lock is released, because no mutex may be held while waiting
    // for the capture thread.
    auto slot = p_.shared->capture.lock();
    capture = std::move(*slot);
    slot->reset();
  }
  if (capture) capture->stop();
}

boost::asio::awaitable<void> SessionEndSteps::close_channels() {
  for (auto* channel : {&p_.control, &p_.input, &p_.files})
    if (*channel) (void)co_await (*channel)->close();
}

boost::asio::awaitable<void> SessionEndSteps::close_connection() {
  if (p_.pc) (void)co_await p_.pc->close();
}

boost::asio::awaitable<bool> restore_display_mode(std::shared_ptr<SessionShared> shared) {
  auto put_back = shared->hooks.display.put_back_display_mode;
  if (!put_back) co_return false;
  const std::string viewer = shared->viewer_id;
  // 1: put back, 0: nothing of this viewer's was changed, -1: failed with the text.
  using Outcome = std::pair<int, std::string>;
  // The job owns copies of the hook and the viewer name, so it does not depend on this coroutine's
  // locals when it runs on the pool.
  std::function<Outcome()> job = [put_back, viewer]() -> Outcome {
    Result<bool> r = put_back(viewer);
    if (!r) return {-1, r.error().display()};
    return {*r ? 1 : 0, {}};
  };
  Outcome outcome{0, {}};
  // Without a pool executor the job runs inline and blocks the calling thread until the mode is
  // back.
  if (shared->blocking_pool) {
    Result<Outcome> ran = co_await async::run_blocking<Outcome>(
        shared->blocking_pool, job, "Putting the display mode back for " + viewer);
    if (!ran) {
      // The job's own text: "Putting the display mode back for {} panicked: {}".
      log()->warn("{}", ran.error().display());
      co_return false;
    }
    outcome = *ran;
  } else {
    outcome = job();
  }
  if (outcome.first < 0)
    log()->warn("Putting the display mode back for {} failed: {}", viewer, outcome.second);
  co_return outcome.first > 0;
}

boost::asio::awaitable<void> stop_after_failed_setup(SessionParts parts) {
  parts.shared->stop_requested.store(true);
  raise_signals(*parts.shared);
  // The display adaptation wakes only on its watch; the end sequence's put-back touches it,
  // and this stop has no put-back (nothing was switched yet).
  parts.shared->viewer_area.touch();
  co_await close_all(parts);
}

}  // namespace tq::core::session
