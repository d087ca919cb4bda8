/*
 * Exercises the way of an encoded picture from the capture's sink through the queue to RTP packets
 * on a fake track. The plain tests cover the keyframe check, the timestamp arithmetic and the
 * choice of a coding. VideoSenderTest runs the real sender coroutine on a manual clock: push
 * queues a picture and lets the sender handle it, and finish closes the queue and waits for the
 * sender to end. Time moves only when a test or the fake track advances the clock, so timestamps
 * and log texts can be checked exactly. The last test feeds the sink without a sender, so that the
 * queue fills up.
 */
#include "tq-core/session/video_path.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "tq-base/log.hpp"
#include "tq-core/lossless/lossless_tiles.hpp"
#include "tq-core/lossless/tests/fake_tile_channel.hpp"
#include "tq-core/session/tests/scripted_capture.hpp"

namespace tq::core::session {
namespace {

using namespace std::chrono_literals;
using platform::EncodedFrame;

// Builds one NAL unit per type: a four-byte start code, a header byte with the type in its low
// five bits, and the filler. With the default filler a unit is 13 bytes long. The filler 0x5a
// holds no zero byte, so it cannot look like a start code.
std::vector<std::uint8_t> access_unit(std::initializer_list<std::uint8_t> types,
                                      std::size_t slice_bytes = 8) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t t : types) {
    out.insert(out.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(0x60 | t)});
    out.insert(out.end(), slice_bytes, 0x5a);
  }
  return out;
}

TEST(IsIdrAccessUnit, TheFirstSliceDecides) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool want;
  };
  // The scan passes over types 7, 8 and 6 and stops at the first slice, so {1, 5} is no keyframe
  // although an IDR slice follows. In the three-byte case 0x67 gives type 7 and 0x65 gives type 5.
  const Case cases[] = {
      {"SPS, PPS, IDR", access_unit({7, 8, 5}), true},
      {"SPS, PPS, non-IDR slice", access_unit({7, 8, 1}), false},
      {"a non-IDR slice before an IDR slice", access_unit({1, 5}), false},
      {"three-byte start codes", {0, 0, 1, 0x67, 9, 0, 0, 1, 0x65, 1}, true},
      {"no slice at all", access_unit({7, 8, 6}), false},
      {"too short", {0, 0, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_idr_access_unit(c.data), c.want) << c.name;
}

TEST(RtpSamples, TheGapAtTheClockRate) {
  EXPECT_EQ(rtp_samples(90000, 40ms), 3600u);
  // 0.033333333 s times 90000 is 2999.99997, and the conversion cuts off the fraction.
  EXPECT_EQ(rtp_samples(90000, std::chrono::nanoseconds(33'333'333)), 2999u);
  EXPECT_EQ(rtp_samples(90000, 0ms), 1440u) << "the same instant counts as 16 ms";
  // 30 days would be about 233 billion ticks, so the result stops at the largest 32-bit value.
  EXPECT_EQ(rtp_samples(90000, std::chrono::hours(24 * 30)), 4294967295u);
}

class FakeTrack final : public VideoTrack {
 public:
  explicit FakeTrack(std::string mime = "video/H264", base::ManualClock* clock = nullptr)
      : mime_(std::move(mime)), clock_(clock) {}
  std::vector<TrackCoding> codings() const override {
    // The first coding has no SSRC, so the lookup has to pass over it and match the second by its
    // number.
    return {{std::nullopt, "video/H264", 90000}, {42, mime_, 90000}};
  }
  boost::asio::awaitable<Result<void>> write_rtp(rtc::rtp::Packet p) override {
    // The clock moves before the failure check, so a failing write takes its time as well.
    if (clock_) clock_->advance(write_takes);
    if (fail_writes) co_return fail("track is not binding yet");
    packets.push_back(std::move(p));
    co_return Result<void>{};
  }
  std::vector<rtc::rtp::Packet> packets;
  bool fail_writes = false;
  base::Duration write_takes{};

 private:
  std::string mime_;
  base::ManualClock* clock_;
};

TEST(NewVideoRtpWriter, FindsTheCodingOfItsSsrc) {
  base::ManualClock clock;
  EXPECT_TRUE(new_video_rtp_writer(clock.now(), std::make_shared<FakeTrack>("video/h264"), 42))
      << "the MIME type is compared without regard to case";
  auto none = new_video_rtp_writer(clock.now(), std::make_shared<FakeTrack>(), 9);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "the video track has no codec for SSRC 9");
  auto vp8 = new_video_rtp_writer(clock.now(), std::make_shared<FakeTrack>("video/VP8"), 42);
  ASSERT_FALSE(vp8);
  // Only the start of the message is compared, because the rest is the payloader's own error text.
  EXPECT_EQ(vp8.error().display().rfind("no packetizer for video/VP8: ", 0), 0u);
}

class VideoSenderTest : public ::testing::Test {
 protected:
  VideoSenderTest() {
    base::set_log_filter("info");
    // The logger is shared by name, so the sink added here has to be taken off again in the
    // destructor.
    base::logger("tq_core::session")->sinks().push_back(log_);
    writer_ = *new_video_rtp_writer(f_.clock.now(), track_, 42);
    sender_ = boost::asio::co_spawn(f_.io, send_video_samples(f_.shared, writer_),
                                    boost::asio::use_future);
    // Lets the coroutine run until it waits for its first picture. This also fixes the instant
    // from which the first picture's gap is measured.
    settle();
  }
  ~VideoSenderTest() override {
    auto& sinks = base::logger("tq_core::session")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
  }
  void settle() {
    f_.io.restart();
    // poll() runs what is ready and returns without waiting, so it comes back while the sender is
    // still parked on an empty queue.
    f_.io.poll();
  }
  void push(std::vector<std::uint8_t> data, std::uint64_t sequence = 1) {
    EncodedFrame frame;
    frame.data = std::move(data);
    // The picture goes straight into the queue, past the sink, and is marked as no keyframe
    // whatever its slices are.
    auto out = f_.shared->video_queue->push(std::move(frame), sequence, false);
    if (out.wake) f_.shared->video_queue->wake_sender();
    settle();
  }
  void finish() {
    // Closing comes first: the sender ends when pop returns nothing, and run() can then come to
    // its end. get() passes on an exception from the coroutine.
    f_.shared->video_queue->close();
    f_.io.restart();
    f_.io.run();
    sender_.get();
  }
  // The RTP timestamp of each picture (its packets share one).
  std::vector<std::uint32_t> picture_stamps() {
    std::vector<std::uint32_t> out;
    for (const auto& p : track_->packets) {
      // Only neighbours are merged. Pictures pushed at the same instant stay apart, because a zero
      // gap still advances the timestamp by 1440.
      if (out.empty() || out.back() != p.header.timestamp) out.push_back(p.header.timestamp);
    }
    return out;
  }
  int count_logs(std::string_view part) {
    int n = 0;
    for (const auto& l : log_->last_formatted()) n += l.find(part) != std::string::npos;
    return n;
  }

  // Must stay ahead of track_, whose initialiser takes the address of this fixture's clock.
  testing::MediaFixture f_;
  std::shared_ptr<FakeTrack> track_ = std::make_shared<FakeTrack>("video/H264", &f_.clock);
  std::shared_ptr<VideoRtpWriter> writer_;
  std::future<void> sender_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
};

TEST_F(VideoSenderTest, EachPictureIsStampedWithItsOwnTime) {
  f_.clock.advance(10ms);
  push(access_unit({5}, 3000));  // cut into three packets
  f_.clock.advance(40ms);
  push(access_unit({1}));
  push(access_unit({1}));  // the same instant
  f_.clock.advance(std::chrono::nanoseconds(33'333'333));
  push(access_unit({1}));
  finish();

  auto stamps = picture_stamps();
  ASSERT_EQ(stamps.size(), 4u);
  // The first timestamp is random, so only differences are checked; unsigned subtraction gives the
  // right gap even across a wrap.
  EXPECT_EQ(stamps[1] - stamps[0], 3600u);
  EXPECT_EQ(stamps[2] - stamps[1], 1440u);
  EXPECT_EQ(stamps[3] - stamps[2], 2999u);

  ASSERT_EQ(track_->packets.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& p = track_->packets[i];
    EXPECT_EQ(p.header.payload_type, rtc::rtp::PayloadType(102));
    EXPECT_EQ(p.header.ssrc, rtc::rtp::Ssrc(42));
    EXPECT_LE(p.marshal_size(), 1200u);
    EXPECT_FALSE(p.header.extension) << "no extra header extensions";
    if (i > 0) {
      // Sequence numbers run on across pictures; the cast lets 65535 be followed by 0.
      EXPECT_EQ(p.header.sequence_number,
                static_cast<std::uint16_t>(track_->packets[i - 1].header.sequence_number + 1));
    }
  }
  EXPECT_FALSE(track_->packets[0].header.marker);
  // Packet 2 is the last of the first picture, and the marker bit ends a picture.
  EXPECT_TRUE(track_->packets[2].header.marker);
  EXPECT_EQ(f_.shared->video_frames_sent.load(), 4u);
  // The count is of access unit bytes, start codes included, and not of packets: 5 + 3000 for the
  // first picture and 13 for each of the others.
  EXPECT_EQ(f_.shared->video_bytes_sent.load(), 3005u + 3 * 13);
}

TEST_F(VideoSenderTest, TheOverlayFencesEachPictureBeforeItIsWritten) {
  auto state = std::make_shared<platform::StillTileState>(nullptr, f_.clock);
  auto tiles = std::make_shared<lossless::testing::FakeTileChannel>();
  auto sync = std::make_shared<lossless::testing::FakeTileChannel>();
  auto record = std::make_shared<lossless::LosslessTiles>(
      state, std::make_shared<async::Wake>(),
      lossless::TileSinks{lossless::TileSink(tiles), lossless::TileSink(sync)}, "viewer-7",
      f_.clock);
  // Pictures of capture 3 are fenced. The one numbered 2 still reaches the track, which gives
  // three stamps but two sync messages.
  record->attached_sequence = 3;
  f_.shared->lossless.set(record);
  push(access_unit({5}), 3);
  push(access_unit({1}), 2);  // from a capture that was replaced
  f_.clock.advance(20ms);
  push(access_unit({1}), 3);
  finish();
  auto stamps = picture_stamps();
  ASSERT_EQ(stamps.size(), 3u);
  ASSERT_EQ(sync->taken.size(), 2u);
  auto first = lossless::testing::fields(sync->taken[0]);
  auto second = lossless::testing::fields(sync->taken[1]);
  EXPECT_EQ(first.from, stamps[0]);
  EXPECT_EQ(first.rtp, stamps[0]);
  // The from field stays at the first fenced picture while rtp moves on to the current one.
  EXPECT_EQ(second.from, stamps[0]);
  EXPECT_EQ(second.rtp, stamps[2]);
}

TEST_F(VideoSenderTest, FailedWritesAreNotCountedAndLateFramesAreReported) {
  // The failed picture still counts as a frame in the waiting report, which is why the first line
  // says 1 of 2.
  track_->fail_writes = true;
  push(access_unit({5}));
  EXPECT_EQ(f_.shared->video_frames_sent.load(), 0u);
  track_->fail_writes = false;
  track_->write_takes = 51ms;
  push(access_unit({1}));  // late, 51 ms after the first: reported at once
  push(access_unit({1}));  // late again, within 5 s: gathered
  f_.clock.advance(5s);
  push(access_unit({1}));
  finish();
  EXPECT_EQ(f_.shared->video_frames_sent.load(), 3u);
  EXPECT_EQ(count_logs("Video for viewer-7: the frame writer waited up to 0 ms on the lossless "
                       "tiles and up to 51 ms on the video track; 1 of 2 frames waited over "
                       "50 ms in 0.1 s"),
            1);
  // The second period starts when the gathered picture is written, at 102 ms, and ends at 5153 ms.
  // That is 5.051 s, printed as 5.1.
  EXPECT_EQ(count_logs("2 of 2 frames waited over 50 ms in 5.1 s"), 1);
}

// The sender is parked in pop when the flag is set, so it notices the stop only when a picture
// wakes it, and drops that picture unwritten.
TEST_F(VideoSenderTest, TheSenderEndsAtThePictureAfterTheStop) {
  f_.shared->stop_requested = true;
  push(access_unit({5}));
  EXPECT_EQ(sender_.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(track_->packets.empty());
}

TEST(FrameSink, ReportsQueueLossAtOnceAndAsksForAKeyframe) {
  auto sink_log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50);
  base::logger("tq_core::session")->sinks().push_back(sink_log);
  testing::MediaFixture f;
  FrameSinkState sink;
  sink.viewer_id = "viewer-7";
  sink.video_queue = f.shared->video_queue;
  // Points at the wake inside the session object but shares ownership of the whole object.
  sink.frames_dropped = std::shared_ptr<async::Wake>(f.shared, &f.shared->frames_dropped);
  sink.sequence = 3;
  sink.clock = &f.clock;
  // An SPS that does not parse is sent as it is, with one WARN line.
  EncodedFrame bad;
  bad.data = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
  const auto sent = bad.data;
  on_encoded_frame(sink, bad);
  on_encoded_frame(sink, bad);
  // Nothing drains the queue, so the two pictures above and 58 of these fill it to 60. The next
  // one is refused and reported at once. The clock stands still, so a further loss falls within
  // the 5 s spacing and adds no line.
  for (int i = 0; i < 60; ++i) {
    EncodedFrame inter;
    inter.data = access_unit({1});
    inter.keyframe = true;  // not consulted
    on_encoded_frame(sink, inter);
  }
  EXPECT_TRUE(f.shared->frames_dropped.pending());
  auto lines = sink_log->last_formatted();
  auto& sinks = base::logger("tq_core::session")->sinks();
  // Taken off before the assertions, since a failing ASSERT leaves the test early and would leave
  // the sink on the logger.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_log), sinks.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[warning]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Stream 3 for viewer-7: the encoder's SPS did not parse ("),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("the queue to the video track held 60 frames: 1 dropped and 0 given "
                          "up for a keyframe in 0.0 s; the encoder is asked for a keyframe"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(f.shared->video_queue->depth(), 60u);
  EXPECT_TRUE(f.shared->video_queue->waiting_for_keyframe());
  (void)sent;
}

}  // namespace
}  // namespace tq::core::session
