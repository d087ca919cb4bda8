#pragma once
// What a connection reports to the application. The driver task calls these one at a time,
// in the order the stack reported the events, and awaits each before the next: a handler runs
// on the driver task and holds it up while it runs, so it must not wait for anything that
// needs the driver. A handler shared by several connections is called from each of their
// driver tasks at once.
//
// Every default releases its argument and completes at once.

#include <memory>

#include "rtc/peer/events.hpp"
#include "webrtc/peer_connection/handle_types.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

class PeerConnectionEventHandler {
 public:
  virtual ~PeerConnectionEventHandler() = default;

  virtual Task<void> on_negotiation_needed() { co_return; }
  // A gathered local candidate; the end of gathering carries no candidate.
  virtual Task<void> on_ice_candidate(rtc::RTCIceCandidate candidate) {
    (void)candidate;
    co_return;
  }
  virtual Task<void> on_ice_candidate_error(rtc::RTCIceCandidateError error) {
    (void)error;
    co_return;
  }
  virtual Task<void> on_signaling_state_change(rtc::RTCSignalingState state) {
    (void)state;
    co_return;
  }
  virtual Task<void> on_ice_connection_state_change(rtc::ice::RTCIceConnectionState state) {
    (void)state;
    co_return;
  }
  virtual Task<void> on_ice_gathering_state_change(rtc::ice::RTCIceGatheringState state) {
    (void)state;
    co_return;
  }
  virtual Task<void> on_connection_state_change(rtc::RTCPeerConnectionState state) {
    (void)state;
    co_return;
  }
  // A channel the remote side opened; its event queue is registered before this call.
  virtual Task<void> on_data_channel(std::shared_ptr<DataChannel> channel) {
    (void)channel;
    co_return;
  }
  // A remote track; its packet queue exists before this call.
  virtual Task<void> on_track(std::shared_ptr<TrackRemote> track) {
    (void)track;
    co_return;
  }
};

}  // namespace webrtc
