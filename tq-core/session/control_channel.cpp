/*
 * Reads a viewer's control messages one at a time and splits them by `code_proven`: until it is
 * set they go through the key exchange in ControlAdmission, afterwards to
 * dispatch_control_message. ControlAdmission only decides and returns a Step;
 * handle_control_channel does the sending, raises the stop flags and keeps the host's list of
 * running proofs. record_proof sets `code_proven`, so the next message read by the same loop takes
 * the other branch. The host's mutexes are held only for short blocks here, never across a
 * co_await.
 */
#include "tq-core/session/control_channel.hpp"

#include <mutex>
#include <shared_mutex>

#include "tq-base/log.hpp"
#include "tq-core/host/admission.hpp"
#include "tq-core/session/control_dispatch.hpp"
#include "tq-core/session/display_lists.hpp"

namespace tq::core::session {
namespace {

namespace control = proto::control;

auto log() { return base::logger("tq_core::session"); }

// The viewer proved its code: the host's records follow, then the answer.
void record_proof(const ControlContext& ctx, const std::string& kind) {
  SessionShared& s = *ctx.shared;
  HostState& host = *ctx.host;
  const std::string& viewer_id = ctx.viewer.viewer_id;
  // Set first: from here on the loop dispatches messages instead of feeding the exchange, and
  // send_resolution_status sends its status instead of only caching it.
  s.code_proven.store(true);
  // The attempt no longer weighs in the lockout, and the viewer leaves the relay log.
  settle_code_attempt(host, viewer_id, 0);
  remove_relay_admissions(host, viewer_id);
  // A copy taken under sessions_mutex lets the callback below run with that mutex released. It
  // stays empty when the session is no longer in the map, and then no event is raised.
  std::optional<SessionInfo> info;
  {
    std::lock_guard lock(host.sessions_mutex);
    if (auto it = host.sessions.find(viewer_id); it != host.sessions.end()) {
      info = it->second->with_info([](SessionInfo& i) {
        i.authenticated = true;
        return i;
      });
    }
  }
  // A session that is not marked connected yet is still recorded as authenticated above, but it is
  // not announced from here.
  if (info && info->connected && host.events) host.events->session_connected(*info);
  log()->info("Viewer {} proved the {} secret", viewer_id, kind);
  sync_mouse_keys(s);
  if (kind == "help") {
    // One proof per first-aid secret: nobody else starts an exchange with it.
    std::unique_lock lock(host.settings_mutex);
    // With the arming gone, host_secrets leaves `help_secret` unset for later exchanges. The lock
    // is exclusive because host_secrets reads the same settings under a shared one.
    host.settings.help_arming.reset();
  }
}

// `warn` is true only for a failed AuthConfirm; a refused AuthStart is booked with the same weight
// but leaves no warning in the log.
void record_failure(const ControlContext& ctx, bool warn) {
  if (warn) log()->warn("Viewer {} failed the key exchange", ctx.viewer.viewer_id);
  settle_code_attempt(*ctx.host, ctx.viewer.viewer_id, 4);
  ctx.shared->exchange_failed.store(true);
}

}  // namespace

// An empty `draw_y` picks the exchange's one-argument constructor, so an empty function is never
// handed on to be called.
ControlAdmission::ControlAdmission(std::string admitted_kind, std::function<pake::Scalar()> draw_y)
    : exchange_(draw_y ? pake::PakeHostExchange(std::move(admitted_kind), std::move(draw_y))
                       : pake::PakeHostExchange(std::move(admitted_kind))) {}

// Anything but the three message types tested here falls through with the default kIgnore.
// AuthStart and AuthConfirm work on the same `exchange_`, so both messages of one viewer must
// reach the same object.
ControlAdmission::Step ControlAdmission::on_message(const proto::ControlMessage& message,
                                                    const pake::HostSecrets& secrets,
                                                    const std::string& host_device_id,
                                                    const std::string& host_fingerprint,
                                                    const std::string& viewer_fingerprint) {
  Step step;
  if (std::holds_alternative<control::StopSession>(message)) {
    step.kind = Step::Kind::kStop;
  } else if (const auto* start = std::get_if<control::AuthStart>(&message)) {
    auto reply = exchange_.on_auth_start(start->kind, start->x, secrets, host_device_id,
                                         host_fingerprint, viewer_fingerprint);
    if (reply) {
      step.kind = Step::Kind::kReply;
      step.reply = control::AuthReply{std::move(reply->y), std::move(reply->mac)};
    } else {
      step.kind = Step::Kind::kFailed;
    }
  } else if (const auto* confirm = std::get_if<control::AuthConfirm>(&message)) {
    if (auto kind = exchange_.on_auth_confirm(confirm->mac)) {
      step.kind = Step::Kind::kProven;
      step.proved_kind = std::string(pake::auth_kind_text(*kind));
    } else {
      step.kind = Step::Kind::kFailed;
      step.warn = true;
    }
  }
  return step;
}

pake::HostSecrets host_secrets(HostState& host, base::TimePoint now) {
  std::shared_lock lock(host.settings_mutex);
  const HostConfig& c = host.settings;
  pake::HostSecrets s;
  s.pin = c.pin;
  s.unattended_password = c.unattended_password;
  // The expiry itself is excluded: a secret that expires at 100 s is still copied at 99 s and is
  // left out at exactly 100 s.
  if (c.help_arming && now < c.help_arming->expires_at) s.help_secret = c.help_arming->secret;
  s.account_secret = c.account_secret;
  return s;
}

boost::asio::awaitable<void> send_control_message_on(std::shared_ptr<SessionChannel> channel,
                                                     proto::ControlMessage message) {
  // A missing channel and a message that cannot be turned into JSON both end the call silently, so
  // callers cannot learn from it whether anything was sent.
  if (!channel) co_return;
  auto text = proto::control_message_to_json(message);
  if (!text) co_return;
  auto sending = channel->send_text(std::move(*text));
  auto sent = co_await std::move(sending);
  (void)sent;  // the viewer runs into its own deadline
}

boost::asio::awaitable<void> handle_control_channel(ViewerRecord viewer,
                                                    std::shared_ptr<SessionChannel> channel,
                                                    std::shared_ptr<SessionShared> shared,
                                                    std::shared_ptr<HostState> host) {
  // The parameters are moved from here on, so only `ctx` may be used. It lives in the coroutine
  // frame and keeps the session alive for the reference `s`.
  ControlContext ctx{std::move(viewer), std::move(channel), std::move(shared), std::move(host)};
  SessionShared& s = *ctx.shared;
  std::function<pake::Scalar()> draw;
  if (s.control_hooks.draw_exchange_scalar) draw = s.control_hooks.draw_exchange_scalar;
  // One gate for the whole task: it must outlive the single message, since the AuthConfirm is
  // checked against what the earlier AuthStart left in it.
  ControlAdmission admission(ctx.viewer.auth_type, std::move(draw));

  while (true) {
    auto polling = ctx.channel->poll_event();
    std::optional<ChannelEvent> event = co_await std::move(polling);
    if (!event) co_return;
    if (s.stop_requested.load()) co_return;
    if (event->kind == ChannelEvent::Kind::kClosing) co_return;
    if (event->kind == ChannelEvent::Kind::kOpen) {
      // True at opening only when no exchange is needed; a viewer that still has to prove its code
      // gets its greeting from start_after_proof instead.
      if (s.code_proven.load()) {
        auto greeting = greet_viewer(ctx);
        co_await std::move(greeting);
      }
      continue;
    }
    if (event->kind != ChannelEvent::Kind::kMessage) continue;
    auto parsed = proto::parse_control_message(std::span<const std::uint8_t>(event->data));
    // Unreadable data is skipped before it reaches the exchange, so it does not count as a failed
    // attempt.
    if (!parsed) continue;

    if (s.code_proven.load()) {
      auto dispatching = dispatch_control_message(ctx, std::move(*parsed));
      const bool go_on = co_await std::move(dispatching);
      if (!go_on) co_return;
      continue;
    }

    const bool is_start = std::holds_alternative<proto::control::AuthStart>(*parsed);
    pake::HostSecrets secrets;
    std::string host_fp, viewer_fp;
    if (is_start) {
      // Copied anew for an AuthStart, so a first-aid secret that ran out while the channel stood
      // open is already missing here.
      secrets = host_secrets(*ctx.host, s.clock->now());
      host_fp = s.host_fingerprint.get();
      viewer_fp = s.viewer_fingerprint.get();
    }
    const ControlAdmission::Step step =
        admission.on_message(*parsed, secrets, ctx.host->device_id, host_fp, viewer_fp);
    using Kind = ControlAdmission::Step::Kind;
    switch (step.kind) {
      case Kind::kIgnore:
        break;
      case Kind::kStop:
        // Both flags are stored before the notify, so a task woken by `viewer_stop` already finds
        // them set.
        s.stop_requested.store(true);
        s.viewer_stopped.store(true);
        s.viewer_stop.notify();
        co_return;
      case Kind::kReply: {
        {
          // Entered before the reply goes out, so the viewer is already listed when its
          // AuthConfirm arrives. kProven and kFailed take it out again.
          std::lock_guard lock(ctx.host->proofs_mutex);
          ctx.host->proofs_in_progress.insert(ctx.viewer.viewer_id);
        }
        auto replying = send_control_message_on(ctx.channel, *step.reply);
        co_await std::move(replying);
        break;
      }
      case Kind::kProven: {
        {
          std::lock_guard lock(ctx.host->proofs_mutex);
          ctx.host->proofs_in_progress.erase(ctx.viewer.viewer_id);
        }
        // The bookkeeping comes first, then the answer, then the start-up: the viewer learns of
        // its success without waiting for the capture, and before any list reaches it.
        record_proof(ctx, step.proved_kind);
        auto answering =
            send_control_message_on(ctx.channel, control::AuthResult{true, std::nullopt});
        co_await std::move(answering);
        auto starting = start_after_proof(ctx);
        co_await std::move(starting);
        break;
      }
      case Kind::kFailed: {
        {
          // An AuthStart that fails at once was never entered; erasing an absent id changes
          // nothing.
          std::lock_guard lock(ctx.host->proofs_mutex);
          ctx.host->proofs_in_progress.erase(ctx.viewer.viewer_id);
        }
        record_failure(ctx, step.warn);
        // The answer is sent before `stop_requested` is raised; the other way round, whatever ends
        // on that flag could do so while the viewer still waits for its result.
        auto answering = send_control_message_on(
            ctx.channel, control::AuthResult{false, std::string(pake::kWrongCode)});
        co_await std::move(answering);
        s.stop_requested.store(true);
        co_return;
      }
    }
  }
}

boost::asio::awaitable<void> control_channel_task(std::shared_ptr<SessionShared> shared,
                                                  std::shared_ptr<webrtc::DataChannel> channel,
                                                  std::shared_ptr<HostState> host,
                                                  IncomingRequest request) {
  ViewerRecord viewer{request.viewer_id, request.caller_name, request.auth_type,
                      request.session_kind};
  // Only the form of the arguments changes here: session_channel wraps the data channel, and the
  // task ends when handle_control_channel does.
  auto task = handle_control_channel(std::move(viewer), session_channel(std::move(channel)),
                                     std::move(shared), std::move(host));
  co_await std::move(task);
}

}  // namespace tq::core::session
