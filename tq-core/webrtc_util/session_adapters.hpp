#pragma once
// The peer-connection layer's handles as the session's media code uses them: a data channel
// as the overlay's TileChannel and as the control channel's TextChannel, the local video track
// as the video sender's VideoTrack, and the task that keeps the video track's RTCP queue empty
// (the feedback interceptor has read every report before it reaches the queue).

#include <atomic>
#include <memory>

#include "tq-core/lossless/tile_sink.hpp"
#include "tq-core/session/session_shared.hpp"
#include "tq-core/session/video_path.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/media_stream/track_local/track_local.hpp"

namespace tq::core {

class DataTileChannel final : public lossless::TileChannel {
 public:
  explicit DataTileChannel(std::shared_ptr<webrtc::DataChannel> channel)
      : channel_(std::move(channel)) {}

  lossless::Task<Result<void>> send(std::vector<std::uint8_t> bytes) override;
  // Never waits: while the connection lock is taken elsewhere it answers "no room", so the
  // overlay tries again as it does for a full buffer.
  Result<bool> try_send(std::span<const std::uint8_t> bytes) override;
  // The amount read last when the connection lock is taken elsewhere.
  Result<std::uint64_t> buffered_amount() override;
  lossless::Task<std::optional<lossless::TileChannelEvent>> poll_event() override;
  lossless::Task<Result<void>> close() override;

 private:
  std::shared_ptr<webrtc::DataChannel> channel_;
  std::atomic<std::uint64_t> last_buffered_{0};
};

class DataTextChannel final : public session::TextChannel {
 public:
  explicit DataTextChannel(std::shared_ptr<webrtc::DataChannel> channel)
      : channel_(std::move(channel)) {}
  boost::asio::awaitable<Result<void>> send_text(std::string text) override;
  const std::shared_ptr<webrtc::DataChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<webrtc::DataChannel> channel_;
};

class LocalVideoTrack final : public session::VideoTrack {
 public:
  // `codings`: the track's codings as it was made (they never change for the host's track).
  LocalVideoTrack(std::shared_ptr<webrtc::TrackLocal> track,
                  std::vector<session::TrackCoding> codings)
      : track_(std::move(track)), codings_(std::move(codings)) {}
  std::vector<session::TrackCoding> codings() const override { return codings_; }
  boost::asio::awaitable<Result<void>> write_rtp(rtc::rtp::Packet packet) override;

 private:
  std::shared_ptr<webrtc::TrackLocal> track_;
  std::vector<session::TrackCoding> codings_;
};

// Takes the track's RTCP deliveries until its queue closes and the track is no longer bound,
// or the session stops.
boost::asio::awaitable<void> drain_track_rtcp(std::shared_ptr<session::SessionShared> shared,
                                              std::shared_ptr<webrtc::TrackLocalStaticRtp> track);

}  // namespace tq::core
