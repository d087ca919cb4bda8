#pragma once
// A track the remote side sends. The driver makes it when the stack reports a new remote
// track, with a copy of the stack's description and the receiving end of an event queue
// (capacity 256) that it fills with the track's events and received packets.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/rtcp/rtcp_packet.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "webrtc/media_stream/track_local/track_attributes.hpp"
#include "webrtc/peer_connection/driver_event.hpp"

namespace webrtc {

struct RTCTrackEventInit {
  RTCRtpReceiverId receiver_id{0};
  std::vector<std::string> stream_ids;
  uint64_t transceiver = 0;
};

namespace track_remote_event {
struct OnOpen {
  RTCTrackEventInit init;
};
struct OnError {};
struct OnEnding {};
struct OnEnded {};
struct OnMute {};
struct OnUnmute {};
struct OnRtpPacket {
  rtc::rtp::Packet packet;
};
struct OnRtcpPacket {
  std::vector<rtc::rtcp::Packet> packets;
};
}  // namespace track_remote_event

using TrackRemoteEvent =
    std::variant<track_remote_event::OnOpen, track_remote_event::OnError,
                 track_remote_event::OnEnding, track_remote_event::OnEnded,
                 track_remote_event::OnMute, track_remote_event::OnUnmute,
                 track_remote_event::OnRtpPacket, track_remote_event::OnRtcpPacket>;

// The variant with ids, header fields and lengths; never payload bytes.
std::string debug_string(const TrackRemoteEvent& event);

// What the connection keeps of one remote track (in `remote_tracks`): the sending end of its
// event queue and the description it shares with the track.
struct TrackRemoteState {
  primitives::Sender<TrackRemoteEvent> events;
  std::shared_ptr<TrackDescriptionCell> description;
  RTCRtpReceiverId receiver_id{0};
};

class TrackRemote final : public TrackAttributes {
 public:
  TrackRemote(TrackDescription description, primitives::Sender<DriverEvent> commands,
              primitives::BoundedQueue<TrackRemoteEvent> events, RTCRtpReceiverId receiver_id);

  RTCRtpReceiverId receiver_id() const { return receiver_id_; }

  // Hands RTCP for this track to the driver (as ReceiverRtcp), waiting while its command
  // queue is full; the refused command's "SendError(…)" once the driver has ended.
  Task<rtc::Result<void>> send_rtcp(std::vector<rtc::rtcp::Packet> packets);
  // The next event; nothing once every sending end has gone and the queue is empty.
  // Concurrent readers take turns.
  Task<std::optional<TrackRemoteEvent>> read();

  // The state the connection keeps for this track, around the queue's sending end.
  std::shared_ptr<TrackRemoteState> state(primitives::Sender<TrackRemoteEvent> events) const;

 private:
  primitives::Sender<DriverEvent> commands_;
  primitives::Mutex<primitives::BoundedQueue<TrackRemoteEvent>> events_;
  RTCRtpReceiverId receiver_id_;
};

}  // namespace webrtc
