/*
 * Connects a remote track to the driver in both directions: RTCP goes out as commands tagged with
 * the receiver id, and events come in through a queue that read() drains. The state handed to the
 * connection points at the same description cell as the track, so a change made through either is
 * seen by both.
 */
#include "webrtc/media_stream/track_remote/track_remote.hpp"

#include <fmt/format.h>

namespace webrtc {

std::string debug_string(const TrackRemoteEvent& event) {
  using namespace track_remote_event;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The branches must be `if constexpr`: members such as `init` exist in one alternative
        // only, and a plain `if` would not compile for the others.
        if constexpr (std::is_same_v<E, OnOpen>) {
          return fmt::format(
              "OnOpen(RTCTrackEventInit {{ receiver_id: {}, stream_ids: {}, "
              "transceiver: {} }})",
              e.init.receiver_id.value(), e.init.stream_ids.size(), e.init.transceiver);
        } else if constexpr (std::is_same_v<E, OnError>) {
          return "OnError";
        } else if constexpr (std::is_same_v<E, OnEnding>) {
          return "OnEnding";
        } else if constexpr (std::is_same_v<E, OnEnded>) {
          return "OnEnded";
        } else if constexpr (std::is_same_v<E, OnMute>) {
          return "OnMute";
        } else if constexpr (std::is_same_v<E, OnUnmute>) {
          return "OnUnmute";
        } else if constexpr (std::is_same_v<E, OnRtpPacket>) {
          return fmt::format("OnRtpPacket(ssrc {}, seq {}, {} bytes)", e.packet.header.ssrc.value(),
                             e.packet.header.sequence_number, e.packet.payload.size());
        } else {
          // Takes whatever no branch above names, at present OnRtcpPacket; a new alternative needs
          // its own branch before this one.
          return fmt::format("OnRtcpPacket({} packets)", e.packets.size());
        }
      },
      event);
}

TrackRemote::TrackRemote(TrackDescription description, primitives::Sender<DriverEvent> commands,
                         primitives::BoundedQueue<TrackRemoteEvent> events,
                         RTCRtpReceiverId receiver_id)
    : TrackAttributes(std::move(description)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      receiver_id_(receiver_id) {}

// Success means the command was queued for the driver, not that the packets have left.
Task<rtc::Result<void>> TrackRemote::send_rtcp(std::vector<rtc::rtcp::Packet> packets) {
  DriverEvent event = driver_event::ReceiverRtcp{receiver_id_, std::move(packets)};
  auto refused = co_await commands_.send(std::move(event));
  if (refused) co_return tq::Unexpected(send_error(*refused));
  co_return rtc::Result<void>{};
}

Task<std::optional<TrackRemoteEvent>> TrackRemote::read() {
  // The guard is kept across the wait for an event, so a second reader waits here for the lock
  // rather than inside recv().
  auto queue = co_await events_.lock();
  auto item = co_await queue->recv();
  co_return item;
}

// `events` has to be the sending end of the queue given to the constructor; nothing here checks
// that.
std::shared_ptr<TrackRemoteState> TrackRemote::state(
    primitives::Sender<TrackRemoteEvent> events) const {
  return std::make_shared<TrackRemoteState>(
      TrackRemoteState{std::move(events), description_cell(), receiver_id_});
}

}  // namespace webrtc
