/*
 * Checks how a controller pass brings a scripted capture from its running settings to the ones the
 * rate controller wants. The tests seed the running settings with run_with, state the wish through
 * want and drive the coroutine on the test's own thread. They then read the calls made on the
 * capture, the restarts recorded in changes and the back-off state. A pass yields a frame size
 * when it restarted the stream, and nothing when it adjusted the running encoder, had nothing to
 * do or failed. The last test runs the looping task instead, which is woken through stream_wake.
 */
#include "tq-core/session/stream_controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tq-core/session/tests/scripted_capture.hpp"

namespace tq::core::session {
namespace {

using namespace std::chrono_literals;
using platform::CaptureSettings;
using testing::failed;
using testing::MediaFixture;
using testing::not_yet;

// The controller wants (rung, fps, kbit/s) of the balanced preset (1920, 60 fps, 4500).
void want(MediaFixture& f, std::size_t rung, std::uint32_t fps, double kbps) {
  // The guard lives until the helper returns, so the three values change under one lock and the
  // lock is free again before a pass runs.
  auto rc = f.shared->rate_controller.lock();
  rc->rung = rung;
  rc->chosen_fps = fps;
  rc->target_kbps = kbps;
}

// Runs one pass; the manual clock moves 10 ms for each handler, so that the restart's pause
// passes while the pass runs.
std::optional<FrameSize> pass(MediaFixture& f) {
  auto fut = boost::asio::co_spawn(f.io, stream_controller_pass(f.shared), boost::asio::use_future);
  // An io_context that ran out of work in an earlier pass stays stopped. Without restart(),
  // run_one would return at once each time and the future would never become ready.
  f.io.restart();
  while (fut.wait_for(0s) != std::future_status::ready) {
    f.io.run_one();
    f.clock.advance(10ms);
  }
  // get() also rethrows an exception that left the coroutine, so it surfaces in the calling test.
  return fut.get();
}

TEST(StreamController, ReachesTheWantedSettingsTheCheapestWay) {
  // The wish is in kbit/s while the capture is called with bit/s: 3000 becomes "3000000". In the 2
  // % case the running 4450 is 50 away from 4500, about 1.1 %, so no call is expected.
  struct Case {
    const char* name;
    CaptureSettings running;
    std::uint32_t fps;
    double kbps;
    // Scripted answers for the in-place bitrate call. With an empty list the change succeeds, as
    // the "bitrate in place" case shows.
    std::deque<platform::ChangeOutcome> in_place;
    std::vector<std::string> calls;
    // What running_settings must hold after the pass. A "not yet" answer leaves the old 4500
    // there, so a later pass still sees a difference to act on.
    CaptureSettings after;
  } cases[] = {
      {"frame rate and bitrate in one new encoder",
       {1920, 100, 60, 4500},
       30,
       3000,
       {},
       {"set_rate 30 3000000"},
       {1920, 100, 30, 3000}},
      {"frame rate alone",
       {1920, 100, 60, 4500},
       30,
       4500,
       {},
       {"set_frame_rate 30"},
       {1920, 100, 30, 4500}},
      {"bitrate in place",
       {1920, 100, 60, 4500},
       60,
       3000,
       {},
       {"set_bitrate_in_place 3000000"},
       {1920, 100, 60, 3000}},
      {"within 2 %: nothing", {1920, 100, 60, 4450}, 60, 4500, {}, {}, {1920, 100, 60, 4450}},
      {"in place refused: rebuilt",
       {1920, 100, 60, 4500},
       60,
       3000,
       {failed("no")},
       {"set_bitrate_in_place 3000000", "set_bitrate_or_rebuild 3000000"},
       {1920, 100, 60, 3000}},
      {"not yet: asked again later",
       {1920, 100, 60, 4500},
       60,
       3000,
       {not_yet("pending")},
       {"set_bitrate_in_place 3000000"},
       {1920, 100, 60, 4500}},
  };
  // A new fixture for each case keeps recorded calls and refusal flags from leaking into the next
  // one.
  for (const auto& c : cases) {
    MediaFixture f;
    f.run_with(c.running);
    f.capture->in_place_answers = c.in_place;
    want(f, 0, c.fps, c.kbps);
    EXPECT_FALSE(pass(f)) << c.name;
    EXPECT_EQ(f.capture->calls, c.calls) << c.name;
    auto r = *f.shared->running_settings.get();
    EXPECT_EQ(r.fps, c.after.fps) << c.name;
    EXPECT_EQ(r.bitrate_kbps, c.after.bitrate_kbps) << c.name;
    EXPECT_TRUE(f.changes.empty()) << c.name;
  }
}

// With 4500 running, the band reaches from 3375 to 6000. A wish of 3000 lies below it and is
// rebuilt once 2 s have passed since the last rebuild; 6500 lies above it and has to wait 10 s.
// With no earlier rebuild there is nothing to wait for.
TEST(StreamController, RebuildsOnlyOutsideTheBandAndSpacedOut) {
  struct Case {
    double kbps;
    std::optional<base::Duration> since_rebuild;
    bool rebuilt;
  } cases[] = {
      {4000, std::nullopt, false},  // within 3/4 .. 4/3 of the running 4500
      {3000, std::nullopt, true},  {3000, 1s, false}, {3000, 2s, true},
      {6500, 9s, false},           {6500, 10s, true},
  };
  for (const auto& c : cases) {
    MediaFixture f;
    f.run_with({1920, 100, 60, 4500});
    // With in-place changes marked as refused, the pass goes straight to the rebuild decision, so
    // the number of calls is 1 or 0.
    f.shared->bitrate_in_place_refused.store(true);
    f.shared->rate_controller.lock()->set_stats_rtt(f.clock.now(), 3);  // lifts the ceiling
    if (c.since_rebuild) f.shared->last_rebuild.set(f.clock.now() - *c.since_rebuild);
    want(f, 0, 60, c.kbps);
    pass(f);
    EXPECT_EQ(f.capture->calls.size(), c.rebuilt ? 1u : 0u) << c.kbps;
  }
}

// When the rebuild fails, the same pass restarts the stream with the wanted 3000 kbit/s. That
// restart succeeds with the wanted settings, so the back-off stays at zero.
TEST(StreamController, AFailedRebuildRestartsTheStream) {
  MediaFixture f;
  f.run_with({1920, 100, 60, 4500});
  f.shared->bitrate_in_place_refused.store(true);
  f.capture->rebuild_answers = {failed("the encoder is gone")};
  f.new_size = {1920, 1080};
  want(f, 0, 60, 3000);
  auto size = pass(f);
  ASSERT_TRUE(size);
  ASSERT_EQ(f.changes.size(), 1u);
  EXPECT_EQ(f.changes[0].bitrate_kbps, 3000u);
  EXPECT_EQ(f.shared->restart_backoff.lock()->backoff, base::Duration::zero());
}

TEST(StreamController, AFailedFrameRateChangeIsNotTriedAgainOnThisCapture) {
  MediaFixture f;
  f.run_with({1920, 100, 60, 4500});
  f.capture->frame_rate_answers = {failed("fixed rate")};
  want(f, 0, 30, 4500);
  pass(f);
  // The flag outlives the pass. The second pass still finds 60 fps running and 30 wanted, yet adds
  // no call to the list.
  EXPECT_TRUE(f.shared->frame_rate_refused.load());
  pass(f);
  EXPECT_EQ(f.capture->calls, (std::vector<std::string>{"set_frame_rate 30"}));
}

TEST(StreamController, RestartsAreSpacedAfterRepeatedFailures) {
  MediaFixture f;
  f.run_with({1920, 100, 60, 4500});
  // Rung 3 scales the picture to 75 %, which takes a restart and cannot be done on the running
  // encoder.
  want(f, 3, 15, 3000);
  const auto fail_all = [&] {
    // One answer for each start attempt of a pass. A shorter list would let a later attempt
    // succeed.
    for (int i = 0; i < 3; ++i) f.change_answers.push_back(Result<FrameSize>(tq::fail("boom")));
  };
  std::vector<long> backoffs;
  for (int round = 0; round < 3; ++round) {
    fail_all();  // wanted twice, then the fallback: no stream runs
    EXPECT_FALSE(pass(f));
    backoffs.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(f.shared->restart_backoff.lock()->backoff)
            .count());
    // No capture runs now: put one back as the fallback would have, then try again too soon.
    f.capture = std::make_shared<testing::ScriptedCapture>();
    // Running settings are needed again after the failed fallback; the wish for rung 3 still
    // stands, so only the back-off can hold this pass back.
    f.run_with({1920, 100, 60, 4500});
    const std::size_t before = f.changes.size();
    EXPECT_FALSE(pass(f));
    EXPECT_EQ(f.changes.size(), before) << "a restart before not_before";
    // 30 s is more than the longest delay reached here, 8 s, so the next round may restart again.
    f.clock.advance(30s);
  }
  EXPECT_EQ(backoffs, (std::vector<long>{2, 4, 8}));
  // A success with the wanted settings clears the back-off.
  auto size = pass(f);
  ASSERT_TRUE(size);
  EXPECT_FALSE(f.shared->restart_backoff.lock()->not_before);
}

// Two failures with the wanted 75 % lead to a third start at the old 100 %. The pass returns a
// size because a stream runs, but the back-off is still 2 s: a fallback does not count as reaching
// the wanted settings.
TEST(StreamController, FallsBackToTheSettingsItRanWith) {
  MediaFixture f;
  f.run_with({1920, 100, 60, 4500});
  want(f, 3, 15, 3000);
  f.change_answers = {Result<FrameSize>(tq::fail("a")), Result<FrameSize>(tq::fail("b")),
                      FrameSize{1920, 1080}};
  auto size = pass(f);
  ASSERT_TRUE(size);
  ASSERT_EQ(f.changes.size(), 3u);
  EXPECT_EQ(f.changes[0].scale_percent, 75u);
  EXPECT_EQ(f.changes[2].scale_percent, 100u);  // the fallback
  EXPECT_EQ(f.shared->restart_backoff.lock()->backoff, 2s);
}

class RecordingChannel final : public TextChannel {
 public:
  std::vector<std::string> texts;
  boost::asio::awaitable<Result<void>> send_text(std::string text) override {
    // Stores the message and completes without suspending, so the text can be read as soon as the
    // controller has sent it.
    texts.push_back(std::move(text));
    co_return Result<void>{};
  }
};

// The 1440 x 810 reported to the viewer is 75 % of 1920 x 1080, and the window source 42 shows up
// as active_window with active_display 0.
TEST(StreamController, TellsTheViewerTheNewSizeAndEndsAfterStop) {
  MediaFixture f;
  auto channel = std::make_shared<RecordingChannel>();
  f.shared->control_channel.set(channel);
  f.shared->source.set(platform::CaptureSource::window(42));
  f.run_with({1920, 100, 60, 4500});
  want(f, 3, 15, 3000);  // 75 %: a restart
  f.new_size = {1440, 810};
  auto fut = boost::asio::co_spawn(f.io, stream_controller(f.shared), boost::asio::use_future);
  f.shared->stream_wake.notify();
  f.io.restart();
  while (channel->texts.empty()) f.io.run_one();
  EXPECT_EQ(channel->texts[0],
            R"({"type":"SourceChanged","payload":{"active_display":0,"active_window":42,)"
            R"("stream_width":1440,"stream_height":810}})");
  // A wake after stop ends the task without a pass.
  want(f, 4, 15, 1000);
  // The flag is set before the wake, so the task finds it when it resumes. The new wish for rung 4
  // gives a pass something to change; the count staying at 1 therefore shows that none ran.
  f.shared->stop_requested.store(true);
  f.shared->stream_wake.notify();
  while (fut.wait_for(0s) != std::future_status::ready) f.io.run_one();
  EXPECT_EQ(f.changes.size(), 1u);
}

}  // namespace
}  // namespace tq::core::session
