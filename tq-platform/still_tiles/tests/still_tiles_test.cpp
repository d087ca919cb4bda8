/*
 * Drives the planner by hand, with pictures, a budget and a time that the tests choose, and checks
 * the records it queues, the timing it keeps per tile and the notifications it sends. No tile
 * worker or capture thread runs: the fixture marks tiles as sent itself and passes its own time to
 * each planning call. A typical test plans a first picture to start tracking, takes the initial
 * Reset out of the way, changes pixels, moves the time on and plans again. The tile merging is
 * tested on its own with small flag grids.
 */
#include "tq-platform/still_tiles/still_tiles.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "tq-base/log.hpp"
#include "tq-platform/still_tiles/tests/tile_pictures.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;
using proto::TileMessage;
using proto::TileRect;
using testing::Picture;
namespace tiles = proto::tiles;

// Flags are listed row by row, and the expected order is that of each rectangle's top left tile.
// The order matters because the results are compared as vectors.
TEST(MergeFlaggedTiles, CoversEveryFlaggedTileOnceGreedily) {
  struct Case {
    const char* name;
    std::uint32_t columns, rows, max_w, max_h;
    std::vector<int> flags;
    std::vector<TileSpan> want;
  };
  const Case cases[] = {
      {"nothing", 3, 2, 4, 4, {0, 0, 0, 0, 0, 0}, {}},
      {"a full block", 3, 2, 4, 4, {1, 1, 1, 1, 1, 1}, {{0, 0, 3, 2}}},
      {"width limit", 5, 1, 2, 2, {1, 1, 1, 1, 1}, {{0, 0, 2, 1}, {2, 0, 2, 1}, {4, 0, 1, 1}}},
      {"height limit", 1, 3, 4, 2, {1, 1, 1}, {{0, 0, 1, 2}, {0, 2, 1, 1}}},
      // The second row is not full under the first run, so the run stays one row high.
      {"ragged", 3, 2, 4, 4, {1, 1, 0, 1, 0, 1}, {{0, 0, 2, 1}, {0, 1, 1, 1}, {2, 1, 1, 1}}},
      {"separate",
       3,
       3,
       4,
       4,
       {1, 0, 1, 0, 0, 0, 1, 0, 1},
       {{0, 0, 1, 1}, {2, 0, 1, 1}, {0, 2, 1, 1}, {2, 2, 1, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<bool> flags(c.flags.begin(), c.flags.end());
    EXPECT_EQ(merge_flagged_tiles(flags, c.columns, c.rows, c.max_w, c.max_h), c.want) << c.name;
    // The merge consumes its flags, so one left over would mean a tile that no rectangle covered.
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 0) << c.name;
  }
}

// Runs on a single thread, which is why f() may hand out the fields without the mutex. Nothing
// here moves now_ except the tests themselves.
class PlannerTest : public ::testing::Test {
 protected:
  PlannerTest() {
    base::set_log_filter("debug");
    // The planner logs through a logger of the same name, so its messages land in this ring
    // buffer; the debug level is needed for the message about a new size.
    base::logger("tq_platform::still_tiles")->sinks().push_back(log_);
  }
  ~PlannerTest() override {
    auto& sinks = base::logger("tq_platform::still_tiles")->sinks();
    // The logger outlives the fixture, so a sink left behind would go on collecting messages from
    // later tests.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
    base::set_log_filter("info");
  }

  void plan(const Picture& pic, std::uint64_t generation = 0) {
    plan_still_tiles(*state_, generation, pic.view(), now_);
  }
  // Empties the outbox, so each check sees only the records queued since the last call.
  std::vector<TileMessage> take() {
    std::lock_guard lock(state_->mutex);
    std::vector<TileMessage> out(state_->f.outbox.begin(), state_->f.outbox.end());
    state_->f.outbox.clear();
    return out;
  }
  void set_budget(std::uint64_t bps) {
    std::lock_guard lock(state_->mutex);
    state_->f.budget_bps = bps;
  }
  // Plays the worker's part: only tiles marked this way can cause an Invalidate. Tracking must
  // have started, or there are no tiles to index.
  void mark_sent(std::initializer_list<std::size_t> tiles, base::TimePoint at) {
    std::lock_guard lock(state_->mutex);
    for (auto i : tiles) {
      state_->f.tiles[i].sent = true;
      state_->f.tiles[i].sent_at = at;
    }
  }
  TileInfo tile(std::size_t i) {
    std::lock_guard lock(state_->mutex);
    return state_->f.tiles.at(i);
  }
  StillTileFields& f() { return state_->f; }

  int notified_ = 0;
  std::shared_ptr<StillTileState> state_ =
      std::make_shared<StillTileState>([this] { ++notified_; });
  base::TimePoint now_ = base::TimePoint{} + 1h;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
};

TEST_F(PlannerTest, TracksFromTheFirstPictureAndQueuesNothingForAStillPicture) {
  Picture pic(130, 70);  // 3 x 2 tiles, the last column 2 px wide and the last row 6 px high
  pic.text(0, 0, 130, 70);
  plan(pic);
  EXPECT_TRUE(take().empty()) << "no budget: nothing tracked";
  EXPECT_FALSE(f().frame_copy);
  EXPECT_EQ(notified_, 0);

  set_budget(1'000'000);
  plan(pic);
  EXPECT_EQ(take(), (std::vector<TileMessage>{tiles::Reset{0, 130, 70}}));
  EXPECT_EQ(notified_, 1);
  EXPECT_EQ(f().columns, 3u);
  EXPECT_EQ(f().rows, 2u);
  ASSERT_EQ(f().tiles.size(), 6u);

  // The later pictures equal the copy, so last_change must stay at the time of the first one.
  const base::TimePoint start = now_;
  for (int i = 0; i < 5; ++i) {
    now_ += 40ms;
    plan(pic);
  }
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(notified_, 1);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(tile(i).last_change, start) << i;
}

TEST_F(PlannerTest, FlagsTheTilesOfChangedPiecesOnly) {
  set_budget(1'000'000);
  Picture pic(130, 70);
  plan(pic);
  take();
  now_ += 10ms;
  pic.set(129, 69, 1, 1, 1);  // the narrow corner tile, in the last short piece of its row
  pic.set(64, 0, 9, 9, 9);    // the first pixel of tile 1
  plan(pic);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(tile(i).changes, (i == 1 || i == 5) ? 1u : 0u) << i;
  }
  // The copy follows the picture.
  const std::uint8_t* copied = f().frame_copy->data() + (69 * 130 + 129) * 4;
  // The offset uses the copy's packed rows of 130 * 4 = 520 bytes, not the picture's stride of
  // 528. Byte 0 is blue.
  EXPECT_EQ(copied[0], 1);
  EXPECT_TRUE(take().empty()) << "nothing was shown, so nothing is invalidated";
}

TEST_F(PlannerTest, InvalidatesShownTilesInMergedClippedRectangles) {
  set_budget(1'000'000);
  Picture pic(200, 130);  // 4 x 3 tiles
  plan(pic);
  take();
  mark_sent({0, 1, 4, 5, 3, 11}, now_);
  now_ += 2s;
  // Change the tiles 0, 1, 4, 5 (a 2 x 2 block), 3 (right edge) and 11 (corner), and tile 2,
  // which was not shown.
  for (std::uint32_t x : {0u, 64u, 130u, 192u}) {
    // This also changes tiles 6 and 7, which were not shown, so the rectangle for tile 3 must not
    // grow downwards.
    for (std::uint32_t y : {0u, 64u}) pic.set(x, y, 5, 5, 5);
  }
  pic.set(199, 129, 5, 5, 5);
  plan(pic);
  // The tiles at the right edge are 200 - 192 = 8 pixels wide, and the corner tile is 130 - 128 =
  // 2 pixels high.
  EXPECT_EQ(take(), (std::vector<TileMessage>{tiles::Invalidate{TileRect{0, 0, 128, 128}, 0},
                                              tiles::Invalidate{TileRect{192, 0, 8, 64}, 0},
                                              tiles::Invalidate{TileRect{192, 128, 8, 2}, 0}}));
  EXPECT_EQ(f().invalidations, 3u);
  EXPECT_FALSE(tile(0).sent);
  EXPECT_EQ(tile(2).changes, 1u);
}

// Each round changes the tile 500 ms after it was sent, so the delay doubles from 300 ms until
// 4800 ms is cut to 4000 ms, and then stays there.
TEST_F(PlannerTest, BacksOffTilesThatChangeSoonAfterBeingSent) {
  set_budget(1'000'000);
  Picture pic(64, 64);
  plan(pic);
  const std::vector<base::Duration> want = {600ms, 1200ms, 2400ms, 4000ms, 4000ms};
  // A new value every round, since drawing the same pixel again would be no change.
  std::uint8_t v = 1;
  for (base::Duration d : want) {
    mark_sent({0}, now_);
    now_ += 500ms;
    pic.set(0, 0, v, v, v);
    ++v;
    plan(pic);
    EXPECT_EQ(tile(0).still_delay, d);
  }
  mark_sent({0}, now_);
  now_ += 1s;  // exactly a second after: back to the start
  pic.set(0, 0, 99, 99, 99);
  plan(pic);
  EXPECT_EQ(tile(0).still_delay, 300ms);
}

TEST_F(PlannerTest, ChangesCloseTogetherKeepOneBurst) {
  set_budget(1'000'000);
  Picture pic(64, 64);
  plan(pic);
  const base::TimePoint t0 = now_;
  std::uint8_t v = 0;
  auto change_after = [&](base::Duration d) {
    now_ += d;
    pic.set(1, 1, ++v, 0, 0);
    plan(pic);
  };
  // Tracking began at t0, so the first change comes 200 ms after last_change and opens a burst of
  // its own.
  change_after(200ms);  // a pause of more than 150 ms: a new run
  const base::TimePoint burst = now_;
  EXPECT_EQ(tile(0).burst_start, burst);
  change_after(150ms);  // exactly 150 ms: the same run
  change_after(100ms);
  EXPECT_EQ(tile(0).burst_start, burst);
  EXPECT_EQ(tile(0).changes, 3u);
  // Measured from the latest change and not from the start of the burst, which is already 250 ms
  // old.
  change_after(151ms);
  EXPECT_EQ(tile(0).burst_start, now_);
  EXPECT_NE(t0, burst);
}

TEST_F(PlannerTest, ASizeChangeStartsANewEpochWithOnlyItsReset) {
  set_budget(1'000'000);
  Picture small(128, 64);
  plan(small);
  {
    // Gives the old epoch work in progress, an open group and a queued record, all of which must
    // vanish without a RefreshEnd.
    std::lock_guard lock(state_->mutex);
    f().current_refresh = RefreshPlan{};
    f().current_refresh->group_open = true;
    f().current_refresh->rects.push_back({});
    f().outbox.push_back(tiles::Invalidate{TileRect{0, 0, 64, 64}, 0});
  }
  Picture big(256, 128);
  now_ += 1s;
  plan(big);
  // The Reset for 128 x 64 was never taken, so this also shows that older records are cleared and
  // that tracking the new size adds no second Reset.
  EXPECT_EQ(take(), (std::vector<TileMessage>{tiles::Reset{1, 256, 128}}));
  EXPECT_EQ(f().epoch, 1u);
  EXPECT_FALSE(f().current_refresh);
  EXPECT_EQ(f().tiles.size(), 8u);
  EXPECT_EQ(tile(7).last_change, now_);
  EXPECT_EQ(log_->last_formatted().size(), 1u);
  EXPECT_NE(log_->last_formatted()[0].find("Lossless tiles: frames are 256x128 now; a new epoch"),
            std::string::npos);
}

TEST_F(PlannerTest, AtBudgetZeroShownTilesAreStillInvalidatedThenTrackingStops) {
  set_budget(1'000'000);
  Picture pic(128, 64);
  plan(pic);
  take();
  mark_sent({1}, now_);
  {
    std::lock_guard lock(state_->mutex);
    f().current_refresh = RefreshPlan{};
    f().current_refresh->group_open = true;
    f().current_refresh->rects.push_back({});
  }
  set_budget(0);
  now_ += 2s;
  // Column 70 lies in tile 1, the one marked as sent. That mark keeps the comparison going at
  // budget zero.
  pic.set(70, 3, 1, 2, 3);
  plan(pic);
  EXPECT_EQ(take(), (std::vector<TileMessage>{tiles::Invalidate{TileRect{64, 0, 64, 64}, 0}}));
  ASSERT_TRUE(f().frame_copy);

  plan(pic);  // nothing shown any more: the copy goes and the open group is closed
  EXPECT_FALSE(f().frame_copy);
  EXPECT_TRUE(f().tiles.empty());
  // Closing the group is left to the picture that ends tracking; the one before it queued only the
  // Invalidate.
  EXPECT_EQ(take(), (std::vector<TileMessage>{tiles::RefreshEnd{0}}));
  EXPECT_FALSE(f().current_refresh);

  set_budget(1'000'000);
  plan(pic);  // the size was announced already
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(f().frame_copy);
}

TEST_F(PlannerTest, AfterAResetTheFirstPictureAnnouncesItsSizeInTheSameEpoch) {
  set_budget(1'000'000);
  Picture pic(64, 64);
  plan(pic);
  {
    std::lock_guard lock(state_->mutex);
    // Copies what a reset does to the fields: a new generation, an epoch without a size, and no
    // copy or tiles.
    ++f().generation;
    start_tile_epoch(f(), 0, 0);
    f().frame_copy.reset();
    f().tiles.clear();
  }
  EXPECT_EQ(take(), (std::vector<TileMessage>{tiles::Reset{1, 0, 0}}));
  plan(pic, 0);  // a capture from before the reset
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(f().frame_copy);
  // The epoch stays 1 because the 0 x 0 Reset left the size unannounced, and tracking only fills
  // it in.
  plan(pic, 1);
  EXPECT_EQ(take(), (std::vector<TileMessage>{tiles::Reset{1, 64, 64}}));
}

TEST_F(PlannerTest, AStoppedStateIgnoresPictures) {
  set_budget(1'000'000);
  f().stopped = true;
  Picture pic(64, 64);
  plan(pic);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(f().frame_copy);
  EXPECT_EQ(notified_, 0);
}

// With no budget and no record to send, the pending flag alone must trigger the notification, and
// only once, as the flag is cleared.
TEST_F(PlannerTest, AnOwedNotificationIsPaidWhenNothingIsTracked) {
  f().notify_pending = true;
  Picture pic(64, 64);
  plan(pic);
  EXPECT_EQ(notified_, 1);
  EXPECT_FALSE(f().notify_pending);
}

}  // namespace
}  // namespace tq::platform
