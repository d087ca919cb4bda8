/*
 * Tests how the viewer sets up a tunnel, proves the code to the host and shuts down again. The
 * setup tests push signaling, peer and channel events into the `events` queue, which
 * `tunnel_client_connect` drains, and read its requests back from `outbox`. The control channel
 * tests run `run_tunnel_control` and take its verdict from the same kind of queue, which it
 * reaches through the tunnel's `setup_events`. Deadlines in the setup tests follow a manual clock,
 * so they pass only when a test moves it.
 */
#include "tq-core/tunnel/tunnel_setup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tq-core/files/tests/scripted_channel.hpp"
#include "tq-core/pake/pake.hpp"
#include "tq-core/tunnel/tests/log_capture.hpp"
#include "tq-core/tunnel/tunnel_client.hpp"
#include "tq-core/tunnel/tunnel_control.hpp"
#include "tq-proto/control.hpp"

namespace tq::core::tunnel {
namespace {

using files::testing::ScriptedChannel;
namespace control = proto::control;

class ScriptedPeerOps final : public SetupPeerOps {
 public:
  files::Task<std::optional<std::string>> handle_offer(msg::Offer offer) override {
    // Recorded before the result is known, so `has_peer()` turns true even for an offer that is
    // then refused.
    offers.push_back(offer.sdp);
    co_return offer_failure;
  }
  files::Task<void> handle_remote_candidate(msg::IceCandidate candidate) override {
    candidates.push_back(candidate.candidate);
    co_return;
  }
  bool has_peer() const override { return !offers.empty(); }

  std::vector<std::string> offers, candidates;
  // Returned for each offer; nullopt means the offer was accepted.
  std::optional<std::string> offer_failure;
};

struct SetupFixture : ::testing::Test {
  boost::asio::io_context io;
  base::ManualClock clock;
  // Receives what the viewer sends to the signaling server. Tests read it with `try_pop`, which
  // does not wait.
  std::shared_ptr<webrtc::MessageQueue<SignalingMessage>> outbox =
      std::make_shared<webrtc::MessageQueue<SignalingMessage>>();
  std::shared_ptr<SetupQueue> events = std::make_shared<SetupQueue>();
  SetupSender sender{events};
  std::shared_ptr<ScriptedPeerOps> peer = std::make_shared<ScriptedPeerOps>();

  std::shared_ptr<SetupContext> context(TunnelClientConfig config, std::string kind) {
    // The id is written with spaces here and as bare digits in `digits`, so a request that used
    // the wrong one would show up in the checks.
    config.target_device_id = "123 456 789";
    config.forwards = {{"a", 2222, "127.0.0.1", 22}};
    auto ctx = std::make_shared<SetupContext>();
    ctx->tunnel = std::make_shared<TunnelHandle>(config, "tun-1", kind);
    // A second sender to the same queue beside the fixture's own. The queue counts as closed only
    // when both are gone.
    ctx->tunnel->setup_events.set(sender);
    ctx->digits = "123456789";
    ctx->signaling = std::make_shared<SignalingClient>(
        webrtc::QueueSender<SignalingMessage>(outbox), std::make_shared<std::atomic<bool>>(false));
    ctx->events = events;
    ctx->peer = peer;
    // An absolute time on the manual clock, fixed when the context is built. Moving the clock
    // afterwards is what makes it pass.
    ctx->deadline = clock.now() + kSetupDeadline;
    ctx->clock = &clock;
    // The "prompt" kind has no code to check on this side, so setup can succeed without an
    // `AuthOutcome` in the queue.
    ctx->flags.authenticated = kind == "prompt";
    return ctx;
  }
  void push(TunnelSetupEvent e) { (void)sender.push(std::move(e)); }
  void signal(SignalingMessage m) { push(SignalEvent{std::move(m)}); }
  // Runs the loop to its end; with `let_deadline_pass` the clock is past the deadline first.
  std::string run(std::shared_ptr<SetupContext> ctx, bool let_deadline_pass = false) {
    // The context was built before this call, so its deadline is already reached when the loop
    // takes its first step.
    if (let_deadline_pass) clock.advance(kSetupDeadline);
    std::optional<Result<void>> out;
    // `out` stays empty until the coroutine completes, which lets the loop below tell "still
    // running" from a failed result.
    boost::asio::co_spawn(io, tunnel_client_connect(ctx),
                          [&](std::exception_ptr, Result<void> r) { out = std::move(r); });
    // An earlier run in the same test may have left the context stopped, and `run_one` would then
    // do nothing.
    io.restart();
    while (!out) io.run_one();
    return *out ? "ok" : out->error().message;
  }
  std::vector<msg::ConnectToHost> sent_requests() {
    std::vector<msg::ConnectToHost> out;
    // Empties the outbox; messages of other types are dropped along the way.
    while (auto m = outbox->try_pop())
      if (auto* c = std::get_if<msg::ConnectToHost>(&*m)) out.push_back(*c);
    return out;
  }
};

TEST_F(SetupFixture, DeadlineTextDependsOnTheHostsAcceptance) {
  // Nothing is queued, so the host has not accepted when the deadline is found to have passed.
  EXPECT_EQ(run(context({}, "pin"), true), "Timed out waiting for the host to accept the tunnel");
  // Now the host has accepted and the peer is connected, but no control channel arrives. The same
  // deadline then gives the second text.
  signal(msg::ConnectionResponse{"v", true, std::nullopt});
  push(ConnectionStateEvent{PeerState::Connected});
  EXPECT_EQ(run(context({}, "pin"), true), "Timed out establishing the peer-to-peer tunnel");
}

TEST_F(SetupFixture, QueuedEventsAreTakenBeforeThePassedDeadline) {
  auto ctx = context({}, "prompt");
  // The deadline is one second gone before the loop starts, yet the four events queued below must
  // all be handled and lead to success.
  clock.advance(kSetupDeadline + std::chrono::seconds(1));
  signal(msg::Offer{"123456789", "v=0", std::nullopt});
  signal(msg::IceCandidate{"123456789", "candidate:1", "0", 0});
  push(ConnectionStateEvent{PeerState::Connected});
  auto control = std::make_shared<ScriptedChannel>("control");
  push(DataChannelEvent{control});
  EXPECT_EQ(run(ctx), "ok");
  // Setup returns while the task on the control channel is still running. Ending its events lets
  // that task finish, so the `run()` below can return.
  control->end_events();
  io.restart();
  io.run();
  EXPECT_EQ(peer->offers, std::vector<std::string>{"v=0"});
  EXPECT_EQ(peer->candidates, std::vector<std::string>{"candidate:1"});
  EXPECT_EQ(ctx->tunnel->channels.lock()->size(), 1u);
}

TEST_F(SetupFixture, EndsWithTheTextTheUserSees) {
  struct Case {
    const char* name;
    std::string kind;
    std::vector<TunnelSetupEvent> script;
    std::string text;
  };
  // A reason given by the other side is passed on as it stands, and a missing one gets a fixed
  // text. The same failed `AuthOutcome` reads differently by kind: "pin" keeps its text, "account"
  // replaces it with `kAccountRefused`.
  const Case cases[] = {
      {"refused",
       "pin",
       {SignalEvent{msg::ConnectionResponse{"v", false, std::nullopt}}},
       "Host rejected the tunnel request"},
      {"refused with reason",
       "pin",
       {SignalEvent{msg::ConnectionResponse{"v", false, "Busy right now"}}},
       "Busy right now"},
      {"ended", "pin", {SignalEvent{msg::EndSession{"v", std::nullopt}}}, "Host ended the session"},
      {"error",
       "pin",
       {SignalEvent{msg::Error{"TOO_MANY_ATTEMPTS", "Too many attempts"}}},
       "Too many attempts"},
      {"wrong code", "pin", {AuthOutcome{"Wrong PIN or password"}}, "Wrong PIN or password"},
      {"account refused",
       "account",
       {AuthOutcome{"Wrong PIN or password"}},
       std::string(kAccountRefused)},
      {"no path",
       "pin",
       {ConnectionStateEvent{PeerState::Failed}},
       "Peer connection failed (no network path to the host)"},
      {"signaling lost",
       "pin",
       {SignalingClosed{}},
       "Signaling connection closed during tunnel setup"},
      {"offer refused",
       "pin",
       {SignalEvent{msg::Offer{"v", "bad", std::nullopt}}},
       "Invalid offer: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, but only the one that scripts an offer gets to see it.
    peer->offer_failure = "Invalid offer: x";
    for (const auto& e : c.script) push(e);
    EXPECT_EQ(run(context({}, c.kind)), c.text);
  }
  // Every sender gone.
  auto ctx = context({}, "pin");
  // Drops the tunnel's copy of the sender; the fixture's own goes next. With either one still
  // alive the loop would keep waiting for events.
  ctx->tunnel->setup_events.set(SetupSender{});
  sender.reset();
  EXPECT_EQ(run(ctx), "Signaling connection closed during tunnel setup");
}

TEST_F(SetupFixture, AccountFallbackAsksAgainUnderTheSameDeadline) {
  TunnelClientConfig config;
  config.password = "ab12cd";
  config.account_secret = "secret";
  config.account_token = "tok";
  auto ctx = context(config, "account");
  testing::LogCapture log("tq_core::tunnel");
  // The first such error, met while the kind is "account", makes setup switch to "pin" and send a
  // new request. The second one below arrives under "pin", where nothing is left to fall back to,
  // so its message becomes the result.
  signal(msg::Error{"ACCOUNT_ACCESS_UNAVAILABLE", "No account access"});
  signal(msg::ConnectionResponse{"v", true, std::nullopt});
  signal(msg::Error{"ACCOUNT_ACCESS_UNAVAILABLE", "No account access"});
  EXPECT_EQ(run(ctx), "No account access");
  EXPECT_EQ(log.count("Tunnel to 123456789: no account access there, using pin"), 1u);
  auto requests = sent_requests();
  // `tunnel_client_connect` does not send the opening request itself, so the one found here is the
  // fallback's.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].auth_kind, "pin");
  // The configured password is not put into the request, which goes through signaling.
  EXPECT_EQ(requests[0].pin, "");
  EXPECT_EQ(requests[0].session_kind, "tunnel");
  EXPECT_EQ(requests[0].token, "tok");
  EXPECT_EQ(requests[0].target_id, "123456789");
  EXPECT_EQ(ctx->deadline, clock.now() + kSetupDeadline);
}

// --- The key exchange against the host's half ---

struct ExchangeCase {
  const char* name;
  std::string typed;         // the viewer's code
  std::string host_seen_fp;  // the viewer fingerprint the host sees
  std::string outcome;       // "ok" or the failure
};

TEST(TunnelControl, ExchangeAgainstTheHostsHalf) {
  // Blanks around the code and its letter case do not matter: " AB12cd " matches the host's
  // "ab12cd". In the last case the code is right, but the host sees another viewer fingerprint,
  // and the viewer gets the same text as for a wrong code.
  const ExchangeCase cases[] = {
      {"right code", " AB12cd ", "VIEWER:FP", "ok"},
      {"wrong code", "zz99zz", "VIEWER:FP", "Wrong PIN or password"},
      {"tampered fingerprint", "ab12cd", "MITM:FP", "Wrong PIN or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    TunnelClientConfig config;
    config.target_device_id = "123-456-789";
    config.password = c.typed;
    auto tunnel = std::make_shared<TunnelHandle>(config, "tun-2", "pin");
    // Both fingerprints are set before the control channel runs, because the exchange covers them.
    // The host's half below gets the same "HOST:FP", and the viewer's one as the case gives it.
    tunnel->remote_fingerprint.set("HOST:FP");
    tunnel->local_fingerprint.set("VIEWER:FP");
    auto events = std::make_shared<SetupQueue>();
    tunnel->setup_events.set(SetupSender(events));
    auto channel = std::make_shared<ScriptedChannel>("control");
    pake::PakeHostExchange host("pin");
    pake::HostSecrets secrets;
    secrets.pin = "ab12cd";
    int starts = 0;
    // Plays the host inside the send call: an `AuthStart` is answered with an `AuthReply`, an
    // `AuthConfirm` with an `AuthResult`, after which the channel ends. The answers are queued on
    // the channel for the viewer's loop to read.
    channel->on_send = [&](const files::testing::SentMessage& m) {
      auto parsed = proto::parse_control_message(m.text());
      ASSERT_TRUE(parsed);
      if (auto* start = std::get_if<control::AuthStart>(&*parsed)) {
        ++starts;
        auto reply = host.on_auth_start(start->kind, start->x, secrets, "123456789", "HOST:FP",
                                        c.host_seen_fp);
        ASSERT_TRUE(reply);
        auto text = proto::control_message_to_json(control::AuthReply{reply->y, reply->mac});
        channel->deliver_text(*text);
      } else if (auto* confirm = std::get_if<control::AuthConfirm>(&*parsed)) {
        // The host decides here: only if the viewer's confirmation matches its own half does it
        // report success.
        const bool ok = host.on_auth_confirm(confirm->mac).has_value();
        auto text = proto::control_message_to_json(control::AuthResult{ok, std::nullopt});
        channel->deliver_text(*text);
        channel->end_events();
      }
    };
    channel->deliver_kind(files::ChannelEventKind::Open);  // already open: one AuthStart only
    boost::asio::co_spawn(io, run_tunnel_control(tunnel, channel), boost::asio::detached);
    io.run();
    EXPECT_EQ(starts, 1);
    auto outcome = events->try_pop();
    ASSERT_TRUE(outcome);
    auto& auth = std::get<AuthOutcome>(*outcome);
    // An `AuthOutcome` without a failure text is the success case.
    EXPECT_EQ(auth.failure.value_or("ok"), c.outcome);
    if (c.outcome != "ok") {
      // A failed exchange is also written to the tunnel itself, where a snapshot shows it, besides
      // being posted to setup.
      EXPECT_EQ(snapshot_tunnel(*tunnel).state, TunnelState::failed);
      EXPECT_EQ(snapshot_tunnel(*tunnel).last_error, c.outcome);
    }
  }
}

TEST(TunnelControl, PromptSendsNothingAndAnUnprovenOkFails) {
  boost::asio::io_context io;
  auto tunnel = std::make_shared<TunnelHandle>(TunnelClientConfig{}, "tun-3", "prompt");
  auto events = std::make_shared<SetupQueue>();
  tunnel->setup_events.set(SetupSender(events));
  auto channel = std::make_shared<ScriptedChannel>("control");
  channel->deliver_kind(files::ChannelEventKind::Open);
  // The host reports success although no exchange took place. The viewer must not take its word
  // for it, so the outcome below is a failure.
  channel->deliver_text(*proto::control_message_to_json(control::AuthResult{true, std::nullopt}));
  channel->end_events();
  boost::asio::co_spawn(io, run_tunnel_control(tunnel, channel), boost::asio::detached);
  io.run();
  EXPECT_TRUE(channel->sent.empty());
  auto outcome = events->try_pop();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<AuthOutcome>(*outcome).failure,
            "The other side did not prove it knows the code");
}

TEST(TunnelControl, HostEndsTheSessionOnlyWhileActive) {
  struct Case {
    bool stop_session;
    bool active;
    std::optional<std::string> last_error;
  };
  // While the tunnel is active, a stop message and a bare close of the channel leave the same
  // text. Once it is inactive, as after a shutdown, a close is expected and leaves no error.
  for (Case c : {Case{true, true, "Host ended the session"},
                 Case{false, true, "Host ended the session"}, Case{false, false, std::nullopt}}) {
    boost::asio::io_context io;
    auto tunnel = std::make_shared<TunnelHandle>(TunnelClientConfig{}, "tun-4", "prompt");
    tunnel->active = c.active;
    auto channel = std::make_shared<ScriptedChannel>("control");
    if (c.stop_session)
      channel->deliver_text(*proto::control_message_to_json(control::StopSession{}));
    else
      channel->deliver_kind(files::ChannelEventKind::Close);
    boost::asio::co_spawn(io, run_tunnel_control(tunnel, channel), boost::asio::detached);
    io.run();
    EXPECT_EQ(tunnel->last_error.get(), c.last_error);
  }
}

TEST(TunnelHandles, ShutdownStopsListenersSendsEndSessionAndClosesOnce) {
  TunnelClientConfig config;
  config.target_device_id = "123 456 789";
  auto tunnel = std::make_shared<TunnelHandle>(config, "tun-5", "pin");
  tunnel->state.set(TunnelState::connected);
  auto outbox = std::make_shared<webrtc::MessageQueue<SignalingMessage>>();
  tunnel->signaling.set(std::make_shared<SignalingClient>(
      webrtc::QueueSender<SignalingMessage>(outbox), std::make_shared<std::atomic<bool>>(false)));
  int aborted = 0, closes = 0;
  // Tasks are registered as abort callbacks; shutdown calls each of them, and the count shows that
  // a later guard does not call them again.
  tunnel->tasks.lock()->push_back([&] { ++aborted; });
  tunnel->peer_connection.set(std::shared_ptr<TunnelPeer>());
  tunnel->spawn_close = [&](std::shared_ptr<TunnelPeer>) { ++closes; };
  tunnel->stats->bytes_sent = 7;
  {
    // Two owners share one guard, so shutdown runs when the last of them goes at the end of this
    // block, not when the first does.
    auto guard = std::make_shared<TunnelGuard>(tunnel);
    auto second = guard;
  }
  EXPECT_FALSE(tunnel->active.load());
  EXPECT_EQ(aborted, 1);
  auto info = snapshot_tunnel(*tunnel);
  EXPECT_EQ(info.state, TunnelState::disconnected);
  // The counters survive the shutdown and can still be shown.
  EXPECT_EQ(info.bytes_sent, 7u);
  auto sent = outbox->try_pop();
  ASSERT_TRUE(sent);
  // The id goes out as bare digits, although it was configured with spaces.
  EXPECT_EQ(std::get<msg::EndSession>(*sent),
            (msg::EndSession{"123456789", std::string(kClosedByUser)}));
  // A guard released after shutdown does nothing more.
  { TunnelGuard again(tunnel); }
  EXPECT_FALSE(outbox->try_pop());
  EXPECT_EQ(aborted, 1);
}

}  // namespace
}  // namespace tq::core::tunnel

namespace tq::core::tunnel {
namespace {

// Takes the config by value, so it lives in the coroutine's frame and does not depend on the
// caller's variable after the first suspension.
files::Task<std::string> outcome_of(TunnelClientConfig config) {
  auto r = co_await run_tunnel_client(std::move(config));
  co_return r ? "ok" : r.error().message;
}

std::string client_outcome(TunnelClientConfig config) {
  boost::asio::io_context io;
  // Stays in place if the loop runs out of work before the client completes, and then fails the
  // comparison with a readable text.
  std::string out = "not finished";
  boost::asio::co_spawn(io, outcome_of(std::move(config)),
                        [&](std::exception_ptr, std::string r) { out = std::move(r); });
  io.run();
  return out;
}

TEST(RunTunnelClient, FailsBeforeSetUpWithoutForwardsOrSignaling) {
  TunnelClientConfig config;
  // No server is expected on this port, so dialing fails quickly. The first check passes only
  // because missing forwards are reported before any dialing.
  config.signal_url = "ws://127.0.0.1:1/ws";
  EXPECT_EQ(client_outcome(config), "No port forwards configured");
  config.forwards = {{"a", 0, "127.0.0.1", 22}};
  // `rfind` with position 0 is a prefix test; the rest of the message is the system's own error
  // text and may vary.
  EXPECT_EQ(client_outcome(config).rfind("WebSocket connection failed to ws://127.0.0.1:1/ws: ", 0),
            0u);
}

}  // namespace
}  // namespace tq::core::tunnel
