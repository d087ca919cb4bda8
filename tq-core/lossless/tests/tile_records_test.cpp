/*
 * Checks the path of tile records from the state's outbox to the two channels, and the operations
 * that reset, end, throttle and measure the overlay. No worker runs here: the tests put messages
 * and values into the state themselves, then call `send_tile_batch` to number and queue them and
 * `send_queued_updates` to send what waits for "tiles". Fake channels keep the encoded bytes,
 * which `fields` reads back for comparison. Time comes from a manual clock, so repeat and report
 * intervals are exact.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "tq-base/log.hpp"
#include "tq-core/lossless/lossless_tiles.hpp"
#include "tq-core/lossless/tests/fake_tile_channel.hpp"

namespace tq::core::lossless {
namespace {

using namespace std::chrono_literals;
using proto::TileRect;
using testing::fields;
using testing::RecordFields;
namespace tiles = proto::tiles;

// `state_`, `wake_` and both channels are shared with `record_`, so a test can prepare them from
// outside and see what the calls did to them. `notified_` counts the state's notify callbacks,
// which are separate from its `wake_count`. The log sink must leave the named logger again at the
// end.
class TileRecordsTest : public ::testing::Test {
 protected:
  TileRecordsTest() {
    base::set_log_filter("debug");
    base::logger("tq_core::lossless")->sinks().push_back(log_);
  }
  ~TileRecordsTest() override {
    auto& sinks = base::logger("tq_core::lossless")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
    base::set_log_filter("info");
  }

  // Stands in for the worker: messages enter the outbox unnumbered, under the state's mutex.
  void queue(std::initializer_list<proto::TileMessage> messages) {
    std::lock_guard lock(state_->mutex);
    for (const auto& m : messages) state_->f.outbox.push_back(m);
  }
  // One pass of the video sender; without a frame it can still drain the outbox and repeat a
  // fence.
  void batch(std::optional<FencedFrame> frame = std::nullopt) {
    testing::run(io_, send_tile_batch(record_, frame));
  }
  void send_updates() { testing::run(io_, send_queued_updates(record_, TileSink(tiles_))); }
  std::vector<RecordFields> taken(const testing::FakeTileChannel& ch) {
    std::vector<RecordFields> out;
    for (const auto& r : ch.taken) out.push_back(fields(r));
    return out;
  }
  std::vector<std::string> logs() { return log_->last_formatted(); }
  int count_logs(std::string_view part) {
    int n = 0;
    for (const auto& l : log_->last_formatted()) n += l.find(part) != std::string::npos;
    return n;
  }
  void set_epoch(std::uint32_t e) {
    std::lock_guard lock(state_->mutex);
    state_->f.epoch = e;
  }

  boost::asio::io_context io_;
  base::ManualClock clock_;
  int notified_ = 0;
  std::shared_ptr<platform::StillTileState> state_ =
      std::make_shared<platform::StillTileState>([this] { ++notified_; }, clock_);
  std::shared_ptr<async::Wake> wake_ = std::make_shared<async::Wake>();
  std::shared_ptr<testing::FakeTileChannel> tiles_ = std::make_shared<testing::FakeTileChannel>();
  std::shared_ptr<testing::FakeTileChannel> sync_ = std::make_shared<testing::FakeTileChannel>();
  std::shared_ptr<LosslessTiles> record_ = std::make_shared<LosslessTiles>(
      state_, wake_, TileSinks{TileSink(tiles_), TileSink(sync_)}, "viewer-1", clock_);
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
};

TEST_F(TileRecordsTest, NumbersEveryRecordAsItLeavesTheOutbox) {
  queue({tiles::Reset{0, 640, 480}, tiles::Invalidate{TileRect{0, 0, 64, 64}, 0},
         tiles::Refresh{TileRect{0, 0, 128, 64}, 0},
         tiles::Update{std::vector<std::uint8_t>(40000, 7), TileRect{0, 0, 64, 64}, 0},
         tiles::Update{std::vector<std::uint8_t>(16359, 8), TileRect{64, 0, 64, 64}, 0},
         tiles::RefreshEnd{0}});
  batch();
  auto sync = taken(*sync_);
  ASSERT_EQ(sync.size(), 2u);
  EXPECT_EQ(sync[0].kind, 3);
  EXPECT_EQ(sync[0].a, 1u);
  EXPECT_EQ(sync[0].b, 0u);
  EXPECT_EQ(sync[1].kind, 2);
  EXPECT_EQ(sync[1].a, 2u);
  EXPECT_EQ(sync[1].b, 0u);
  // Two sync records of 21 bytes each: the 13-byte header, then cseq and upto with 4 bytes each.
  EXPECT_EQ(record_->sent_bytes.load(), 42u);
  EXPECT_TRUE(wake_->pending()) << "updates wait for the send loop";

  send_updates();
  auto upd = taken(*tiles_);
  ASSERT_EQ(upd.size(), 6u);
  EXPECT_EQ(upd[0].kind, 5);
  EXPECT_EQ(upd[0].a, 0u) << "a Refresh carries the seq of the last Update before it";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(upd[i].kind, 1);
    EXPECT_EQ(upd[i].a, 1u);
    EXPECT_EQ(upd[i].b, 2u) << "queued after sync record 2";
    EXPECT_EQ(upd[i].part, i - 1);
    EXPECT_EQ(upd[i].parts, 3);
  }
  // A full piece is 16,359 bytes of data behind 25 bytes of header: 13 common, seq 4, part 2,
  // parts 2 and after 4.
  EXPECT_EQ(upd[1].size, 16384u);
  // The 40,000 bytes split into 16,359 + 16,359 + 7,282, so the last record is 7,307 bytes long.
  EXPECT_EQ(upd[3].size, 40000u - 2 * 16359 + 25);
  EXPECT_EQ(upd[4].a, 2u);
  EXPECT_EQ(upd[4].parts, 1) << "16,359 bytes are one piece";
  EXPECT_EQ(upd[4].size, 16384u);
  EXPECT_EQ(upd[5].kind, 6);
  EXPECT_EQ(upd[5].a, 2u);
  EXPECT_EQ(record_->queues.update_bytes, 0u);
  // Refresh and RefreshEnd take 17 bytes each, header and seq. Together with the 42 sync bytes the
  // total is 56,535.
  EXPECT_EQ(record_->sent_bytes.load(), 42u + 17 + 40000 + 3 * 25 + 16384 + 17);

  // One byte more than a piece gives two.
  queue({tiles::Update{std::vector<std::uint8_t>(16360, 9), TileRect{0, 0, 64, 64}, 0}});
  batch();
  send_updates();
  EXPECT_EQ(tiles_->taken.size(), 8u);
}

TEST_F(TileRecordsTest, FencesTieTheOverlayToTheAttachedCapturesFrames) {
  record_->attached_sequence = 4;
  batch(FencedFrame{4, 1000});
  batch(FencedFrame{4, 4000});
  batch(FencedFrame{3, 7000});  // a capture that was replaced
  clock_.advance(99ms);
  batch();  // too soon to repeat
  clock_.advance(1ms);
  queue({tiles::Update{std::vector<std::uint8_t>(10, 1), TileRect{0, 0, 64, 64}, 0}});
  batch();  // 100 ms since the last fence: repeated with the current seq
  // The last fence belongs to epoch 0, so it may not be repeated for epoch 1, however long ago it
  // was sent; the next fence needs a frame.
  set_epoch(1);
  clock_.advance(1s);
  batch();  // a new epoch without frames: nothing
  batch(FencedFrame{4, 9000});

  struct Want {
    std::uint32_t epoch, cseq, upto, from, rtp;
  };
  // `from` is the timestamp of the epoch's first fenced frame: 1000 stays through epoch 0 and 9000
  // opens epoch 1. `rtp` follows the latest frame, while cseq and upto run on across epochs. The
  // third row is the repeat, with upto raised to 1 by the Update queued just before it.
  const std::vector<Want> want = {
      {0, 1, 0, 1000, 1000}, {0, 2, 0, 1000, 4000}, {0, 3, 1, 1000, 4000}, {1, 4, 1, 9000, 9000}};
  auto got = taken(*sync_);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, 4) << i;
    EXPECT_EQ(got[i].epoch, want[i].epoch) << i;
    EXPECT_EQ(got[i].a, want[i].cseq) << i;
    EXPECT_EQ(got[i].b, want[i].upto) << i;
    EXPECT_EQ(got[i].from, want[i].from) << i;
    EXPECT_EQ(got[i].rtp, want[i].rtp) << i;
  }
}

TEST_F(TileRecordsTest, NoCaptureAttachedMeansNoFence) {
  // Sequence 0 is an ordinary capture number; "none attached" is the largest 64-bit value, so the
  // two do not match.
  batch(FencedFrame{0, 1000});
  EXPECT_TRUE(sync_->taken.empty());
}

TEST_F(TileRecordsTest, AFullSyncChannelKeepsTheRestInOrderAndHoldsTheFence) {
  record_->attached_sequence = 1;
  for (std::uint16_t i = 0; i < 5; ++i) {
    queue({tiles::Invalidate{TileRect{static_cast<std::uint16_t>(64 * i), 0, 64, 64}, 0}});
  }
  sync_->room = 2;
  // Records 1 and 2 fit and 3 to 5 stay queued. A fence sent now would overtake them, so none is
  // made for timestamp 500.
  batch(FencedFrame{1, 500});
  EXPECT_EQ(sync_->taken.size(), 2u);
  ASSERT_EQ(record_->queues.sync_queue.size(), 3u);
  EXPECT_EQ(fields(record_->queues.sync_queue.front()).a, 3u);
  EXPECT_FALSE(record_->queues.last_fence);

  sync_->room = INT_MAX;
  batch(FencedFrame{1, 800});
  auto got = taken(*sync_);
  ASSERT_EQ(got.size(), 6u);
  // Numbers are given once, when queued: 3 to 5 go out unchanged after the delay, and the fence
  // for the newer frame takes 6.
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].a, i + 1);
  EXPECT_EQ(got[5].kind, 4);
  EXPECT_EQ(got[5].rtp, 800u);
}

TEST_F(TileRecordsTest, AFailedSendEndsTheOverlay) {
  struct Case {
    const char* name;
    bool on_sync;
  };
  for (Case c : {Case{"tiles-sync", true}, Case{"tiles", false}}) {
    SCOPED_TRACE(c.name);
    auto tiles = std::make_shared<testing::FakeTileChannel>();
    auto sync = std::make_shared<testing::FakeTileChannel>();
    auto record = std::make_shared<LosslessTiles>(
        state_, wake_, TileSinks{TileSink(tiles), TileSink(sync)}, "viewer-1", clock_);
    (c.on_sync ? sync : tiles)->fail_text = "Closed";
    {
      std::lock_guard lock(state_->mutex);
      // Both cases use one state, and the first leaves it stopped when its overlay ends, so the
      // flag is cleared for the second.
      state_->f.stopped = false;
    }
    queue({tiles::Invalidate{TileRect{0, 0, 64, 64}, 0},
           tiles::Update{std::vector<std::uint8_t>(10, 1), TileRect{0, 0, 64, 64}, 0}});
    testing::run(io_, send_tile_batch(record, std::nullopt));
    // After a failure on "tiles-sync" the sinks are already gone and this is skipped; in the other
    // case the sync record went through and the failure comes here.
    if (auto sinks = record->sinks.get()) {
      testing::run(io_, send_queued_updates(record, sinks->tiles_sink));
    }
    EXPECT_TRUE(record->ended.get());
    EXPECT_FALSE(record->sinks.get());
    EXPECT_TRUE(state_->f.stopped);
    if (c.on_sync) {
      EXPECT_TRUE(record->queues.sync_queue.empty()) << "the refused record is dropped";
    } else {
      EXPECT_EQ(record->queues.update_queue.size(), 1u) << "the record stays queued";
    }
  }
  // One line per case, counted over both.
  EXPECT_EQ(count_logs("The tiles channel took no more (Closed); stopping"), 2);
}

TEST_F(TileRecordsTest, TheBacklogHoldsTheWorkerAndIsReportedOncePerLongStretch) {
  {
    std::lock_guard lock(state_->mutex);
    state_->f.budget_bps = 1'000'000;  // limit 16,384
    state_->f.pending_bytes = 20'000;
    state_->f.outbox.push_back(tiles::RefreshEnd{0});
    state_->f.outbox.push_back(tiles::Invalidate{TileRect{0, 0, 64, 64}, 0});  // not counted
  }
  record_->queues.update_bytes = 1000;
  tiles_->buffered = 20'000;
  const auto wakes = state_->wake_count();
  control_tile_backlog(*record_);
  // The channel's 20,000 bytes, 1,000 queued and 17 for the RefreshEnd still in the outbox. The
  // Invalidate goes to the other channel and adds nothing. The sum is over the limit, as the value
  // before it was, so the worker is not woken.
  EXPECT_EQ(state_->f.pending_bytes, 21'017u);
  EXPECT_EQ(state_->wake_count(), wakes);

  clock_.advance(800ms);
  // Falling below the limit ends the stretch, so the next one is timed from zero.
  tiles_->buffered = 15'000;  // 16,017: back under after 0.8 s, no line at all
  control_tile_backlog(*record_);
  EXPECT_EQ(state_->wake_count(), wakes + 1) << "the worker may go on";
  EXPECT_TRUE(logs().empty());

  tiles_->buffered = 30'000;
  // Each pass sees 30,000 + 1,000 + 17 = 31,017 bytes. The fifth call comes 1.0 s after the first
  // and logs; the seven after it stay silent. The clock has moved 3.0 s when the loop ends, which
  // is the time the closing line gives.
  for (int i = 0; i < 12; ++i) {
    control_tile_backlog(*record_);
    clock_.advance(250ms);
  }
  tiles_->buffered = 0;
  control_tile_backlog(*record_);
  auto lines = logs();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Lossless tiles: 31 kB of updates waiting to be delivered, over the "
                          "16 kB the engine allows, for 1.0 s; it encodes no more until they go"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Lossless tiles: the updates waiting are back under 16 kB after 3.0 s"),
            std::string::npos)
      << lines[1];

  tiles_->buffered_fails = true;  // unreadable counts as 0
  control_tile_backlog(*record_);
  // Only the 1,000 queued bytes and the 17 in the outbox remain.
  EXPECT_EQ(state_->f.pending_bytes, 1017u);
}

TEST_F(TileRecordsTest, AResetStartsTheEpochOfTheNewCapture) {
  queue({tiles::Invalidate{TileRect{0, 0, 64, 64}, 0}});
  const auto wakes = state_->wake_count();
  auto [state, generation] = reset_lossless(*record_, 9);
  EXPECT_EQ(state, state_);
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(record_->attached_sequence.load(), 9u);
  // The old capture's Invalidate is gone; only the Reset for epoch 1 is left, with size 0 x 0
  // because no picture of the new capture is known yet.
  EXPECT_EQ(state_->f.outbox, (std::deque<proto::TileMessage>{tiles::Reset{1, 0, 0}}));
  EXPECT_FALSE(state_->f.size_announced);
  // A reset reaches both sides: `wake` is for the worker, `notify` runs the callback given to the
  // state.
  EXPECT_EQ(state_->wake_count(), wakes + 1);
  EXPECT_EQ(notified_, 1);
}

TEST_F(TileRecordsTest, SignallingTwiceStopsOnce) {
  queue({tiles::Invalidate{TileRect{0, 0, 64, 64}, 0}});
  signal_lossless(*record_);
  EXPECT_TRUE(record_->ended.get());
  EXPECT_FALSE(record_->sinks.get());
  EXPECT_TRUE(state_->f.stopped);
  EXPECT_TRUE(state_->f.outbox.empty());
  EXPECT_TRUE(wake_->pending());
  // Taken after the first signal, so any further wake would come from the second one.
  const auto wakes = state_->wake_count();
  signal_lossless(*record_);
  EXPECT_EQ(state_->wake_count(), wakes) << "the worker is stopped once";
  batch(FencedFrame{0, 1});  // nothing is sent once the sinks are gone
  EXPECT_TRUE(sync_->taken.empty());
}

TEST_F(TileRecordsTest, TheBudgetWakesTheWorkerOnlyWhenItChanges) {
  const auto wakes = state_->wake_count();
  set_tile_worker_value(*state_, 5000);
  set_tile_worker_value(*state_, 5000);
  // The second call finds the same budget and returns before waking.
  EXPECT_EQ(state_->f.budget_bps, 5000u);
  EXPECT_EQ(state_->wake_count(), wakes + 1);
}

TEST_F(TileRecordsTest, CoverageIsTheShareOfSentTilesClippedToThePicture) {
  EXPECT_EQ(lossless_coverage_percent(*state_), 0.0f);
  {
    std::lock_guard lock(state_->mutex);
    auto& f = state_->f;
    f.width = 100;
    f.height = 70;
    f.columns = 2;
    f.rows = 2;
    // Coverage only asks whether a copy exists and does not read its pixels; without one it
    // answers 0.
    f.frame_copy = std::vector<std::uint8_t>(100 * 70 * 4);
    f.tiles.assign(4, platform::TileInfo{});
    // Tiles are stored row by row, so 1 is the right column of the top row and 3 the one below it.
    // A 100 x 70 picture leaves them 36 wide, and the bottom row 6 high.
    f.tiles[1].sent = true;  // 36 x 64
    f.tiles[3].sent = true;  // 36 x 6
  }
  // 36 x 64 + 36 x 6 = 2,520 of 7,000 pixels.
  EXPECT_FLOAT_EQ(lossless_coverage_percent(*state_), 36.0f);
  {
    std::lock_guard lock(state_->mutex);
    state_->f.tiles[2].sent = true;  // 64 x 6
  }
  // 64 x 6 = 384 more pixels make 2,904 of 7,000, rounded to one decimal.
  EXPECT_FLOAT_EQ(lossless_coverage_percent(*state_), 41.5f);  // 41.486
}

}  // namespace
}  // namespace tq::core::lossless
