/*
 * Runs the whole overlay task against a scripted capture and two fake channels, and checks how it
 * starts and ends. A test queues channel events, calls `start` to run the task until it has to
 * wait, looks at the session's record, then causes an end and calls `run_to_end`. Besides the
 * state left behind, the session's log lines are compared, since they are what tells a fed overlay
 * from one with video alone.
 */
#include "tq-core/lossless/lossless_task.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "tq-base/log.hpp"
#include "tq-core/lossless/tests/fake_tile_channel.hpp"
#include "tq-core/session/tests/scripted_capture.hpp"

namespace tq::core::lossless {
namespace {

using namespace std::chrono_literals;
using testing::FakeTileChannel;

// The log sink is added to a logger looked up by name, which outlives the test, so the destructor
// has to take it out again and put the filter back to "info".
class LosslessTaskTest : public ::testing::Test {
 protected:
  LosslessTaskTest() {
    base::set_log_filter("debug");
    base::logger("tq_core::session")->sinks().push_back(log_);
  }
  ~LosslessTaskTest() override {
    auto& sinks = base::logger("tq_core::session")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
    base::set_log_filter("info");
  }
  // `poll` runs only what is ready and then returns, which leaves the task suspended in its waits
  // for the test to inspect. `restart` is needed because an io_context that ran out of work stays
  // stopped. The 40 is the measured round trip in ms.
  void start() {
    task_ = boost::asio::co_spawn(f_.io, run_lossless_tiles(40, f_.shared, tiles_, sync_),
                                  boost::asio::use_future);
    f_.io.restart();
    f_.io.poll();
  }
  // `run` blocks until no work is left, so call this only after something that ends the task.
  // `get` then rethrows whatever the task threw.
  void run_to_end() {
    f_.io.restart();
    f_.io.run();
    task_.get();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : log_->last_formatted()) {
      if (l.find("tiles") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  session::testing::MediaFixture f_;
  std::shared_ptr<FakeTileChannel> tiles_ = std::make_shared<FakeTileChannel>();
  std::shared_ptr<FakeTileChannel> sync_ = std::make_shared<FakeTileChannel>();
  std::future<void> task_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
};

TEST_F(LosslessTaskTest, RunsUntilTheViewerClosesEitherChannel) {
  f_.run_with({1920, 100, 60, 4500});
  f_.shared->capture_sequence = 5;
  tiles_->deliver(TileChannelEvent::kOpen);
  sync_->deliver(TileChannelEvent::kOpen);
  start();

  auto record = f_.shared->lossless.get();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->attached_sequence.load(), 5u);
  ASSERT_EQ(f_.capture->attached.size(), 1u);
  EXPECT_EQ(f_.capture->attached[0].first, record->still_tiles);
  // The generation handed to the capture: the record's first `reset_lossless` raised it from 0 to
  // 1.
  EXPECT_EQ(f_.capture->attached[0].second, 1u);
  {
    std::lock_guard lock(record->still_tiles->mutex);
    EXPECT_GT(record->still_tiles->f.budget_bps, 0u);
  }

  sync_->deliver(TileChannelEvent::kMessage);  // read and thrown away
  sync_->deliver(TileChannelEvent::kClose);
  run_to_end();
  // The test's own pointer keeps the record alive after the session let go of it, so its final
  // state can still be read.
  EXPECT_TRUE(record->ended.get());
  EXPECT_FALSE(f_.shared->lossless.get());
  EXPECT_EQ(tiles_->closed, 1);
  EXPECT_EQ(sync_->closed, 1);
  {
    std::lock_guard lock(record->still_tiles->mutex);
    EXPECT_TRUE(record->still_tiles->f.stopped) << "the worker is told to end";
  }
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].find("Viewer viewer-7 takes lossless tiles of what stands still"),
            std::string::npos);
  EXPECT_NE(l[1].find("Lossless tiles for viewer-7 ended"), std::string::npos);
}

// A refused attach does not end the overlay: the record stays in the session until the session
// itself ends, and only the log line differs.
TEST_F(LosslessTaskTest, ACaptureThatCannotFeedTilesLeavesVideoAlone) {
  f_.run_with({1920, 100, 60, 4500});
  f_.capture->attach_answer = false;
  tiles_->deliver(TileChannelEvent::kOpen);
  sync_->deliver(TileChannelEvent::kOpen);
  start();
  ASSERT_TRUE(f_.shared->lossless.get());
  // The session ends: its loop takes the record out and signals it.
  f_.shared->stop_requested = true;
  auto record = f_.shared->lossless.get();
  f_.shared->lossless.set(nullptr);
  signal_lossless(*record);
  run_to_end();
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].find("Viewer viewer-7 takes lossless tiles, but this stream cannot feed them; "
                      "video alone"),
            std::string::npos);
  EXPECT_EQ(tiles_->closed, 1);
}

// `run_with` is not called, so there is no capture to attach to. The overlay starts all the same
// and logs the usual line.
TEST_F(LosslessTaskTest, WithoutACaptureNothingIsAttached) {
  tiles_->deliver(TileChannelEvent::kOpen);
  sync_->deliver(TileChannelEvent::kOpen);
  start();
  auto record = f_.shared->lossless.get();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->attached_sequence.load(), kNoCaptureSequence) << "no fences";
  tiles_->deliver(TileChannelEvent::kClose);
  run_to_end();
  EXPECT_NE(lines()[0].find("Viewer viewer-7 takes lossless tiles of what stands still"),
            std::string::npos);
}

TEST_F(LosslessTaskTest, AChannelThatNeverOpensEndsTheOverlayQuietly) {
  struct Case {
    const char* name;
    bool stop;  // else "tiles-sync" closes before it opened
  };
  for (Case c : {Case{"the session stops", true}, Case{"tiles-sync closes", false}}) {
    SCOPED_TRACE(c.name);
    tiles_ = std::make_shared<FakeTileChannel>();
    sync_ = std::make_shared<FakeTileChannel>();
    // The fixture is shared by both cases, so the stop request of the first must be withdrawn
    // before the second starts.
    f_.shared->stop_requested = false;
    tiles_->deliver(TileChannelEvent::kOpen);
    start();
    if (c.stop) {
      f_.shared->stop_requested = true;
      // The manual clock has to move a full 250 ms, or the wait for "tiles-sync" would not look at
      // the session again and `run_to_end` would hang.
      f_.clock.advance(250ms);  // the next look at the session
    } else {
      sync_->deliver(TileChannelEvent::kClose);
    }
    run_to_end();
    EXPECT_EQ(tiles_->closed, 1);
    EXPECT_EQ(sync_->closed, 1);
    EXPECT_FALSE(f_.shared->lossless.get());
  }
  // Covers both cases, since they log to the same sink: an overlay that never began reports
  // neither a start nor an end.
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace tq::core::lossless
