/*
 * Runs the viewer's set-up as one loop over one event queue, so signaling messages, connection
 * states, opened channels and the authentication outcome are handled strictly one after another.
 * An event sets a flag, starts a step or ends the loop with an error text. Success needs
 * `connected`, `control_opened` and `authenticated`, in whatever order they come. `host_accepted`
 * is not one of them: it picks the timeout text and rules out the fallback from account access.
 */
#include "tq-core/tunnel/tunnel_setup.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tq-base/log.hpp"
#include "tq-core/tunnel/tunnel_control.hpp"
#include "webrtc/runtime/clock_timer.hpp"

namespace tq::core::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

auto log() { return base::logger("tq_core::tunnel"); }

// Takes the shared pointer by value, so the queue outlives the wait even when the race in the loop
// cancels it.
files::Task<std::optional<TunnelSetupEvent>> next_event(std::shared_ptr<SetupQueue> events) {
  co_return co_await events->receive();
}

files::Task<void> until(base::Clock& clock, base::TimePoint deadline) {
  co_await webrtc::sleep_until(clock, deadline);
}

}  // namespace

msg::ConnectToHost connect_request(TunnelHandle& tunnel, const std::string& digits) {
  msg::ConnectToHost request;
  request.target_id = digits;
  request.pin = "";  // the code is proven in the key exchange, never sent
  request.auth_kind = tunnel.current_auth_kind.get();
  request.caller_name = tunnel.config.caller_name;
  request.session_kind = "tunnel";
  request.token = tunnel.config.account_token;
  return request;
}

files::Task<Result<void>> tunnel_client_connect(std::shared_ptr<SetupContext> ctx) {
  auto& flags = ctx->flags;
  auto& tunnel = *ctx->tunnel;
  while (true) {
    // Tested before the next event is taken, so a set-up that has just completed cannot time out.
    // Events still queued stay in the queue.
    if (flags.connected && flags.control_opened && flags.authenticated) co_return Result<void>{};
    // An event already waiting is taken before the deadline is looked at.
    std::optional<TunnelSetupEvent> event = ctx->events->try_pop();
    if (!event) {
      if (ctx->clock->now() >= ctx->deadline) {
        event.reset();
      } else {
        // Whichever side finishes first cancels the other. Index 0 with no event means that the
        // queue ended; index 1 leaves `event` empty and leads to the timeout text below.
        auto outcome = co_await (next_event(ctx->events) || until(*ctx->clock, ctx->deadline));
        if (outcome.index() == 0) {
          event = std::move(std::get<0>(outcome));
          if (!event) co_return fail("Signaling connection closed during tunnel setup");
        }
      }
      if (!event)
        co_return fail(flags.host_accepted ? "Timed out establishing the peer-to-peer tunnel"
                                           : "Timed out waiting for the host to accept the tunnel");
    }
    if (auto* auth = std::get_if<AuthOutcome>(&*event)) {
      if (!auth->failure) {
        flags.authenticated = true;
        continue;
      }
      // With "account" the user sees this text in place of the exchange's own failure.
      if (tunnel.current_auth_kind.get() == "account") co_return fail(std::string(kAccountRefused));
      co_return fail(*auth->failure);
    }
    if (std::holds_alternative<SignalingClosed>(*event))
      co_return fail("Signaling connection closed during tunnel setup");
    if (auto* state = std::get_if<ConnectionStateEvent>(&*event)) {
      if (state->state == PeerState::Connected) flags.connected = true;
      // Only Failed ends the set-up. Other states leave the flags alone.
      if (state->state == PeerState::Failed)
        co_return fail("Peer connection failed (no network path to the host)");
      continue;
    }
    if (auto* opened = std::get_if<DataChannelEvent>(&*event)) {
      flags.control_opened = true;
      auto channel = opened->channel;
      co_await spawn_tunnel_control(ctx->tunnel, std::move(channel));
      continue;
    }
    auto& message = std::get<SignalEvent>(*event).message;
    if (auto* response = std::get_if<msg::ConnectionResponse>(&message)) {
      if (response->accepted) {
        flags.host_accepted = true;
        continue;
      }
      co_return fail(response->reason.value_or("Host rejected the tunnel request"));
    }
    if (auto* end = std::get_if<msg::EndSession>(&message))
      co_return fail(end->reason.value_or("Host ended the session"));
    if (auto* error = std::get_if<msg::Error>(&message)) {
      // The fallback applies only while the request was for "account" and the host has not
      // accepted. In other cases the error's own message ends the set-up.
      if (error->code == "ACCOUNT_ACCESS_UNAVAILABLE" &&
          tunnel.current_auth_kind.get() == "account" && !flags.host_accepted) {
        const std::string kind = choose_auth_kind(tunnel.config.auth_kind, tunnel.config.password);
        log()->info("Tunnel to {}: no account access there, using {}", ctx->digits, kind);
        // Must precede connect_request, which reads the kind from the handle. With no configured
        // kind and the password "ab12cd", the second request asks for "pin".
        tunnel.current_auth_kind.set(kind);
        // With "prompt" the loop waits for no AuthOutcome; with other kinds one must still arrive.
        flags.authenticated = kind == "prompt";
        ctx->signaling->send(connect_request(tunnel, ctx->digits));
        continue;
      }
      co_return fail(error->message);
    }
    if (auto* offer = std::get_if<msg::Offer>(&message)) {
      msg::Offer taken = std::move(*offer);
      auto failure = co_await ctx->peer->handle_offer(std::move(taken));
      // The optional carries an error text, so a value here means failure.
      if (failure) co_return fail(*failure);
      continue;
    }
    if (auto* candidate = std::get_if<msg::IceCandidate>(&message)) {
      msg::IceCandidate taken = std::move(*candidate);
      co_await ctx->peer->handle_remote_candidate(std::move(taken));
      continue;
    }
    // Answer, IceServers, Ping, Pong and the host-side messages are not for this end.
  }
}

}  // namespace tq::core::tunnel
