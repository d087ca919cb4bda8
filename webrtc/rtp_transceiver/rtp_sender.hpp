#pragma once
// A sender or receiver of a connection, named by its transceiver's index. The handle is a
// small immutable record; every asynchronous operation takes the connection lock and checks
// that the stack still has a sender (a receiver) there: the transceiver exists, its direction
// sends (receives) and, for a sender, a track is attached. Else it fails with "RTPSender not
// existed" ("RTPReceiver not existed") or "RTPTransceiver not existed" and changes nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/peer/peer_connection.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"
#include "webrtc/media_stream/track_remote/track_remote.hpp"
#include "webrtc/peer_connection/peer_connection_inner.hpp"
#include "webrtc/peer_connection/transport/transport_handles.hpp"

namespace webrtc {

class RtpSender {
 public:
  RtpSender(std::shared_ptr<PeerConnectionInner> inner, std::shared_ptr<TrackLocal> track,
            uint64_t index)
      : inner_(std::move(inner)), track_(std::move(track)), index_(index) {}

  RTCRtpSenderId id() const { return RTCRtpSenderId(index_); }
  // The track the sender was made with; replace_track does not change it.
  const std::shared_ptr<TrackLocal>& track() const { return track_; }

  // Nothing for the unspecified kind.
  Task<rtc::Result<std::optional<rtc::media::RTCRtpCapabilities>>> get_capabilities(
      rtc::RtpCodecKind kind) const;
  Task<rtc::Result<void>> set_parameters(rtc::RTCRtpSendParameters parameters) const;
  Task<rtc::Result<rtc::RTCRtpSendParameters>> get_parameters() const;
  // Changes the stack's sender only: neither track is bound or unbound here.
  Task<rtc::Result<void>> replace_track(std::shared_ptr<TrackLocal> track) const;
  // An empty list leaves the track's own stream id.
  Task<rtc::Result<void>> set_streams(std::vector<std::string> streams) const;
  Task<rtc::Result<rtc::StatsReport>> get_stats(Instant now) const;
  // Nothing until the transceiver has a mid.
  Task<rtc::Result<std::optional<std::shared_ptr<DtlsTransport>>>> transport() const;

 private:
  std::weak_ptr<PeerConnectionInner> inner_;
  std::shared_ptr<TrackLocal> track_;
  uint64_t index_;
};

class RtpReceiver {
 public:
  RtpReceiver(std::shared_ptr<PeerConnectionInner> inner, std::shared_ptr<TrackRemote> track,
              uint64_t index)
      : inner_(std::move(inner)), track_(std::move(track)), index_(index) {}

  RTCRtpReceiverId id() const { return RTCRtpReceiverId(index_); }
  const std::shared_ptr<TrackRemote>& track() const { return track_; }

  Task<rtc::Result<std::optional<rtc::media::RTCRtpCapabilities>>> get_capabilities(
      rtc::RtpCodecKind kind) const;
  Task<rtc::Result<rtc::RTCRtpReceiveParameters>> get_parameters() const;
  Task<rtc::Result<std::vector<rtc::RTCRtpContributingSource>>> get_contributing_sources() const;
  Task<rtc::Result<std::vector<rtc::RTCRtpSynchronizationSource>>> get_synchronization_sources()
      const;
  Task<rtc::Result<rtc::StatsReport>> get_stats(Instant now) const;
  Task<rtc::Result<std::optional<std::shared_ptr<DtlsTransport>>>> transport() const;

 private:
  std::weak_ptr<PeerConnectionInner> inner_;
  std::shared_ptr<TrackRemote> track_;
  uint64_t index_;
};

}  // namespace webrtc
