/*
 * Sets up the viewer end of a tunnel and returns its handle once the listeners run. Signaling
 * messages, peer states and the host's data channels flow into one event queue, which
 * tunnel_client_connect works on with PeerSetup as the handler of offers and candidates. The peer
 * connection is built only when the first offer arrives, so failure paths must cope with having
 * none. After the set-up a watcher takes over the queue, and one loopback listener is opened for
 * each forward. A single listener that cannot open ends the whole tunnel.
 */
#include "tq-core/tunnel/tunnel_client.hpp"

#include <boost/asio/this_coro.hpp>

#include "rtc/sdp/sdp.hpp"
#include "tq-base/async.hpp"
#include "tq-base/log.hpp"
#include "tq-base/text.hpp"
#include "tq-core/ice_fetch/ice_choice.hpp"
#include "tq-core/media_feedback/feedback_stats.hpp"
#include "tq-core/pake/pake.hpp"
#include "tq-core/session/sdp_text.hpp"
#include "tq-core/tunnel/tunnel_setup.hpp"
#include "tq-core/tunnel/tunnel_tasks.hpp"
#include "tq-core/webrtc_util/host_peer.hpp"

namespace tq::core::tunnel {
namespace {

auto log() { return base::logger("tq_core::tunnel"); }

// The tunnel's peer connection as the tunnel tasks use it.
class PeerPort final : public TunnelPeer {
 public:
  explicit PeerPort(std::shared_ptr<webrtc::PeerConnection> pc) : pc_(std::move(pc)) {}
  // Wraps the new channel in the files::Channel interface, the form in which the tunnel code uses
  // channels, and reduces an error to its message.
  files::Task<Result<std::shared_ptr<files::Channel>>> create_data_channel(
      std::string label) override {
    auto made = co_await pc_->create_data_channel(std::move(label), std::nullopt);
    if (!made) co_return fail(made.error().message);
    co_return files::adapt_data_channel(std::move(*made));
  }
  // Copies the signaling message field by field into the form the WebRTC library takes.
  files::Task<Result<void>> add_ice_candidate(msg::IceCandidate candidate) override {
    rtc::ice::RTCIceCandidateInit init;
    init.candidate = std::move(candidate.candidate);
    init.sdp_mid = std::move(candidate.sdp_mid);
    init.sdp_mline_index = candidate.sdp_mline_index;
    auto added = co_await pc_->add_ice_candidate(std::move(init));
    if (!added) co_return fail(added.error().message);
    co_return Result<void>{};
  }
  files::Task<void> close() override { (void)co_await pc_->close(); }
  const std::shared_ptr<webrtc::PeerConnection>& pc() const { return pc_; }

 private:
  std::shared_ptr<webrtc::PeerConnection> pc_;
};

// Candidates to signaling, states and the host's channels into the set-up channel.
class TunnelPeerHandler final : public webrtc::PeerConnectionEventHandler {
 public:
  TunnelPeerHandler(std::string digits, std::shared_ptr<SignalingClient> signaling,
                    SetupSender events)
      : digits_(std::move(digits)), signaling_(std::move(signaling)), events_(std::move(events)) {}

  // An absent or empty candidate carries no address for the host to try, so nothing is sent for
  // it.
  webrtc::Task<void> on_ice_candidate(rtc::RTCIceCandidate candidate) override {
    if (!candidate.candidate) co_return;
    rtc::ice::RTCIceCandidateInit init = candidate.to_json();
    if (init.candidate.empty()) co_return;
    signaling_->send(
        msg::IceCandidate{digits_, std::move(init.candidate), init.sdp_mid, init.sdp_mline_index});
  }
  // The cast carries the bare number over, so PeerState must give each state the same value as
  // RTCPeerConnectionState.
  webrtc::Task<void> on_connection_state_change(rtc::RTCPeerConnectionState state) override {
    (void)events_.push(ConnectionStateEvent{static_cast<PeerState>(state)});
    co_return;
  }
  // Channels made by the host arrive here and are queued, not handled, so this callback returns at
  // once.
  webrtc::Task<void> on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) override {
    (void)events_.push(DataChannelEvent{files::adapt_data_channel(std::move(channel))});
    co_return;
  }

 private:
  std::string digits_;
  std::shared_ptr<SignalingClient> signaling_;
  SetupSender events_;
};

webrtc::Task<Result<std::shared_ptr<webrtc::PeerConnection>>> build_tunnel_peer(
    std::shared_ptr<webrtc::PeerConnectionEventHandler> handler, std::vector<IceServer> servers) {
  auto feedback = std::make_shared<media_feedback::FeedbackStats>();
  PeerBuildOptions options;
  options.reactor_threads = kTunnelReactorThreads;
  co_return co_await build_peer_connection(std::move(servers), std::move(handler),
                                           std::move(feedback), std::move(options));
}

// Made outside any coroutine frame: g++ 12 mishandles lambdas built inside one.
IceBuild<std::shared_ptr<webrtc::PeerConnection>> tunnel_builder(
    std::shared_ptr<webrtc::PeerConnectionEventHandler> handler) {
  // Captures the handler by copy and does not move it out, so the builder can be called again with
  // another server list and the same handler.
  return [handler](std::vector<IceServer> servers) {
    return build_tunnel_peer(handler, std::move(servers));
  };
}

// The offer's handling on the tunnel's own peer connection.
class PeerSetup final : public SetupPeerOps {
 public:
  PeerSetup(std::shared_ptr<TunnelHandle> tunnel, std::string digits,
            std::shared_ptr<SignalingClient> signaling,
            std::shared_ptr<webrtc::PeerConnectionEventHandler> handler)
      : tunnel_(std::move(tunnel)),
        digits_(std::move(digits)),
        signaling_(std::move(signaling)),
        handler_(std::move(handler)) {}

  // Returns nothing on success, otherwise the error text. The steps have a fixed order: peer,
  // remote description, answer, local description, sending the answer, then the candidates that
  // came early.
  files::Task<std::optional<std::string>> handle_offer(msg::Offer offer) override {
    // Only the first offer builds a peer; a later one is applied to the same connection, and its
    // server list is not looked at.
    if (!peer_) {
      auto choice = co_await ice_choice_for_session(offer.ice_servers, tunnel_->config.signal_url,
                                                    tunnel_->config.ice_servers);
      auto built = co_await build(std::move(choice));
      if (!built) co_return built.error().message;
      peer_ = std::make_shared<PeerPort>(*built);
      tunnel_->peer_connection.set(peer_);
    }
    // Stored for the key exchange: the control task passes this and the local fingerprint to
    // on_auth_reply. Both must be in the handle before the answer goes out, because the host can
    // connect from then on.
    tunnel_->remote_fingerprint.set(session::sdp_fingerprint(offer.sdp).value_or(""));
    std::string cleaned = session::strip_rejected_media_attributes(offer.sdp);
    // The result is used only for its error, so a malformed offer is reported as such before the
    // peer connection sees it.
    auto parsed = rtc::sdp::parse_sdp(cleaned);
    if (!parsed) co_return "Invalid offer: " + parsed.error().message;
    auto description = rtc::RTCSessionDescription::offer(std::move(cleaned));
    auto remote = co_await peer_->pc()->set_remote_description(std::move(description));
    if (!remote) co_return "set_remote_description: " + remote.error().message;
    // From here on candidates go straight to the peer; a peer connection cannot take them before
    // it has a remote description.
    remote_set_ = true;
    auto answer = co_await peer_->pc()->create_answer(std::nullopt);
    if (!answer) co_return "create_answer: " + answer.error().message;
    // Copied out because the answer is moved into set_local_description, while its text is still
    // needed for the fingerprint and the message.
    std::string answer_sdp = answer->sdp;
    auto local = co_await peer_->pc()->set_local_description(std::move(*answer));
    if (!local) co_return "set_local_description: " + local.error().message;
    tunnel_->local_fingerprint.set(session::sdp_fingerprint(answer_sdp).value_or(""));
    signaling_->send(msg::Answer{digits_, std::move(answer_sdp)});
    std::vector<msg::IceCandidate> queued;
    // Emptied before the first co_await, so the loop runs over a list nobody else can change, and
    // a second offer does not add the same candidates again.
    queued.swap(queued_);
    for (auto& c : queued) co_await apply(std::move(c));
    co_return std::nullopt;
  }

  // Candidates may overtake the offer; those are kept in order of arrival until handle_offer has
  // set the remote description.
  files::Task<void> handle_remote_candidate(msg::IceCandidate candidate) override {
    if (peer_ && remote_set_)
      co_await apply(std::move(candidate));
    else
      queued_.push_back(std::move(candidate));
  }
  bool has_peer() const override { return peer_ != nullptr; }
  std::shared_ptr<PeerPort> peer() const { return peer_; }

 private:
  // A refused candidate is logged and no more, since another one may still connect the two ends.
  files::Task<void> apply(msg::IceCandidate candidate) {
    auto added = co_await peer_->add_ice_candidate(std::move(candidate));
    if (!added) log()->warn("add_ice_candidate failed: {}", added.error().message);
  }

  files::Task<Result<std::shared_ptr<webrtc::PeerConnection>>> build(IceChoice choice) {
    auto builder = tunnel_builder(handler_);
    std::string label = "tunnel to " + digits_;
    co_return co_await choose_ice_servers(std::move(label), std::move(choice),
                                          tunnel_->config.ice_servers, std::move(builder));
  }

  std::shared_ptr<TunnelHandle> tunnel_;
  std::string digits_;
  std::shared_ptr<SignalingClient> signaling_;
  std::shared_ptr<webrtc::PeerConnectionEventHandler> handler_;
  std::shared_ptr<PeerPort> peer_;
  // Never reset, so candidates that come during a later offer are applied at once.
  bool remote_set_ = false;
  std::vector<msg::IceCandidate> queued_;
};

// Every message the signaling connection receives becomes a set-up event; its end, too.
files::Task<void> forward_signaling(std::shared_ptr<webrtc::MessageQueue<SignalingMessage>> inbound,
                                    SetupSender events) {
  // Runs until the inbound queue ends. The closing event comes last, after the messages received
  // before it, so the reader of the events sees them in order.
  while (true) {
    auto message = co_await inbound->receive();
    if (!message) break;
    (void)events.push(SignalEvent{std::move(*message)});
  }
  (void)events.push(SignalingClosed{});
}

std::function<void(std::shared_ptr<TunnelPeer>)> close_spawner(
    boost::asio::any_io_executor executor) {
  // Starts the close without waiting for it, so code that is not a coroutine can call it too. The
  // executor is held by value, as the coroutine that made it may be gone by then.
  return [executor](std::shared_ptr<TunnelPeer> peer) {
    base::spawn(executor, peer->close(), "tunnel close");
  };
}

// Ends the set-up with `text`: the host is told, nothing stays open.
files::Task<Result<std::shared_ptr<TunnelHandle>>> failed_setup(
    std::shared_ptr<TunnelHandle> tunnel, std::shared_ptr<SignalingClient> signaling,
    std::shared_ptr<PeerPort> peer, std::string digits, std::string text) {
  // Cleared first: the control task reports a closed control channel as the host ending the
  // session only while the tunnel is active, and this close is our own.
  tunnel->active.store(false);
  // Must come before stop(), which ends the connection it travels on. The text is copied here
  // because it is also the error returned below.
  signaling->send(msg::EndSession{digits, text});
  signaling->stop();
  // There is no peer if the set-up failed before an offer built one.
  if (peer) co_await peer->close();
  co_return fail(std::move(text));
}

}  // namespace

files::Task<Result<std::shared_ptr<TunnelHandle>>> run_tunnel_client(TunnelClientConfig config) {
  if (config.forwards.empty()) co_return fail("No port forwards configured");
  const std::string session_id = new_tunnel_session_id();
  std::string kind;
  // An account secret outranks both the requested kind and the password, but one of white space
  // alone counts as absent. With auth_kind "help", a secret of two spaces still gives "help",
  // while "s1" gives "account".
  if (config.account_secret && !base::trim_white_space(*config.account_secret).empty())
    kind = "account";
  else
    kind = choose_auth_kind(config.auth_kind, config.password);
  auto tunnel = std::make_shared<TunnelHandle>(config, session_id, kind);
  auto executor = co_await boost::asio::this_coro::executor;
  tunnel->spawn_close = close_spawner(executor);
  auto events = std::make_shared<SetupQueue>();
  tunnel->setup_events.set(SetupSender(events));

  auto inbound = std::make_shared<webrtc::MessageQueue<SignalingMessage>>();
  // A failure here needs no clean-up message, because the host has not been asked for a session
  // yet.
  auto connected =
      co_await connect_signaling(config.signal_url, webrtc::QueueSender<SignalingMessage>(inbound));
  if (!connected) co_return fail(connected.error().message);
  std::shared_ptr<SignalingClient> signaling = *connected;
  base::spawn(executor, forward_signaling(inbound, SetupSender(events)), "tunnel signaling");
  // This function needs the queue no more, and its reference would otherwise keep the queue alive
  // until it returns.
  inbound.reset();
  tunnel->signaling.set(signaling);
  const std::string digits = pake::device_id_digits(config.target_device_id);
  signaling->send(connect_request(*tunnel, digits));

  auto handler = std::make_shared<TunnelPeerHandler>(digits, signaling, SetupSender(events));
  auto setup = std::make_shared<PeerSetup>(tunnel, digits, signaling, handler);
  auto ctx = std::make_shared<SetupContext>();
  ctx->tunnel = tunnel;
  ctx->digits = digits;
  ctx->signaling = signaling;
  ctx->events = events;
  ctx->peer = setup;
  // Set after signaling has connected, so the time taken for that does not count against the
  // set-up.
  ctx->deadline = base::Clock::steady().now() + kSetupDeadline;
  // With the kind "prompt" the control task starts no key exchange and no result of one is to be
  // expected, so the set-up must not wait for it.
  ctx->flags.authenticated = tunnel->current_auth_kind.get() == "prompt";

  auto outcome = co_await tunnel_client_connect(ctx);
  if (!outcome) {
    std::string text = outcome.error().message;
    // Fetched only after the attempt, since the peer is built while it runs.
    auto peer = setup->peer();
    co_return co_await failed_setup(tunnel, signaling, peer, digits, std::move(text));
  }
  auto peer = setup->peer();
  if (!peer) {
    tunnel->active.store(false);
    signaling->stop();
    co_return fail("The host never offered a connection");
  }
  tunnel->state.set(TunnelState::connected);
  log()->info("Tunnel to {} established", digits);
  // Started before the listeners, so a loss of the session is noticed while they are being opened.
  base::spawn(executor, watch_tunnel_session(events, tunnel, peer), "tunnel watcher");

  // Collected here first and handed to the handle only when all listeners run; until then this
  // function must undo them itself.
  std::vector<TaskAbort> aborts;
  std::optional<std::string> listen_error;
  for (const auto& forward : config.forwards) {
    auto listener = std::make_shared<boost::asio::ip::tcp::acceptor>(executor);
    boost::system::error_code ec;
    // Binds to the loopback address, so other machines cannot use the forward.
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(),
                                            forward.local_port);
    listener->open(at.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first failure at the
    // end. The address is marked reusable so that a restarted tunnel can take a port whose old
    // connections have not yet timed out.
    if (!ec) listener->set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) listener->bind(at, ec);
    if (!ec) listener->listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
      listen_error =
          "Cannot listen on 127.0.0.1:" + std::to_string(forward.local_port) + ": " + ec.message();
      break;
    }
    log()->info("Forwarding 127.0.0.1:{} -> {}:{} (via {})", forward.local_port,
                base::peer_text(forward.remote_host), forward.remote_port, digits);
    // Taken before the accept task starts, so a listener with a running task can be stopped.
    aborts.push_back(listener_abort(listener));
    base::spawn(
        executor,
        accept_tunnel_connections(listener, forward.remote_host, forward.remote_port, tunnel, peer),
        "tunnel listener");
  }
  // The forwards succeed or fail together. With three forwards and the second port taken, the
  // first listener is aborted, the third is never opened and the caller gets the error for the
  // second.
  if (listen_error) {
    for (auto& abort : aborts) abort();
    std::string text = *listen_error;
    co_return co_await failed_setup(tunnel, signaling, peer, digits, std::move(text));
  }
  // From here on the handle holds the means to stop the listeners.
  tunnel->tasks.set(std::move(aborts));
  co_return tunnel;
}

}  // namespace tq::core::tunnel
