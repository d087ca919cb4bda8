#pragma once
// The video road of a host session: the frame sink that the capture thread calls with every
// encoded picture (sequence-parameter rewrite, keyframe detection, the video queue and its
// loss report), the RTP writer over the session's video track, and the video sender task
// that cuts each picture into packets, lets the tile overlay fence it and writes it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/rtp/packetizer.hpp"
#include "tq-core/async/locked.hpp"
#include "tq-core/session/session_shared.hpp"
#include "tq-platform/encode/sps_vui.hpp"

namespace tq::core::session {

// A picture is a keyframe when its first slice NAL unit (types 1 to 5) is an IDR slice (5).
bool is_idr_access_unit(std::span<const std::uint8_t> data);

// One capture's frame sink state, owned by its capture thread.
struct FrameSinkState {
  std::string viewer_id;
  platform::SpsRewriteCache sps_cache;
  platform::WantedVideoSignal target_signal = platform::kSessionVideoSignal;
  std::optional<base::TimePoint> period_start;
  std::uint64_t dropped = 0;
  std::uint64_t given_up = 0;
  std::uint64_t held = 0;
  std::optional<base::TimePoint> last_report;
  base::Duration report_every = std::chrono::seconds(5);
  std::shared_ptr<video_queue::VideoQueue> video_queue;
  std::shared_ptr<async::Wake> frames_dropped;
  std::uint64_t sequence = 0;
  base::Clock* clock = &base::Clock::steady();
};

// Called on the capture thread for every picture; never waits for the network.
void on_encoded_frame(FrameSinkState& sink, platform::EncodedFrame frame);
// The sink for the capture numbered `sequence`, as start_capture takes it.
platform::FrameSink make_frame_sink(std::shared_ptr<SessionShared> shared, std::uint64_t sequence);

// The session's video track as the sender writes to it; the peer-connection layer's
// TrackLocal stands behind it.
struct TrackCoding {
  std::optional<std::uint32_t> ssrc;
  std::string mime_type;
  std::uint32_t clock_rate = 90000;
};
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual std::vector<TrackCoding> codings() const = 0;
  // One packet, without extra header extensions; fails while the track is not bound.
  virtual boost::asio::awaitable<Result<void>> write_rtp(rtc::rtp::Packet packet) = 0;
};

inline constexpr std::size_t kVideoMtu = 1200;
inline constexpr std::uint8_t kVideoPayloadType = 102;

struct VideoRtpWriter {
  template <class... Args>
  VideoRtpWriter(std::shared_ptr<VideoTrack> t, std::uint32_t rate, Args&&... packetizer_args)
      : track(std::move(t)), packetizer(std::forward<Args>(packetizer_args)...), clock_rate(rate) {}

  std::shared_ptr<VideoTrack> track;
  async::AsyncMutex<rtc::rtp::Packetizer> packetizer;
  std::uint32_t clock_rate;
};

Result<std::shared_ptr<VideoRtpWriter>> new_video_rtp_writer(base::TimePoint now,
                                                             std::shared_ptr<VideoTrack> track,
                                                             std::uint32_t ssrc);

// The RTP clock ticks a picture advances the timestamp by: the gap since the previous
// picture at the clock rate, a gap of exactly zero counted as 16 ms.
std::uint32_t rtp_samples(std::uint32_t clock_rate, base::Duration elapsed);

// Cuts a picture into packets stamped `samples` after the previous picture. The stack's
// packetizer stamps with its current timestamp and advances afterwards, so the advance is
// added to this picture's packets here: each picture carries its own time.
rtc::Result<std::vector<rtc::rtp::Packet>> packetize_picture(rtc::rtp::Packetizer& packetizer,
                                                             base::TimePoint now,
                                                             std::span<const std::uint8_t> data,
                                                             std::uint32_t samples);

// The sender task: one per session, until the queue is closed and empty or the session stops.
boost::asio::awaitable<void> send_video_samples(std::shared_ptr<SessionShared> shared,
                                                std::shared_ptr<VideoRtpWriter> writer);

}  // namespace tq::core::session
