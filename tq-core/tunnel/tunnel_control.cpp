/*
 * Runs one task for each data channel, and on the one labelled "control" carries out the viewer's
 * side of the key exchange. The order is AuthStart out, AuthReply in, AuthConfirm out, AuthResult
 * in. The outcome goes to the set-up through report_auth_outcome, and a failure also marks the
 * handle as failed. After a success the task stays on to notice the host stopping the session or
 * closing the channel.
 */
#include "tq-core/tunnel/tunnel_control.hpp"

#include <boost/asio/this_coro.hpp>

#include "tq-base/async.hpp"
#include "tq-core/pake/pake.hpp"
#include "tq-proto/control.hpp"

namespace tq::core::tunnel {
namespace {

namespace control = proto::control;

// The account kind uses the account secret; the others use the password, as it was typed.
std::string secret_for(const TunnelHandle& tunnel, std::string_view kind) {
  if (pake::viewer_auth_kind(kind) == pake::AuthKind::kAccount)
    return tunnel.config.account_secret.value_or("");
  return tunnel.config.password;
}

files::Task<void> send_control(std::shared_ptr<files::Channel> channel,
                               proto::ControlMessage message) {
  auto text = proto::control_message_to_json(message);
  // A message that cannot be turned into JSON is dropped without a word to the caller.
  if (!text) co_return;
  std::string body = std::move(*text);
  (void)co_await channel->send_text(std::move(body));
}

// The AuthStart to send now, when the kind needs one and none went out yet.
std::optional<proto::ControlMessage> begin_exchange(TunnelHandle& tunnel,
                                                    pake::PakeViewerExchange& exchange) {
  const std::string kind = tunnel.current_auth_kind.get();
  // The started() check makes a second call harmless, which matters because the open state and a
  // later Open event can both lead here.
  if (kind == "prompt" || exchange.started()) return std::nullopt;
  auto s = exchange.start(kind, secret_for(tunnel, kind), tunnel.config.target_device_id);
  return control::AuthStart{s.kind, s.x};
}

// A failed exchange goes to the set-up loop and to the handle.
void exchange_failed(TunnelHandle& tunnel, const std::string& text) {
  report_auth_outcome(tunnel, text);
  fail_tunnel(tunnel, text);
}

}  // namespace

files::Task<void> spawn_tunnel_control(std::shared_ptr<TunnelHandle> tunnel,
                                       std::shared_ptr<files::Channel> channel) {
  // Done before the spawn below, which moves both pointers away. The handle's list then keeps a
  // reference to the channel beside the task's own.
  tunnel->channels.lock()->push_back(channel);
  auto executor = co_await boost::asio::this_coro::executor;
  base::spawn(executor, run_tunnel_control(std::move(tunnel), std::move(channel)),
              "tunnel control");
}

files::Task<void> run_tunnel_control(std::shared_ptr<TunnelHandle> tunnel,
                                     std::shared_ptr<files::Channel> channel) {
  auto label = co_await channel->label();
  const bool is_control = label && *label == "control";
  pake::PakeViewerExchange exchange;

  if (is_control) {
    // The channel may have opened before this task began to listen, so its state is asked for once
    // instead of relying on an Open event.
    auto open = co_await channel->is_open();
    if (open && *open) {
      if (auto auth_start = begin_exchange(*tunnel, exchange)) {
        proto::ControlMessage m = std::move(*auth_start);
        co_await send_control(channel, std::move(m));
      }
    }
  }
  while (true) {
    // Channels with another label are polled as well, though their messages are ignored, so the
    // task ends when they close.
    auto event = co_await channel->poll_event();
    if (!event) co_return;
    if (event->kind == files::ChannelEventKind::Open) {
      if (!is_control) continue;
      if (auto auth_start = begin_exchange(*tunnel, exchange)) {
        proto::ControlMessage m = std::move(*auth_start);
        co_await send_control(channel, std::move(m));
      }
      continue;
    }
    if (event->kind == files::ChannelEventKind::Close) {
      // On an inactive tunnel the close is an expected part of shutting down and must not be
      // reported as the host's doing.
      if (is_control && tunnel->active.load())
        fail_tunnel(*tunnel, std::string(pake::kHostEndedSession));
      co_return;
    }
    if (event->kind != files::ChannelEventKind::Message || !is_control) continue;
    auto parsed = proto::parse_control_message(std::span<const std::uint8_t>(event->message.data));
    // Messages that do not parse are skipped and do not end the session.
    if (!parsed) continue;
    if (std::holds_alternative<control::StopSession>(*parsed)) {
      fail_tunnel(*tunnel, std::string(pake::kHostEndedSession));
      co_return;
    }
    if (auto* reply = std::get_if<control::AuthReply>(&*parsed)) {
      // Read only now, because the offer's handling sets both after this task's tunnel handle was
      // made; the exchange takes them together with the host's reply.
      const std::string host_fp = tunnel->remote_fingerprint.get();
      const std::string viewer_fp = tunnel->local_fingerprint.get();
      auto confirm = exchange.on_auth_reply(reply->y, reply->mac, host_fp, viewer_fp);
      if (!confirm) {
        exchange_failed(*tunnel, confirm.error().message);
        co_return;
      }
      proto::ControlMessage m = control::AuthConfirm{*confirm};
      co_await send_control(channel, std::move(m));
      continue;
    }
    if (auto* result = std::get_if<control::AuthResult>(&*parsed)) {
      // Only a view into the parsed message, which lives until the end of this round.
      std::optional<std::string_view> reason;
      if (result->reason) reason = *result->reason;
      auto verdict = exchange.on_auth_result(result->ok, reason);
      if (!verdict) {
        exchange_failed(*tunnel, verdict.error().message);
        co_return;
      }
      // No text means success. The loop goes on, since the host may still stop the session.
      report_auth_outcome(*tunnel, std::nullopt);
    }
  }
}

}  // namespace tq::core::tunnel
