#pragma once
// A track this side sends. Its RTP packets reach the connection only through the driver's
// command channel, and only while the track is bound to a sender (from the moment it becomes
// a sender's track until that sender is replaced or removed); RTCP for it arrives in a queue
// of its own, made when it is bound.
//
// Three independent locks (description, binding, RTCP queue): an operation takes one at a
// time and never the connection lock, and no lock is held while waiting for the driver.

#include <memory>
#include <optional>
#include <vector>

#include "rtc/peer/transceiver.hpp"
#include "webrtc/media_stream/track_local/track_attributes.hpp"
#include "webrtc/peer_connection/driver_event.hpp"
#include "webrtc/peer_connection/peer_connection_inner.hpp"

namespace webrtc {

// What a track is bound with when it becomes a sender's track.
struct TrackBinding {
  // The sender's RTP parameters (codecs, header extensions, RTCP settings).
  rtc::RTCRtpParameters params;
  primitives::Sender<DriverEvent> driver_events;
  RTCRtpSenderId sender_id{0};
};

// The receiving end of a local track's RTCP queue (capacity 256, filled by the driver).
using LocalTrackRtcpQueue = primitives::BoundedQueue<LocalTrackRtcpItem>;

class TrackLocal : public TrackAttributes {
 public:
  using TrackAttributes::TrackAttributes;

  // Replaces the binding and the RTCP queue, one step each; the replaced queue's receiving
  // end goes, closing that queue when it was the last.
  virtual Task<void> bind(TrackBinding binding, LocalTrackRtcpQueue rtcp) = 0;
  virtual Task<void> unbind() = 0;
  // Hands one packet to the driver, waiting while its command queue is full. Fails with
  // "track is not binding yet" while unbound, and with the refused command's "SendError(…)"
  // once the driver has ended.
  virtual Task<rtc::Result<void>> write_rtp(rtc::rtp::Packet packet) = 0;
  virtual Task<rtc::Result<void>> write_rtcp(std::vector<rtc::rtcp::Packet> packets) = 0;
  // The next RTCP delivery; nothing while unbound or once the queue is closed and empty.
  // Concurrent readers take turns.
  virtual Task<std::optional<LocalTrackRtcpItem>> read_rtcp() = 0;
};

// A track whose RTP packets the application makes itself, already packetised.
class TrackLocalStaticRtp final : public TrackLocal {
 public:
  explicit TrackLocalStaticRtp(TrackDescription description) : TrackLocal(std::move(description)) {}
  static std::shared_ptr<TrackLocalStaticRtp> make(TrackDescription description) {
    return std::make_shared<TrackLocalStaticRtp>(std::move(description));
  }

  Task<void> bind(TrackBinding binding, LocalTrackRtcpQueue rtcp) override;
  Task<void> unbind() override;
  Task<rtc::Result<void>> write_rtp(rtc::rtp::Packet packet) override;
  Task<rtc::Result<void>> write_rtcp(std::vector<rtc::rtcp::Packet> packets) override;
  Task<std::optional<LocalTrackRtcpItem>> read_rtcp() override;

  // For tests and diagnostics.
  bool is_bound() const;

 private:
  // The sender copy and sender id of the binding, or nothing while unbound.
  Task<std::optional<std::pair<primitives::Sender<DriverEvent>, RTCRtpSenderId>>> bound_sender();

  primitives::Mutex<std::optional<TrackBinding>> binding_;
  primitives::Mutex<std::optional<LocalTrackRtcpQueue>> rtcp_;
  std::atomic<bool> bound_{false};
};

}  // namespace webrtc
