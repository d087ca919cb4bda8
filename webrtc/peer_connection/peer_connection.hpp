#pragma once
// One WebRTC connection: the handle callers hold (shared; releasing the last reference closes
// the connection), the builder that makes it, and the driver task's end signal.
//
// Every operation runs on the caller's task, takes the connection lock only for its work on
// the stack's state, and releases it before it talks to the driver.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/peer/peer_connection.hpp"
#include "rtc/peer/stats_selector.hpp"
#include "webrtc/peer_connection/driver.hpp"
#include "webrtc/peer_connection/handle_types.hpp"
#include "webrtc/peer_connection/peer_connection_inner.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

// Set by the driver task when it ends, after the connection was marked closed.
struct DriverDone {
  primitives::Notify notify;
  std::atomic<bool> finished{false};
};

// How long close waits for the driver before aborting it.
inline constexpr Duration kCloseWait = std::chrono::milliseconds(250);
inline constexpr Duration kCloseWaitOnPool = std::chrono::seconds(2);

class PeerConnection {
 public:
  using DriverTaskSlot = primitives::Mutex<std::optional<TaskHandle>>;

  PeerConnection(std::shared_ptr<PeerConnectionInner> inner,
                 std::shared_ptr<DriverTaskSlot> driver_task, std::shared_ptr<DriverDone> done,
                 bool on_reactor_pool);
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  // Marks the connection closed, wakes the data-channel senders and offers Close to the
  // driver; the driver task itself is not stopped here.
  ~PeerConnection();

  Task<rtc::Result<void>> close();

  // Session descriptions.
  Task<rtc::Result<rtc::RTCSessionDescription>> create_offer(
      std::optional<rtc::RTCOfferOptions> options);
  Task<rtc::Result<rtc::RTCSessionDescription>> create_answer(
      std::optional<rtc::RTCAnswerOptions> options);
  Task<rtc::Result<void>> set_local_description(rtc::RTCSessionDescription desc);
  Task<std::optional<rtc::RTCSessionDescription>> local_description();
  Task<std::optional<rtc::RTCSessionDescription>> current_local_description();
  Task<std::optional<rtc::RTCSessionDescription>> pending_local_description();
  Task<std::optional<bool>> can_trickle_ice_candidates();
  Task<rtc::Result<void>> set_remote_description(rtc::RTCSessionDescription desc);
  Task<std::optional<rtc::RTCSessionDescription>> remote_description();
  Task<std::optional<rtc::RTCSessionDescription>> current_remote_description();
  Task<std::optional<rtc::RTCSessionDescription>> pending_remote_description();

  // Candidates, ICE restart, configuration.
  Task<rtc::Result<void>> add_ice_candidate(rtc::ice::RTCIceCandidateInit candidate);
  Task<rtc::Result<void>> restart_ice();
  Task<rtc::RTCConfiguration> get_configuration();
  Task<rtc::Result<void>> set_configuration(rtc::RTCConfiguration configuration);

  Task<rtc::Result<std::shared_ptr<DataChannel>>> create_data_channel(
      std::string label, std::optional<rtc::DataChannelInit> options);

  // Media handles (webrtc/rtp_transceiver).
  Task<std::vector<std::shared_ptr<RtpSender>>> get_senders();
  Task<std::vector<std::shared_ptr<RtpReceiver>>> get_receivers();
  Task<std::vector<std::shared_ptr<RtpTransceiver>>> get_transceivers();
  Task<rtc::Result<std::shared_ptr<RtpSender>>> add_track(std::shared_ptr<TrackLocal> track);
  Task<rtc::Result<void>> remove_track(std::shared_ptr<RtpSender> sender);
  Task<rtc::Result<std::shared_ptr<RtpTransceiver>>> add_transceiver_from_track(
      std::shared_ptr<TrackLocal> track, std::optional<rtc::RTCRtpTransceiverInit> init);
  Task<rtc::Result<std::shared_ptr<RtpTransceiver>>> add_transceiver_from_kind(
      rtc::RtpCodecKind kind, std::optional<rtc::RTCRtpTransceiverInit> init);

  Task<rtc::StatsReport> get_stats(Instant now, rtc::StatsSelector selector);

  // The SCTP transport once both descriptions with data sections are applied
  // (webrtc/peer_connection/transport).
  Task<std::optional<std::shared_ptr<SctpTransport>>> sctp();

  const std::shared_ptr<PeerConnectionInner>& inner() const { return inner_; }
  bool on_reactor_pool() const { return on_reactor_pool_; }

 private:
  std::shared_ptr<PeerConnectionInner> inner_;
  std::shared_ptr<DriverTaskSlot> driver_task_;
  std::shared_ptr<DriverDone> driver_done_;
  bool on_reactor_pool_ = false;
};

// What the release of the last PeerConnection reference does before its fields go.
void peer_connection_handle_drop(PeerConnectionInner& inner, bool on_reactor_pool);

class PeerConnectionBuilder {
 public:
  PeerConnectionBuilder() = default;

  // The stack's connection settings.
  PeerConnectionBuilder& with_configuration(rtc::RTCConfiguration configuration);
  PeerConnectionBuilder& with_media_engine(rtc::media::MediaEngine media_engine);
  PeerConnectionBuilder& with_interceptor_registry(
      std::function<std::unique_ptr<rtc::interceptor::Chain>()> interceptors);
  PeerConnectionBuilder& with_stack_settings(rtc::PeerConnectionSettings settings);

  PeerConnectionBuilder& with_udp_addrs(std::vector<std::string> addrs);
  PeerConnectionBuilder& with_tcp_addrs(std::vector<std::string> addrs);
  PeerConnectionBuilder& with_driver_settings(DriverSettings settings);
  PeerConnectionBuilder& with_runtime(std::shared_ptr<Runtime> runtime);
  PeerConnectionBuilder& with_crypto_provider(std::shared_ptr<CryptoProvider> provider);
  PeerConnectionBuilder& with_event_handler(std::shared_ptr<PeerConnectionEventHandler> handler);
  PeerConnectionBuilder& with_reactor_pool_size(size_t size);
  // 0 means no limit.
  PeerConnectionBuilder& with_data_channel_send_limit(size_t limit);

  // Builds the connection and starts its driver; completes once the driver reported its
  // start. Consumes the builder.
  Task<rtc::Result<std::shared_ptr<PeerConnection>>> build();

 private:
  rtc::PeerConnectionSettings stack_settings_;
  std::vector<std::string> udp_addrs_;
  std::vector<std::string> tcp_addrs_;
  DriverSettings driver_settings_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<CryptoProvider> crypto_provider_;
  std::shared_ptr<PeerConnectionEventHandler> event_handler_;
  size_t reactor_pool_size_ = 0;
  size_t data_channel_send_limit_ = kNoSendLimit;
};

}  // namespace webrtc
