/*
 * Checks how captures are started, replaced and retried, with scripted captures and a manual clock
 * in place of a real screen and real time. The fixture's `start_capture` hook records each start
 * and answers from a script, a ring buffer collects the log and a recording channel collects what
 * the viewer is sent. Tests queue answers or set flags on the newest capture, run one task or tick
 * to its end, then compare starts, back-off, log lines and messages. Because time moves only
 * through `f_.clock`, the retry spacing can be checked to the millisecond.
 */
#include "tq-core/session/capture_changes.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "tq-base/log.hpp"
#include "tq-core/lossless/lossless_tiles.hpp"
#include "tq-core/session/session_tick.hpp"
#include "tq-core/session/tests/scripted_capture.hpp"
#include "tq-proto/control.hpp"

namespace tq::core::session {
namespace {

using namespace std::chrono_literals;
using platform::CaptureSettings;
using testing::failed;
using testing::ScriptedCapture;

// Accepts a message at once and keeps it, so tests can count messages and compare their exact
// text.
class RecordingChannel final : public TextChannel {
 public:
  std::vector<std::string> texts;
  boost::asio::awaitable<Result<void>> send_text(std::string text) override {
    texts.push_back(std::move(text));
    co_return Result<void>{};
  }
};

// Starts of captures answer, in order, the scripted results (a new ScriptedCapture when the
// list runs out).
class CaptureChangesTest : public ::testing::Test {
 protected:
  explicit CaptureChangesTest(proto::QualityPreset preset = proto::QualityPreset::balanced())
      : f_(preset) {
    base::set_log_filter("debug");
    // The logger outlives the fixture, so the destructor has to take this sink out again;
    // otherwise the sinks of finished tests would pile up on it.
    base::logger("tq_core::session")->sinks().push_back(log_);
    f_.shared->control_channel.set(channel_);
    f_.shared->hooks.start_capture =
        [this](platform::CaptureSource source, CaptureSettings settings,
               platform::FrameSink sink) -> Result<std::shared_ptr<SessionCapture>> {
      // Recorded before the scripted answer is looked at, so `starts_` counts failed tries too
      // while `captures_` holds successful starts alone. After a failure the same index no longer
      // means the same start in both.
      starts_.push_back(settings);
      sources_.push_back(source);
      sinks_.push_back(std::move(sink));
      if (!start_answers_.empty()) {
        auto failure = start_answers_.front();
        start_answers_.pop_front();
        if (failure) return fail(*failure);
      }
      auto capture = std::make_shared<ScriptedCapture>();
      capture->size = next_size_;
      capture->source = next_source_;
      // Deliberately not a whole number of kbps, so that the rounding shows in the running
      // settings.
      capture->reported_bps = 2'999'600;
      // Copied when the capture is made, so a test must fill `frame_rate_answers_` before the
      // change that starts it.
      capture->frame_rate_answers = frame_rate_answers_;
      captures_.push_back(capture);
      return std::shared_ptr<SessionCapture>(capture);
    };
    f_.shared->hooks.list_monitor_entries = [] {
      std::vector<platform::sys::MonitorEntry> m(2);
      m[0].number = 1;
      m[0].rect = {0, 0, 1920, 1080};
      m[1].number = 2;
      // Given by its edges: from x 1920 to 4480 is 2560 wide. It is primary although it comes
      // second, so a test can tell the primary from the first in the list.
      m[1].rect = {1920, 0, 4480, 1440};
      m[1].primary = true;
      return m;
    };
  }
  ~CaptureChangesTest() override {
    auto& sinks = base::logger("tq_core::session")->sinks();
    // `remove` only shifts the remaining sinks forward; `erase` then drops the tail.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
    base::set_log_filter("info");
  }
  Result<FrameSize> change(CaptureSettings wanted) {
    return f_.run(change_locked(f_.shared, wanted));
  }
  // Holds `capture_lock` across the change, as the stream controller's pass does. The arguments
  // are taken by value so that they live in the coroutine's own frame.
  static boost::asio::awaitable<Result<FrameSize>> change_locked(std::shared_ptr<SessionShared> s,
                                                                 CaptureSettings wanted) {
    auto guard = co_await s->capture_lock.lock();
    co_return co_await apply_capture_change(s, wanted);
  }
  int count_logs(std::string_view part) {
    int n = 0;
    for (const auto& l : log_->last_formatted()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> warnings_with(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : log_->last_formatted()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  testing::MediaFixture f_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  // An entry without a value stands for a start that works, which lets a script place a success
  // between failures.
  std::deque<std::optional<std::string>> start_answers_;  // a failure text, or a start
  std::deque<platform::ChangeOutcome> frame_rate_answers_;
  std::vector<CaptureSettings> starts_;
  std::vector<platform::CaptureSource> sources_;
  std::vector<platform::FrameSink> sinks_;
  std::vector<std::shared_ptr<ScriptedCapture>> captures_;
  // The size of the stream, kept apart from the source's size below because a larger display can
  // be streamed at a smaller size.
  FrameSize next_size_{1920, 1080};
  std::optional<FrameSize> next_source_{{1920, 1080}};
  // Holds the last 200 lines; a test that logs more would lose the oldest, and its counts would
  // come out short.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
};

class CustomPresetTest : public CaptureChangesTest {
 protected:
  CustomPresetTest() : CaptureChangesTest(proto::QualityPreset::custom(25, 3000)) {}
};

// The wanted 15 fps lies below the preset's 25, so the capture starts at 25 and is then asked for
// 15. The scripted refusal must leave a working stream, recorded at the 25 fps it really has.
TEST_F(CustomPresetTest, StartsAtThePresetRateThenLowersItToTheWantedOne) {
  f_.shared->source.set(platform::CaptureSource::display(7));  // no such number: the primary
  frame_rate_answers_ = {failed("the encoder is busy")};
  auto size = change({1920, 100, 15, 3000});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (FrameSize{1920, 1080}));
  EXPECT_EQ(starts_.at(0).fps, 25u);
  EXPECT_EQ(captures_[0]->calls, (std::vector<std::string>{"set_frame_rate 15"}));
  EXPECT_EQ(count_logs("The new stream for viewer-7 keeps 25 fps: the encoder is busy"), 1);
  EXPECT_TRUE(f_.shared->frame_rate_refused.load());
  EXPECT_TRUE(f_.shared->capture_wanted.load());
  EXPECT_EQ(f_.shared->capture_sequence.load(), 1u);
  EXPECT_EQ(f_.shared->capture.get(), captures_[0]);
  auto running = f_.shared->running_settings.get();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->fps, 25u);
  EXPECT_EQ(running->bitrate_kbps, 3000u) << "the encoder's 2,999,600 bit/s, rounded";
  EXPECT_EQ(f_.shared->desktop_area.read(), (platform::DesktopRect{1920, 0, 2560, 1440}));

  // Without a scripted refusal the same request goes through, as the recorded 15 fps shows.
  frame_rate_answers_ = {};
  ASSERT_TRUE(change({1920, 100, 15, 3000}));
  EXPECT_FALSE(f_.shared->frame_rate_refused.load()) << "a new change clears the refusal";
  EXPECT_EQ(f_.shared->running_settings.get()->fps, 15u);
  EXPECT_EQ(f_.shared->capture_sequence.load(), 2u);

  ASSERT_TRUE(change({1920, 100, 25, 3000}));
  EXPECT_TRUE(captures_[2]->calls.empty()) << "the wanted rate is the start rate";
}

// The old capture and its settings must be gone after a failed start, so that nobody takes them
// for a running stream. The script holds one failure, so the third change works and clears the
// error.
TEST_F(CaptureChangesTest, AFailedStartLeavesTheSlotEmptyAndShowsItsError) {
  ASSERT_TRUE(change({1920, 100, 60, 4500}));
  start_answers_ = {"No such display"};
  auto size = change({1920, 100, 60, 4500});
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().display(), "No such display");
  EXPECT_EQ(f_.shared->last_video_error.get(), "No such display");
  EXPECT_FALSE(f_.shared->capture.get());
  EXPECT_FALSE(f_.shared->running_settings.get());
  ASSERT_TRUE(change({1920, 100, 60, 4500}));
  EXPECT_FALSE(f_.shared->last_video_error.get());
  EXPECT_TRUE(channel_->texts.empty()) << "a change alone tells the viewer nothing";
}

TEST_F(CaptureChangesTest, AChangeStartsANewTileEpochAndAttachesTheState) {
  auto state = std::make_shared<platform::StillTileState>(nullptr, f_.clock);
  auto record = std::make_shared<lossless::LosslessTiles>(
      state, std::make_shared<async::Wake>(),
      lossless::TileSinks{lossless::TileSink(nullptr), lossless::TileSink(nullptr)}, "viewer-7",
      f_.clock);
  f_.shared->lossless.set(record);
  ASSERT_TRUE(change({1920, 100, 60, 4500}));
  // The tile record, the capture and the shared state must agree on sequence 1, the number of this
  // first change; a mismatch would mix tiles of two captures.
  EXPECT_EQ(record->attached_sequence.load(), 1u);
  ASSERT_EQ(captures_[0]->attached.size(), 1u);
  EXPECT_EQ(captures_[0]->attached[0].second, 1u);
  EXPECT_EQ(state->f.epoch, 1u);
  f_.shared->lossless.set(nullptr);
}

// Three failures use up the script, so the fourth start works. It has to reset the back-off and
// send one `SourceChanged` for the window source.
TEST_F(CaptureChangesTest, RestartsAreSpacedAndASuccessTellsTheViewer) {
  start_answers_ = {"busy", "busy", "busy"};
  f_.shared->source.set(platform::CaptureSource::window(918));
  f_.run(capture_restart_task(f_.shared));
  EXPECT_TRUE(starts_.empty()) << "nothing ran yet, so nothing restarts";

  // Set by hand because no change has succeeded yet; a successful one would have set it.
  f_.shared->capture_wanted = true;
  for (int i = 0; i < 3; ++i) {
    f_.run(capture_restart_task(f_.shared));
    f_.run(capture_restart_task(f_.shared));  // not due yet: nothing
    // Advances by exactly the current back-off, so the next round also shows that a try is due at
    // the limit itself and not just after it.
    f_.clock.advance(f_.shared->restart_backoff.get().backoff);
  }
  EXPECT_EQ(starts_.size(), 3u);
  auto lines = warnings_with("is still not running (busy); next try in");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("next try in 2 s"), std::string::npos);
  EXPECT_NE(lines[1].find("next try in 4 s"), std::string::npos);
  EXPECT_NE(lines[2].find("next try in 8 s"), std::string::npos);

  next_size_ = {1280, 720};
  f_.run(capture_restart_task(f_.shared));
  EXPECT_EQ(count_logs("The stream for viewer-7 runs again at 1280x720"), 1);
  EXPECT_EQ(f_.shared->restart_backoff.get().backoff, base::Duration::zero());
  ASSERT_EQ(channel_->texts.size(), 1u);
  EXPECT_EQ(channel_->texts[0],
            R"({"type":"SourceChanged","payload":{"active_display":0,"active_window":918,)"
            R"("stream_width":1280,"stream_height":720}})");
  // A flag left set would block later restarts, as the end of the stall test shows.
  EXPECT_FALSE(f_.shared->capture_restart_running.load());

  f_.run(capture_restart_task(f_.shared));
  EXPECT_EQ(starts_.size(), 4u) << "a capture runs: nothing to do";
}

// The stream starts each time but stalls again, so a successful start must not clear the spacing
// here; otherwise a capture that never delivers would be restarted without pause. The waits double
// up to 16 s and then stay at the 30 s cap.
TEST_F(CaptureChangesTest, StallRestartsLengthenTheSpacingEvenWhenTheyWork) {
  ASSERT_TRUE(change({1920, 100, 60, 4500}));
  for (base::Duration want : {2s, 4s, 8s, 16s, 30s, 30s}) {
    f_.shared->capture.get();
    captures_.back()->stalled = true;
    f_.run(capture_watch_task(f_.shared));
    EXPECT_EQ(f_.shared->restart_backoff.get().backoff, want);
    const auto started = starts_.size();
    // The new capture stalls as well, so the spacing is the one thing that can hold back the next
    // restart.
    captures_.back()->stalled = true;
    f_.clock.advance(want - 1ms);
    f_.run(capture_watch_task(f_.shared));
    EXPECT_EQ(starts_.size(), started) << "not due yet";
    // The last millisecond makes the restart due for the next round.
    f_.clock.advance(1ms);
  }
  EXPECT_EQ(count_logs("The stream for viewer-7 sends no frames although it has a picture; "
                       "starting it again"),
            6);
  EXPECT_EQ(channel_->texts.size(), 6u);

  f_.shared->capture_restart_running = true;  // a restart is at work
  captures_.back()->stalled = true;
  f_.run(capture_watch_task(f_.shared));
  // One start from the first change and six from the loop; while the flag is set neither task adds
  // another.
  EXPECT_EQ(starts_.size(), 7u);
  f_.run(capture_restart_task(f_.shared));
  EXPECT_EQ(starts_.size(), 7u);
}

// Covers three outcomes of a reported resize: the source has its old size, a new size, or the
// start fails. The first must be spaced, or a display that keeps reporting a change would restart
// the stream again and again.
TEST_F(CaptureChangesTest, AResizeThatFindsTheOldSizeIsSpacedAndARealOneClearsIt) {
  ASSERT_TRUE(change({1920, 100, 60, 4500}));
  captures_.back()->resized = true;
  f_.run(capture_refresh_task(f_.shared));
  EXPECT_EQ(count_logs("The display for viewer-7 reported a new size, but a new stream finds the "
                       "one it had (1920x1080); next try in 2 s at the earliest"),
            1);
  captures_.back()->resized = true;
  f_.clock.advance(2s);
  // The source grows while the stream stays at 1920x1080, so the comparison has to use the
  // source's size; by the stream's size this would look like no change.
  next_source_ = FrameSize{2560, 1440};
  next_size_ = {1920, 1080};
  f_.run(capture_refresh_task(f_.shared));
  EXPECT_EQ(count_logs("The display for viewer-7 changed size; streaming 1920x1080 now"), 1);
  EXPECT_EQ(f_.shared->restart_backoff.get().backoff, base::Duration::zero());

  captures_.back()->resized = true;
  start_answers_ = {"gone"};
  // The clock need not move, since the real resize before cleared the back-off; for the same
  // reason the failure starts again at 2 s.
  f_.run(capture_refresh_task(f_.shared));
  EXPECT_EQ(count_logs("The stream for viewer-7 did not start at the display's new size (gone); "
                       "next try in 2 s"),
            1);
  // Both restarts that worked told the viewer, even the one at the old size; the failed one sent
  // nothing.
  EXPECT_EQ(channel_->texts.size(), 2u);
}

// The session's own tick, once a second on the manual clock, over a capture that went away
// and cannot start again: each Stats names the failure, the tick tries again 2, 4 and 8 s
// after each failed try and no sooner, and the Stats go on.
TEST_F(CaptureChangesTest, TicksShowTheVideoErrorAndRestartTwoFourAndEightSecondsApart) {
  ASSERT_TRUE(change({1920, 100, 60, 4500}));
  // Empties the slot alone: the earlier change left the capture wanted, which is what makes the
  // tick try again.
  f_.shared->capture.set(nullptr);  // the capture went away
  // More failures than 16 ticks can use, so no start succeeds by running off the end of the
  // script.
  start_answers_.assign(20, std::string("No such display"));
  auto feedback = std::make_shared<media_feedback::FeedbackStats>();
  // Kept outside the loop because the tick count and the previous report's figures carry over from
  // one tick to the next.
  UpkeepState state(f_.clock.now());
  const auto first = f_.clock.now();
  std::vector<int> tried_at;  // seconds after the first tick's second
  for (int second = 1; second <= 16; ++second) {
    f_.clock.advance(1s);
    const std::size_t starts = starts_.size();
    const std::size_t texts = channel_->texts.size();
    f_.run(stream_upkeep(f_.shared, feedback, nullptr, state));
    if (starts_.size() != starts) tried_at.push_back(second);
    ASSERT_EQ(channel_->texts.size(), texts + 1) << "one Stats each second, at " << second;
    auto parsed = proto::parse_control_message(channel_->texts.back());
    ASSERT_TRUE(parsed);
    const auto& stats = std::get<proto::control::Stats>(*parsed).stats;
    // The first try runs beside the tick that spawned it: its failure shows from the next one.
    if (second > 1) {
      EXPECT_EQ(stats.video_error, "No such display") << "at " << second;
    }
  }
  // The first tick tries at once; waits of 2, 4 and 8 s then give 1 + 2 = 3, 3 + 4 = 7 and 7 + 8 =
  // 15. The next wait of 16 s would end at 31, past the loop.
  EXPECT_EQ(tried_at, (std::vector<int>{1, 3, 7, 15}));
  EXPECT_EQ(f_.clock.now() - first, 16s);
  auto lines = warnings_with("The stream for viewer-7 is still not running (No such display)");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("next try in 2 s"), std::string::npos);
  EXPECT_NE(lines[1].find("next try in 4 s"), std::string::npos);
  EXPECT_NE(lines[2].find("next try in 8 s"), std::string::npos);
  EXPECT_NE(lines[3].find("next try in 16 s"), std::string::npos);
}

}  // namespace
}  // namespace tq::core::session
