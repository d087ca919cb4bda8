/*
 * Carries encoded pictures from a capture to the session's video track in two halves joined by the
 * video queue. on_encoded_frame is the producer: it adapts the sequence parameters, queues the
 * picture and passes on the queue's wish for a keyframe. send_video_samples is the consumer: it
 * pops a picture, turns the time since the previous one into RTP ticks, cuts packets, has the tile
 * overlay fence the picture and then writes it. Both halves gather their trouble over a period and
 * log it at most once per 5 s by default, the first time at once.
 */
#include "tq-core/session/video_path.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "rtc/media/payloaders.hpp"
#include "tq-base/log.hpp"
#include "tq-base/random.hpp"
#include "tq-core/lossless/lossless_tiles.hpp"

namespace tq::core::session {

namespace {

using std::chrono::milliseconds;

auto log() { return base::logger("tq_core::session"); }

// The limit itself is still on time: 50 ms is not late, 51 ms is.
constexpr milliseconds kLateFrame{50};
// Keeps two pictures taken at the same instant from sharing a timestamp; at 90000 Hz it is worth
// 1440 ticks.
constexpr milliseconds kSameInstant{16};

double seconds_between(base::TimePoint from, base::TimePoint to) {
  return std::chrono::duration<double>(platform::since(to, from)).count();
}

}  // namespace

bool is_idr_access_unit(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return false;
  std::size_t i = 0;
  // Written as a sum because size() is unsigned; it also keeps the header byte d[i + 3] in range.
  // A four-byte start code needs no case of its own, since its last three bytes match.
  while (i + 3 < d.size()) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      const int type = d[i + 3] & 0x1f;
      // Types 1 to 5 are slices, and the first one settles the answer. Parameter sets and other
      // units are passed over.
      if (type >= 1 && type <= 5) return type == 5;
      i += 3;
    } else {
      ++i;
    }
  }
  return false;
}

void on_encoded_frame(FrameSinkState& sink, platform::EncodedFrame frame) {
  if (auto outcome =
          platform::rewrite_access_unit_sps(frame.data, sink.sps_cache, sink.target_signal)) {
    const std::string text = platform::describe_sps_rewrite(*outcome);
    // A string outcome is a failed rewrite. It is only logged; the picture is queued all the same.
    if (std::holds_alternative<std::string>(*outcome)) {
      log()->warn("Stream {} for {}: {}", sink.sequence, sink.viewer_id, text);
    } else {
      log()->info("Stream {} for {}: {}", sink.sequence, sink.viewer_id, text);
    }
  }
  // Read from the bytes and not from frame.keyframe, and before the move empties the frame.
  const bool keyframe = is_idr_access_unit(frame.data);
  auto out = sink.video_queue->push(std::move(frame), sink.sequence, keyframe);
  if (out.wake) sink.video_queue->wake_sender();
  if (out.request_keyframe && sink.frames_dropped) sink.frames_dropped->notify();

  const base::TimePoint now = sink.clock->now();
  switch (out.kind) {
    case video_queue::PushOutcome::kQueued:
      break;
    case video_queue::PushOutcome::kBacklogGivenUp:
      // The queue gave up its waiting pictures. Their number goes into the report, and held is
      // raised to at least 1.
      sink.given_up += out.given_up.size();
      if (!sink.period_start) sink.period_start = now;
      sink.held = std::max<std::uint64_t>(sink.held, 1);
      break;
    case video_queue::PushOutcome::kDropped:
      sink.dropped += 1;
      // The period starts at the first loss since the last report; an unset start means that there
      // is nothing to report.
      if (!sink.period_start) sink.period_start = now;
      sink.held = std::max<std::uint64_t>(sink.held, out.depth);
      break;
    case video_queue::PushOutcome::kClosed:
      // A closed queue ends the call before the report, so losses gathered until then are not
      // logged.
      return;
  }
  // The first loss is logged at once, with a period of 0.0 s. Later ones wait until report_every
  // has passed, and then the next picture brings out the report, even one that was queued without
  // trouble.
  if (sink.period_start &&
      (!sink.last_report || platform::since(now, *sink.last_report) >= sink.report_every)) {
    sink.last_report = now;
    log()->warn(
        "the queue to the video track held {} frames: {} dropped and {} given up for a keyframe "
        "in {:.1f} s; the encoder is asked for a keyframe",
        sink.held, sink.dropped, sink.given_up, seconds_between(*sink.period_start, now));
    // last_report is kept while the rest is cleared, because it spaces the next report.
    sink.period_start.reset();
    sink.dropped = sink.given_up = sink.held = 0;
  }
  // The pictures taken out and the refused one are released here, outside the queue's lock.
}

platform::FrameSink make_frame_sink(std::shared_ptr<SessionShared> shared, std::uint64_t sequence) {
  auto sink = std::make_shared<FrameSinkState>();
  sink->viewer_id = shared->viewer_id;
  sink->video_queue = shared->video_queue;
  // The aliasing pointer refers to the member but keeps the whole session object alive as long as
  // the sink exists.
  sink->frames_dropped = std::shared_ptr<async::Wake>(shared, &shared->frames_dropped);
  sink->sequence = sequence;
  sink->clock = shared->clock;
  // The state is captured by shared pointer, so copies of the callable work on the same counters
  // and SPS cache, while a new capture starts with its own.
  return [sink](platform::EncodedFrame frame) { on_encoded_frame(*sink, std::move(frame)); };
}

Result<std::shared_ptr<VideoRtpWriter>> new_video_rtp_writer(base::TimePoint now,
                                                             std::shared_ptr<VideoTrack> track,
                                                             std::uint32_t ssrc) {
  std::optional<TrackCoding> coding;
  for (const auto& c : track->codings()) {
    // A coding without an SSRC never equals the number sought, and one with an empty MIME type is
    // passed over; the first match wins.
    if (c.ssrc == ssrc && !c.mime_type.empty()) {
      coding = c;
      break;
    }
  }
  if (!coding) return fail("the video track has no codec for SSRC " + std::to_string(ssrc));
  auto payloader = rtc::media::payloader_for_mime_type(coding->mime_type);
  if (!payloader) {
    return fail("no packetizer for " + coding->mime_type + ": " + payloader.error().display());
  }
  rtc::rtp::PacketizerConfig config;
  config.mtu = kVideoMtu;
  config.payload_type = rtc::rtp::PayloadType(kVideoPayloadType);
  config.ssrc = rtc::rtp::Ssrc(ssrc);
  // Timestamps start at a random value, so only their differences carry meaning.
  config.first_timestamp = base::random_u32();
  config.clock_rate = coding->clock_rate;
  config.reference_instant = now;
  config.reference_wall = std::chrono::system_clock::now();
  return std::make_shared<VideoRtpWriter>(track, coding->clock_rate, config, std::move(*payloader),
                                          rtc::rtp::random_sequencer());
}

std::uint32_t rtp_samples(std::uint32_t clock_rate, base::Duration elapsed) {
  // Only a gap of exactly zero is replaced; a very short one may still round down to 0 ticks.
  if (elapsed == base::Duration::zero()) elapsed = kSameInstant;
  const double samples =
      static_cast<double>(clock_rate) * std::chrono::duration<double>(elapsed).count();
  // Clamping comes before the cast, because converting a double outside the 32-bit range is
  // undefined. A negative gap becomes 0, and fractions are cut off.
  return static_cast<std::uint32_t>(std::clamp(samples, 0.0, 4294967295.0));
}

rtc::Result<std::vector<rtc::rtp::Packet>> packetize_picture(rtc::rtp::Packetizer& packetizer,
                                                             base::TimePoint now,
                                                             std::span<const std::uint8_t> data,
                                                             std::uint32_t samples) {
  auto packets = packetizer.packetize(now, data, samples);
  if (packets) {
    // With the packetizer at T and 3600 samples, the packets come back stamped T and leave as T +
    // 3600, which is where the packetizer now stands. A next picture with 1440 samples leaves as T
    // + 5040.
    for (auto& p : *packets) p.header.timestamp += samples;
  }
  return packets;
}

boost::asio::awaitable<void> send_video_samples(std::shared_ptr<SessionShared> shared,
                                                std::shared_ptr<VideoRtpWriter> writer) {
  base::Clock& clock = *shared->clock;
  std::optional<base::TimePoint> period_start, last_report;
  std::uint64_t frames = 0, late = 0;
  base::Duration max_tiles_wait{}, max_track_wait{};
  const base::Duration report_every = std::chrono::seconds(5);
  // The first picture is measured from the start of the task.
  base::TimePoint last_frame_at = clock.now();

  while (true) {
    auto item = co_await shared->video_queue->pop();
    if (!item) co_return;
    // Checked after the pop, so a stop takes effect at the next picture, which is then not sent.
    if (shared->stop_requested.load()) co_return;

    // The time is that of leaving the queue, not of capture, so a slow write of one picture
    // lengthens the gap to the next.
    base::TimePoint now = clock.now();
    const base::Duration elapsed = platform::since(now, last_frame_at);
    last_frame_at = now;
    const std::uint32_t samples = rtp_samples(writer->clock_rate, elapsed);

    rtc::Result<std::vector<rtc::rtp::Packet>> packets = std::vector<rtc::rtp::Packet>{};
    {
      // The block releases the packetizer before the waits on the tiles and the track below.
      auto guard = co_await writer->packetizer.lock();
      packets = packetize_picture(*guard, now, item->frame.data, samples);
    }
    // A picture without packets skips the fence, the waiting figures and the sent counters.
    if (!packets || packets->empty()) continue;  // the picture is abandoned

    const base::TimePoint t0 = clock.now();
    // The fence goes out before the first packet and names the picture by its RTP timestamp. That
    // has to be read here, since the loop below moves the packets away.
    if (auto lossless = shared->lossless.get()) {
      co_await lossless::send_tile_batch(
          lossless, lossless::FencedFrame{item->sequence, packets->front().header.timestamp});
    }
    const base::Duration tiles_wait = platform::since(clock.now(), t0);

    bool all_written = true;
    for (auto& p : *packets) {
      auto written = co_await writer->track->write_rtp(std::move(p));
      // A failed write does not stop the loop: the remaining packets are still tried, but the
      // picture no longer counts as sent.
      if (!written) all_written = false;
    }

    const base::TimePoint t1 = clock.now();
    const base::Duration total = platform::since(t1, t0);
    const base::Duration track_wait = total > tiles_wait ? total - tiles_wait : base::Duration{};
    // Set when the period's first picture is finished, so a report on that picture alone shows 0.0
    // s.
    if (!period_start) period_start = t1;
    ++frames;
    max_tiles_wait = std::max(max_tiles_wait, tiles_wait);
    max_track_wait = std::max(max_track_wait, track_wait);
    if (total > kLateFrame) ++late;
    // Without a late picture nothing is logged and the period goes on, so the frame count and the
    // longest waits also cover the pictures that were on time.
    if (late > 0 && (!last_report || platform::since(t1, *last_report) >= report_every)) {
      last_report = t1;
      log()->info(
          "Video for {}: {}", shared->viewer_id,
          fmt::format("the frame writer waited up to {} ms on the lossless tiles and up to {} ms "
                      "on the video track; {} of {} frames waited over {} ms in {:.1f} s",
                      std::chrono::duration_cast<milliseconds>(max_tiles_wait).count(),
                      std::chrono::duration_cast<milliseconds>(max_track_wait).count(), late,
                      frames, kLateFrame.count(), seconds_between(*period_start, t1)));
      period_start.reset();
      frames = late = 0;
      max_tiles_wait = max_track_wait = base::Duration{};
    }
    // Counts whole pictures only, and their size as encoded, without RTP overhead.
    if (all_written) {
      shared->video_frames_sent.fetch_add(1);
      shared->video_bytes_sent.fetch_add(item->frame.data.size());
    }
  }
}

}  // namespace tq::core::session
