#pragma once
// The host end of one viewer's connection: the builder with its media set-up, interceptor
// chain and transport settings; the event handler that forwards candidates to signaling and
// states and incoming channels to the session; and the path probe (round trip of the selected
// pair, and whether it runs through a relay).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/interceptor/chain.hpp"
#include "rtc/media/media_engine.hpp"
#include "rtc/peer/stats.hpp"
#include "tq-base/result.hpp"
#include "tq-core/media_feedback/feedback_stats.hpp"
#include "tq-core/signaling/ice_server.hpp"
#include "tq-core/signaling/signaling_client.hpp"
#include "webrtc/peer_connection/event_handler.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/runtime/message_queue.hpp"

namespace tq::core {

inline constexpr std::size_t kDataChannelSendLimit = 4 * 1024 * 1024;
inline constexpr const char* kAnyIpv4 = "0.0.0.0:0";

namespace peer_event {
struct DataChannel {
  std::shared_ptr<webrtc::DataChannel> channel;
};
struct ConnectionState {
  rtc::RTCPeerConnectionState state;
};
}  // namespace peer_event
using PeerEvent = std::variant<peer_event::DataChannel, peer_event::ConnectionState>;
using PeerEventQueue = webrtc::MessageQueue<PeerEvent>;

// The media description (the one H.264 codec, abs-send-time then playout-delay) and the
// interceptor chain's factory: NACK responder (1024), NACK generator (512, 100 ms), receiver
// reports, sender reports, then the feedback interceptor on `feedback`.
struct PreparedMedia {
  rtc::media::MediaEngine media_engine;
  std::function<std::unique_ptr<rtc::interceptor::Chain>()> interceptors;
};
// The chain's interceptors in registration order (the last is next to the network).
std::vector<std::unique_ptr<rtc::interceptor::Interceptor>> host_interceptors(
    std::shared_ptr<media_feedback::FeedbackStats> feedback, rtc::Instant now);
Result<PreparedMedia> prepare_media(std::shared_ptr<media_feedback::FeedbackStats> feedback,
                                    std::shared_ptr<webrtc::Runtime> runtime);

// What the builder is given besides the servers and the handler; tests put a scripted driver
// or a runtime on a manual clock here.
struct PeerBuildOptions {
  std::shared_ptr<webrtc::Runtime> runtime;  // null: the default runtime
  std::optional<webrtc::DriverSettings> driver;
  // Not 0: the driver runs on the process's reactor pool (made with this many threads by its
  // first user), not on the caller's runtime; its channels name that thread as their
  // traffic executor. 0: the caller's runtime, shared with everything else on it.
  std::size_t reactor_threads = 0;
};

// A tunnel's connection, at both ends: its driver and the tunnel's byte pumps share one
// thread, so a message crosses no thread between a TCP socket and the connection.
inline constexpr std::size_t kTunnelReactorThreads = 1;

// Builds the connection; its driver runs on the caller's runtime when this returns. A failure
// of the media set-up is its own text; any other "Failed to build peer connection: {}".
webrtc::Task<Result<std::shared_ptr<webrtc::PeerConnection>>> build_peer_connection(
    std::vector<IceServer> servers, std::shared_ptr<webrtc::PeerConnectionEventHandler> handler,
    std::shared_ptr<media_feedback::FeedbackStats> feedback, PeerBuildOptions options = {});

// Runs on the connection's driver task and never waits: candidates go to the signaling
// outbox, states and incoming channels into the session's peer-event queue. Gathering starts
// inside set_local_description, before the offer is sent: candidates found until then wait
// for `offer_sent`, since a viewer cannot add a candidate to a connection it has not made.
class HostPeerHandler final : public webrtc::PeerConnectionEventHandler {
 public:
  HostPeerHandler(std::string viewer_id, std::shared_ptr<SignalingClient> outbox,
                  webrtc::QueueSender<PeerEvent> events)
      : viewer_id_(std::move(viewer_id)), outbox_(std::move(outbox)), events_(std::move(events)) {}

  webrtc::Task<void> on_ice_candidate(rtc::RTCIceCandidate candidate) override;
  webrtc::Task<void> on_connection_state_change(rtc::RTCPeerConnectionState state) override;
  webrtc::Task<void> on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) override;

  // Sends the candidates held so far, in order, and every later one at once.
  void offer_sent();

 private:
  std::string viewer_id_;
  std::shared_ptr<SignalingClient> outbox_;
  webrtc::QueueSender<PeerEvent> events_;
  std::mutex mutex_;
  bool offer_sent_ = false;
  std::vector<msg::IceCandidate> held_;
};

struct ConnectionPath {
  std::optional<std::uint32_t> rtt_ms;  // at least 1 when present
  bool relayed = false;
  bool operator==(const ConnectionPath&) const = default;
};

// The probe's rule over what the connection reports: the selected pair, the remote candidates
// ICE knows, and the statistics report (whose candidate entries give each candidate its id).
ConnectionPath connection_path(const rtc::ice::Candidate& local, const rtc::ice::Candidate& remote,
                               const std::vector<rtc::ice::Candidate>& remote_candidates,
                               const rtc::StatsReport& report);

// Nothing before SCTP runs or without a selected pair; never fails.
webrtc::Task<std::optional<ConnectionPath>> probe_connection_path(
    std::shared_ptr<webrtc::PeerConnection> pc);

}  // namespace tq::core
