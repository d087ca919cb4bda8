#pragma once
// The state one connection's handles and its driver task share. Made once by the build; it
// lives while any handle (connection, data channel, track, transceiver, transport) or the
// driver task holds it. The stack's connection object is touched only under `connection`;
// each map has a lock of its own; the flags are atomics and need none.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/peer/peer_connection.hpp"
#include "rtc/rtcp/rtcp_packet.hpp"
#include "webrtc/data_channel/data_channel_event.hpp"
#include "webrtc/peer_connection/driver_event.hpp"
#include "webrtc/peer_connection/event_handler.hpp"
#include "webrtc/peer_connection/handle_types.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/runtime/runtime.hpp"

namespace webrtc {

// Transceiver index to the one handle that stands for it on every call.
using TransceiverHandles = std::unordered_map<uint64_t, std::shared_ptr<RtpTransceiver>>;
// Channel id to the sending end of that channel's event queue.
using DataChannelQueues = std::map<rtc::ChannelId, primitives::Sender<DataChannelEvent>>;
// Remote track key to what the connection keeps of that track.
using RemoteTracks = std::map<std::string, std::shared_ptr<TrackRemoteState>>;
// One delivery of RTCP packets that belong to a local track.
using LocalTrackRtcpItem = std::vector<rtc::rtcp::Packet>;
// Local track id to the sending end of its RTCP queue.
using LocalTrackRtcp = std::map<std::string, primitives::Sender<LocalTrackRtcpItem>>;

inline constexpr size_t kNoSendLimit = std::numeric_limits<size_t>::max();

struct PeerConnectionInner {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<PeerConnectionEventHandler> event_handler;
  // notify_driver_write calls made while a write signal was already pending; never reset.
  std::atomic<uint64_t> write_notify_count{0};
  // Buffered amount below which a data-channel send may go ahead; kNoSendLimit: no limit.
  size_t data_channel_send_limit = kNoSendLimit;
  std::shared_ptr<primitives::Mutex<rtc::RTCPeerConnection>> connection;
  std::shared_ptr<primitives::Mutex<TransceiverHandles>> transceiver_handles;
  primitives::Sender<DriverEvent> driver_events;
  // Data-channel senders re-check the buffered amount; also signalled when the connection
  // closes.
  std::shared_ptr<primitives::Notify> writable_notify;
  std::shared_ptr<primitives::Mutex<DataChannelQueues>> data_channel_queues;
  std::shared_ptr<primitives::Mutex<RemoteTracks>> remote_tracks;
  std::shared_ptr<primitives::Mutex<LocalTrackRtcp>> local_track_rtcp;
  // Wakes the driver when it holds data-channel events that found their queue full.
  std::shared_ptr<primitives::Notify> driver_wake;
  std::atomic<bool> write_pending{false};
  // Set by close, the release of the last handle or the driver's end; never cleared.
  std::atomic<bool> closed{false};
  std::atomic<bool> event_backlog{false};
  // The next IceGathering rebinds the driver's transports first.
  std::atomic<bool> ice_restart_pending{false};
  // Fixed at build; without it nothing sets ice_restart_pending.
  bool rebind_on_ice_restart = false;
  // Fixed at build: the driver runs on a reactor thread of the pool, not on the caller's
  // runtime.
  bool on_reactor_pool = false;

  // The io_context the driver task runs on (no strand), recorded by the task before the
  // driver starts; empty until then. Any thread may read it.
  void record_driver_executor(boost::asio::any_io_executor executor);
  std::optional<boost::asio::any_io_executor> driver_executor() const;

 private:
  mutable std::mutex driver_executor_mutex_;
  std::optional<boost::asio::any_io_executor> driver_executor_;
};

// Tells the driver that the stack holds data to send. At most one WriteNotify waits in the
// channel at a time; every 128th call made while one is pending yields to the runtime once.
Task<void> notify_driver_write(std::shared_ptr<PeerConnectionInner> inner);

}  // namespace webrtc
