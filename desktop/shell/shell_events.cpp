/*
 * Turns the host's reports into events for the page and lets a person at the host decide about an
 * incoming viewer. A request that needs no person is accepted on the spot; any other is stored in
 * the pending entries under its viewer ID, and a watcher task is spawned to end it when no answer
 * comes. An answer from the page takes the entry out of that map, pushes the decision to the host
 * and then stops the watcher. The map is shared by these paths under its mutex, and a token tells
 * a request from a later one by the same viewer.
 */
#include "desktop/shell/shell_events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop/shell/commands.hpp"
#include "tq-base/async.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace desktop {
namespace json = tq::proto::json;

namespace {

// How often a waiting request looks whether the host still waits for it.
constexpr auto kAbandonCheck = std::chrono::seconds(1);

// Both events a request can raise carry this same object, so the page also sees the permissions of
// a request that was accepted without a person.
std::string incoming_payload(const tq::core::IncomingRequest& r, const SessionPermissions& p) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_text_entry(o, "viewer_id", r.viewer_id);
  json::write_text_entry(o, "caller_name", r.caller_name);
  json::write_text_entry(o, "auth_type", r.auth_type);
  json::write_text_entry(o, "session_kind", r.session_kind);
  write_permissions_entry(o, "default_permissions", p);
  json::end_json_object(o);
  return out;
}

// Removes the entry of `viewer` when it is still the one with `token`.
std::optional<PendingEntry> take_own(PendingDecisions& pending, const std::string& viewer,
                                     uint64_t token) {
  // After a replacement the older watcher still runs to its end. Without the token check it would
  // erase the newer request stored under the same viewer.
  std::lock_guard lock(pending.mutex);
  auto it = pending.entries.find(viewer);
  if (it == pending.entries.end() || it->second.token != token) return std::nullopt;
  PendingEntry e = std::move(it->second);
  pending.entries.erase(it);
  return e;
}

// Ends the request as expired unless a decision came first: its deadline (60 s from when it
// came, not from when this task first runs), a replacement, or the host no longer waiting.
Task<void> watch_request(std::shared_ptr<PendingDecisions> pending, std::string viewer,
                         uint64_t token, std::shared_ptr<webrtc::MessageQueue<bool>> settled,
                         webrtc::QueueSender<bool> keep_open, tq::core::DecisionReply reply,
                         tq::base::Clock* clock, tq::base::TimePoint deadline, Emitter emit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  while (true) {
    webrtc::ClockTimer timer(executor, *clock);
    // Wakes at the nearer of the two times: with 60 s left it sleeps 1 s, with 0.4 s left only 0.4
    // s, so the expiry does not wait for a whole check to pass.
    timer.expires_at(std::min(deadline, clock->now() + kAbandonCheck));
    // Index 0 means the queue finished before the timer. A value in it is a decision; no value
    // means the queue ended without one.
    auto outcome = co_await (settled->receive() || timer.async_wait());
    if (outcome.index() == 0) {
      if (std::get<0>(outcome)) co_return;  // decided
      break;                                // replaced by a newer request
    }
    // A reply without a queue does not count as abandoned, so then only the deadline ends the
    // wait.
    bool abandoned = reply.queue() && reply.queue()->receiver_gone();
    if (abandoned || clock->now() >= deadline) break;
  }
  settled->close_receiver();
  keep_open.reset();
  (void)take_own(*pending, viewer, token);
  // An expired request is refused, so a host that still waits gets an answer instead of none.
  reply.push(tq::core::IncomingDecision::refuse());
  if (emit) emit("host://incoming-expired", json_text(viewer));
}

}  // namespace

// Returns without waiting, with a decision already made or with one the host can wait on. For
// example, "pin" with unattended_enabled is accepted with the defaults, "pin" without it waits for
// a person, and "prompt" waits in both cases because it is not one of the three code types.
tq::core::PendingDecision ShellHostEvents::incoming(const tq::core::IncomingRequest& r,
                                                    SessionPermissions defaults) {
  std::string payload = incoming_payload(r, defaults);
  bool code = r.auth_type == "pin" || r.auth_type == "account" || r.auth_type == "unattended";
  if (r.auth_type == "help" || (code && r.unattended_enabled)) {
    emit("host://auto-accepted", std::move(payload));
    return tq::core::PendingDecision::decided(tq::core::IncomingDecision::accept(defaults));
  }
  auto [decision, reply] = tq::core::make_pending_decision();
  auto settled = std::make_shared<webrtc::MessageQueue<bool>>();
  webrtc::QueueSender<bool> settle_sender(settled);
  uint64_t token;
  std::optional<PendingEntry> replaced;
  {
    std::lock_guard lock(pending_->mutex);
    token = pending_->next_token++;
    auto& slot = pending_->entries[r.viewer_id];
    // The lookup above makes an empty entry for a new viewer. A set `settled` marks an older
    // request, which must be moved out before the slot is overwritten, or its watcher could not be
    // told.
    if (slot.settled) replaced = std::move(slot);
    slot = PendingEntry{token, reply, settled};
  }
  // The older request ends as expired: its watcher sees its queue end.
  if (replaced) replaced->settled->interrupt();
  // Sent after the entry is stored, so that an answer to this event finds it, and after the lock
  // is released.
  emit("host://incoming", std::move(payload));
  tq::base::spawn(executor_,
                  watch_request(pending_, r.viewer_id, token, settled, std::move(settle_sender),
                                reply, &clock_, clock_.now() + kDecisionWait, emit_),
                  "incoming decision");
  return decision;
}

void ShellHostEvents::session_started(const tq::core::SessionInfo& info) {
  emit("host://session-started", session_info_json(info));
}
void ShellHostEvents::session_connected(const tq::core::SessionInfo& info) {
  emit("host://session-connected", session_info_json(info));
}
void ShellHostEvents::session_ended(const std::string& viewer_id, const std::string& reason) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_text_entry(o, "viewer_id", viewer_id);
  json::write_text_entry(o, "reason", reason);
  json::end_json_object(o);
  emit("host://session-ended", std::move(out));
}
void ShellHostEvents::registered(const std::string& device_id) {
  emit("host://registered", json_text(device_id));
}
void ShellHostEvents::signaling_changed(bool connected) {
  emit("host://signaling", connected ? "true" : "false");
}
// The data goes to the page as the JSON value it came as; nothing here looks inside it.
void ShellHostEvents::call_signal(const std::string& viewer_id, const tq::proto::JsonValue& data) {
  std::string out;
  json::ObjectWriter o(out);
  json::write_text_entry(o, "viewer_id", viewer_id);
  json::write_json_value_entry(o, "data", data);
  json::end_json_object(o);
  emit("host://call-signal", std::move(out));
}

// Reads all arguments and passes the guard before it touches the entry, so a malformed or guarded
// call leaves the request waiting and it can be answered again. A refusal skips the guard.
Answer respond_incoming(AppState& app, const Args& args) {
  auto viewer = args.text("viewerId");
  if (!viewer) return tq::fail(viewer.error().display());
  auto accepted = args.boolean("accepted");
  if (!accepted) return tq::fail(accepted.error().display());
  auto permissions = args.optional<SessionPermissions>("permissions", read_permissions);
  if (!permissions) return tq::fail(permissions.error().display());
  if (*accepted) {
    if (auto ok = refuse_if_viewer_pressed(app, "admitting a viewer"); !ok)
      return tq::fail(ok.error().display());
  }
  std::optional<PendingEntry> entry;
  {
    // Taking the entry out under the lock makes the answer single: a second call for the same
    // viewer finds nothing.
    std::lock_guard lock(app.pending_decisions->mutex);
    auto it = app.pending_decisions->entries.find(*viewer);
    if (it != app.pending_decisions->entries.end()) {
      entry = std::move(it->second);
      app.pending_decisions->entries.erase(it);
    }
  }
  if (!entry) return tq::fail("No pending request for this viewer");
  // Absent or null permissions become a default SessionPermissions, not the defaults that the
  // event showed.
  auto decision =
      *accepted ? tq::core::IncomingDecision::accept(permissions->value_or(SessionPermissions{}))
                : tq::core::IncomingDecision::refuse();
  // The host may stop waiting between this look and the push, so the result of the push is checked
  // as well.
  bool host_waits = entry->reply.queue() && !entry->reply.queue()->receiver_gone();
  if (!host_waits || entry->reply.push(decision) != webrtc::PushResult::Ok) {
    entry->settled->interrupt();  // its watcher reports the expiry
    return tq::fail("Request already expired");
  }
  // Sent last: the watcher stops for good on this value and would no longer refuse the request, so
  // the host must have the decision first.
  webrtc::QueueSender<bool>(entry->settled).push(true);
  return std::string("null");
}

}  // namespace desktop
