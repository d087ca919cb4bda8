/*
 * Checks what the tile worker queues and when, by calling its prepare, encode and finish steps
 * directly at times the tests choose. In the fixture, track() feeds a picture to the planner and
 * throws away the records this causes, replan() feeds a changed one, cycle() and run() step the
 * worker, and take() drains the outbox for comparison. They share one state, so tile flags,
 * counters, bucket and pending bytes carry over between steps. The last test runs the real thread
 * on a manual clock instead.
 */
#include "tq-platform/still_tiles/tile_worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tq-platform/still_tiles/tests/tile_pictures.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;
using proto::TileMessage;
using proto::TileRect;
using testing::Picture;
namespace tiles = proto::tiles;

// Steps the worker's cycles by hand on a made-up clock, with the planner fed in between.
class WorkerTest : public ::testing::Test {
 protected:
  // Sets the budget before planning, then clears the outbox and the notify count, so a test sees
  // just what the worker adds. At the default 100 Mbit/s the backlog limit is at its 256 KiB
  // ceiling.
  void track(const Picture& pic, std::uint64_t budget = 100'000'000) {
    {
      std::lock_guard lock(state_->mutex);
      state_->f.budget_bps = budget;
    }
    plan_still_tiles(*state_, 0, pic.view(), now_);
    take();
    notified_ = 0;
  }
  void replan(const Picture& pic) { plan_still_tiles(*state_, 0, pic.view(), now_); }

  // One cycle; answers the step it stopped at (after encoding and queuing, for kEncode).
  WorkerStep cycle() {
    WorkerStep step = tile_worker_prepare(*state_, now_);
    if (step.kind == WorkerStep::kEncode) {
      // A copy, so the step handed back to the test keeps its own job.
      TileJob job = *step.job;
      auto png = writer_.encode_rgb(job.rgb, job.rect.rect.w, job.rect.rect.h);
      (void)tile_worker_finish(*state_, std::move(job), std::move(png), now_);
    }
    return step;
  }
  // Cycles until the worker would wait; answers that wait.
  WorkerStep run() {
    // now_ stays fixed here, so nothing refills the bucket between cycles. The cap turns a worker
    // that never settles into a failure instead of a hang.
    for (int i = 0; i < 10000; ++i) {
      WorkerStep s = cycle();
      if (s.kind != WorkerStep::kEncode) return s;
    }
    ADD_FAILURE() << "the worker never waits";
    return {};
  }
  std::vector<TileMessage> take() {
    std::lock_guard lock(state_->mutex);
    std::vector<TileMessage> out(state_->f.outbox.begin(), state_->f.outbox.end());
    state_->f.outbox.clear();
    return out;
  }
  // Every update in `msgs` decodes with libpng to the picture's pixels at its rectangle.
  static void expect_exact(const std::vector<TileMessage>& msgs, const Picture& pic) {
    // Other records are skipped and an empty list passes, so this alone does not prove that
    // anything was sent.
    for (const auto& m : msgs) {
      if (auto* u = std::get_if<tiles::Update>(&m)) {
        EXPECT_TRUE(testing::png_matches(u->data, pic, u->rect))
            << u->rect.x << "," << u->rect.y << " " << u->rect.w << "x" << u->rect.h;
      }
    }
  }
  static std::vector<TileRect> update_rects(const std::vector<TileMessage>& msgs) {
    std::vector<TileRect> out;
    for (const auto& m : msgs) {
      if (auto* u = std::get_if<tiles::Update>(&m)) out.push_back(u->rect);
    }
    return out;
  }
  StillTileFields& f() { return state_->f; }

  int notified_ = 0;
  std::shared_ptr<StillTileState> state_ =
      std::make_shared<StillTileState>([this] { ++notified_; });
  base::TimePoint now_ = base::TimePoint{} + 1h;
  PngWriter writer_;
};

TEST_F(WorkerTest, AStillPictureIsSentOnceAfterItsStillDelay) {
  Picture pic(200, 100);  // 4 x 2 tiles, one rectangle
  pic.text(0, 0, 200, 100);
  track(pic);
  now_ += 299ms;
  WorkerStep s = cycle();
  EXPECT_EQ(s.kind, WorkerStep::kWait);
  EXPECT_EQ(s.wait, 1ms) << "it waits for the nearest still-deadline";

  now_ += 1ms;
  // With all tiles sent no still-deadline is left, so the worker falls back to its idle wait.
  EXPECT_EQ(run().wait, 100ms);
  auto msgs = take();
  ASSERT_EQ(msgs.size(), 1u) << "one rectangle: a lone update, no Refresh or RefreshEnd";
  EXPECT_EQ(update_rects(msgs), (std::vector<TileRect>{{0, 0, 200, 100}}));
  expect_exact(msgs, pic);
  EXPECT_EQ(notified_, 1);
  EXPECT_EQ(f().updates_queued, 1u);
  EXPECT_EQ(f().bytes_queued, proto::tile_message_encoded_size(msgs[0]));
  EXPECT_EQ(f().pending_bytes, f().bytes_queued);
  for (const auto& t : f().tiles) EXPECT_TRUE(t.sent);

  now_ += 5s;
  replan(pic);
  EXPECT_EQ(run().wait, 100ms);
  EXPECT_TRUE(take().empty());
}

// The text and flat tiles touch and merge into 128 x 64. The last tile is one pixel wide and has
// no side-by-side pairs, so the check for equal pairs reads 0 >= 0 and lets it pass even without
// sharp edges.
TEST_F(WorkerTest, TheContentTestLeavesSmoothTilesToTheVideo) {
  // Tiles: text, flat, gradient, and a 1-pixel-wide gradient column.
  Picture pic(193, 64);
  pic.text(0, 0, 64, 64);
  pic.fill(64, 0, 64, 64, [](auto, auto) { return std::tuple<int, int, int>{10, 20, 30}; });
  pic.gradient(128, 0, 65, 64);
  track(pic);
  now_ += 300ms;
  run();
  auto msgs = take();
  EXPECT_EQ(update_rects(msgs), (std::vector<TileRect>{{0, 0, 128, 64}, {192, 0, 1, 64}}));
  expect_exact(msgs, pic);
  EXPECT_TRUE(f().tiles[2].left_to_video);
  EXPECT_EQ(f().tiles_left_to_video, 1u);

  now_ += 1s;
  run();
  EXPECT_EQ(f().tiles_left_to_video, 1u) << "not tried again before it changes";
  pic.set(130, 5, 0, 0, 0);
  replan(pic);
  EXPECT_FALSE(f().tiles[2].left_to_video);
}

TEST_F(WorkerTest, AStillTileBetweenMovingNeighboursWaits) {
  // 3 x 3 tiles. The middle row's outer tiles keep changing: the centre, between them, waits;
  // the top and bottom rows' tiles lack a neighbour of each vertical pair and go.
  Picture pic(192, 192);
  pic.text(0, 0, 192, 192);
  track(pic);
  std::uint8_t v = 0;
  for (int i = 0; i < 8; ++i) {
    now_ += 50ms;
    ++v;
    pic.set(1, 70, v, v, v);    // tile 3
    pic.set(130, 70, v, v, v);  // tile 5
    replan(pic);
  }
  // 400 ms in: tiles 3 and 5 have been changing for 350 ms.
  run();
  std::vector<bool> sent;
  for (const auto& t : f().tiles) sent.push_back(t.sent);
  EXPECT_EQ(sent, (std::vector<bool>{true, true, true, false, false, false, true, true, true}));
  expect_exact(take(), pic);
}

// The flat tiles meet only at corners, so merging joins none of them. The records are Refresh, 64
// updates and RefreshEnd, then Refresh, 36 updates and RefreshEnd: 66 + 38 = 104.
TEST_F(WorkerTest, RefreshGroupsCloseAfter64UpdatesAndAtTheEnd) {
  // A checkerboard of 100 flat tiles between gradient tiles: 100 one-tile rectangles.
  Picture pic(1280, 640);
  for (std::uint32_t r = 0; r < 10; ++r) {
    for (std::uint32_t c = 0; c < 20; ++c) {
      if ((r + c) % 2 == 0) {
        pic.fill(c * 64, r * 64, 64, 64, [](auto, auto) {
          return std::tuple<int, int, int>{200, 200, 200};
        });
      } else {
        pic.gradient(c * 64, r * 64, 64, 64);
      }
    }
  }
  track(pic);
  now_ += 300ms;
  run();
  auto msgs = take();
  ASSERT_EQ(msgs.size(), 104u) << [&] {
    std::string k;
    for (auto& m : msgs) k += std::to_string(m.index());
    return k + " left " + std::to_string(f().tiles_left_to_video);
  }();
  ASSERT_TRUE(std::holds_alternative<tiles::Refresh>(msgs[0]));
  EXPECT_EQ(std::get<tiles::Refresh>(msgs[0]).rect, (TileRect{0, 0, 1280, 640}));
  for (int i = 1; i <= 64; ++i) EXPECT_TRUE(std::holds_alternative<tiles::Update>(msgs[i])) << i;
  EXPECT_TRUE(std::holds_alternative<tiles::RefreshEnd>(msgs[65]));
  // 36 left: the rectangles from row 6, column 8 on.
  ASSERT_TRUE(std::holds_alternative<tiles::Refresh>(msgs[66]));
  // Rows 0 to 5 hold 60 flat tiles and row 6 gives four more (columns 0, 2, 4, 6). The box starts
  // at y = 6 * 64 = 384, and still at x = 0 because row 8 has a flat tile in column 0.
  EXPECT_EQ(std::get<tiles::Refresh>(msgs[66]).rect, (TileRect{0, 384, 1280, 256}));
  for (int i = 67; i <= 102; ++i) EXPECT_TRUE(std::holds_alternative<tiles::Update>(msgs[i])) << i;
  EXPECT_TRUE(std::holds_alternative<tiles::RefreshEnd>(msgs[103]));
  expect_exact(msgs, pic);
}

TEST_F(WorkerTest, LargeUpdatesCloseAGroupAt150MsOfBudget) {
  // 1 Mbit/s: 18,750 bytes a group. Noise tiles of about 12 kB; tiles 1 and 3 stay with the
  // video, so the rectangles are the tiles 0, 2 and 4.
  Picture pic(320, 64);
  pic.noise(0, 0, 320, 64, 11);
  track(pic, 1'000'000);
  {
    std::lock_guard lock(state_->mutex);
    f().tiles[1].left_to_video = true;
    f().tiles[3].left_to_video = true;
  }
  now_ += 300ms;
  std::vector<TileMessage> msgs;
  // Two updates of about 12 kB pass 18,750 bytes with a rectangle left, so the group closes after
  // the second. The cap on rounds keeps a stuck worker from looping forever.
  for (int i = 0; i < 20 && update_rects(msgs).size() < 3; ++i) {
    {
      std::lock_guard lock(state_->mutex);
      // Two unreported updates would exceed the 16,384-byte backlog limit of this budget and hold
      // the worker.
      f().pending_bytes = 0;  // as the session side reports a drained channel
    }
    cycle();
    now_ += 100ms;  // refills the bucket
    auto m = take();
    msgs.insert(msgs.end(), m.begin(), m.end());
  }
  ASSERT_EQ(msgs.size(), 5u);
  ASSERT_TRUE(std::holds_alternative<tiles::Refresh>(msgs[0]));
  EXPECT_EQ(std::get<tiles::Refresh>(msgs[0]).rect, (TileRect{0, 0, 320, 64}));
  EXPECT_TRUE(std::holds_alternative<tiles::Update>(msgs[1]));
  EXPECT_TRUE(std::holds_alternative<tiles::Update>(msgs[2]));
  EXPECT_TRUE(std::holds_alternative<tiles::RefreshEnd>(msgs[3])) << "a rectangle was left";
  EXPECT_TRUE(std::holds_alternative<tiles::Update>(msgs[4])) << "the last one goes alone";
  EXPECT_EQ(update_rects(msgs),
            (std::vector<TileRect>{{0, 0, 64, 64}, {128, 0, 64, 64}, {256, 0, 64, 64}}));
  expect_exact(msgs, pic);
}

TEST_F(WorkerTest, ATileChangedBeforeItsTurnIsReplanned) {
  Picture pic(320, 64);  // tiles 0..4; tile 2 gradient, so rectangles (0..1) and (3..4)
  pic.text(0, 0, 320, 64);
  pic.gradient(128, 0, 64, 64);
  track(pic);
  now_ += 300ms;
  ASSERT_EQ(cycle().kind, WorkerStep::kEncode);  // rectangle (0..1) queued
  pic.set(300, 10, 1, 1, 1);                     // tile 4 changes before its turn
  replan(pic);
  // Prepare settles the plan first: rectangle (3..4) no longer matches its recorded change counts,
  // so tile 3 is planned alone. The stale counter goes up once for the rectangle, not once per
  // tile.
  ASSERT_EQ(cycle().kind, WorkerStep::kEncode);
  EXPECT_EQ(f().stale_tiles, 1u);
  auto msgs = take();
  EXPECT_EQ(update_rects(msgs), (std::vector<TileRect>{{0, 0, 128, 64}, {192, 0, 64, 64}}));
  expect_exact(msgs, pic);
  EXPECT_FALSE(f().tiles[4].sent);
}

TEST_F(WorkerTest, ATileChangedDuringItsEncodeThrowsTheUpdateAway) {
  Picture pic(64, 64);
  pic.text(0, 0, 64, 64);
  track(pic);
  now_ += 300ms;
  // Prepare and finish are called separately to put a change between them, where the thread would
  // be encoding without the mutex.
  WorkerStep s = tile_worker_prepare(*state_, now_);
  ASSERT_EQ(s.kind, WorkerStep::kEncode);
  pic.set(3, 3, 7, 7, 7);
  replan(pic);
  auto png = writer_.encode_rgb(s.job->rgb, 64, 64);
  EXPECT_FALSE(tile_worker_finish(*state_, std::move(*s.job), std::move(png), now_));
  EXPECT_EQ(f().stale_tiles, 1u);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(f().tiles[0].sent);
  // The lost rectangle was the plan's last, so the refresh ends. No group was open, hence no
  // RefreshEnd.
  EXPECT_FALSE(f().current_refresh);
}

TEST_F(WorkerTest, AFailedEncodeDropsTheRectangleAndPauses) {
  Picture pic(64, 64);
  pic.text(0, 0, 64, 64);
  track(pic);
  now_ += 300ms;
  WorkerStep s = tile_worker_prepare(*state_, now_);
  ASSERT_EQ(s.kind, WorkerStep::kEncode);
  // A failed encode returns before touching the state, so the plan stays behind without rectangles
  // until the next prepare ends it.
  EXPECT_EQ(tile_worker_finish(*state_, std::move(*s.job), fail("disk on fire"), now_), 100ms);
  EXPECT_FALSE(f().tiles[0].sent);
  EXPECT_TRUE(take().empty());
  // The refresh ends and the tile becomes a candidate again.
  ASSERT_EQ(cycle().kind, WorkerStep::kEncode);
  EXPECT_TRUE(f().tiles[0].sent);
}

TEST_F(WorkerTest, ABacklogOverTheChunkHoldsTheWorkerBack) {
  Picture pic(64, 64);
  pic.text(0, 0, 64, 64);
  track(pic, 1'000'000);
  now_ += 300ms;
  {
    std::lock_guard lock(state_->mutex);
    // One byte over the limit holds the worker; exactly 16,384 lets it go on, since the comparison
    // is strict.
    f().pending_bytes = 16385;
  }
  WorkerStep s = cycle();
  EXPECT_EQ(s.kind, WorkerStep::kWait);
  EXPECT_EQ(s.wait, 25ms);
  {
    std::lock_guard lock(state_->mutex);
    f().pending_bytes = 16384;
  }
  EXPECT_EQ(cycle().kind, WorkerStep::kEncode);
}

TEST_F(WorkerTest, BudgetZeroEndsTheRefreshWithItsOpenGroup) {
  Picture pic(64, 64);
  track(pic);
  {
    std::lock_guard lock(state_->mutex);
    // Built by hand around a tile that is still valid, so it is the zero budget and not settling
    // that ends this plan.
    f().current_refresh = RefreshPlan{};
    f().current_refresh->group_open = true;
    f().current_refresh->rects.push_back(plan_refresh_rect(f(), 0, 0, 1, 1));
    f().budget_bps = 0;
  }
  WorkerStep s = cycle();
  EXPECT_EQ(s.wait, 100ms);
  // RefreshEnd was queued inside prepare, so the owed notify travels with the wait step.
  EXPECT_TRUE(s.notify);
  EXPECT_FALSE(f().current_refresh);
  EXPECT_EQ(take(), (std::vector<TileMessage>{tiles::RefreshEnd{0}}));
}

TEST(TileChunk, FiftyMillisecondsOfBudgetWithinItsBounds) {
  // 1,000,000 / 160 = 6,250 is raised to the floor, 10,000,000 / 160 = 62,500 stands, and
  // 200,000,000 / 160 = 1,250,000 is cut to the ceiling.
  EXPECT_EQ(tile_chunk_bytes(1'000'000), 16384u);
  EXPECT_EQ(tile_chunk_bytes(10'000'000), 62500u);
  EXPECT_EQ(tile_chunk_bytes(200'000'000), 262144u);
}

TEST(TileWorkerThread, SendsOnItsOwnThreadAndEndsWhenStopped) {
  base::ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  int notes = 0;
  auto state = std::make_shared<StillTileState>(
      [&] {
        std::lock_guard lock(m);
        ++notes;
        cv.notify_all();
      },
      clock);
  Picture pic(64, 64);
  pic.text(0, 0, 64, 64);
  {
    std::lock_guard lock(state->mutex);
    state->f.budget_bps = 1'000'000;
  }
  state->plan_still_tiles(0, pic.view());
  // No worker runs yet, so the count can be reset without the lock.
  notes = 0;
  auto thread = start_tile_worker_thread(state);
  ASSERT_TRUE(thread) << thread.error().display();
  // Declared after thread and so destroyed before it: the stop is set first, and the thread's
  // destructor can then join. This also covers the early return of a failed ASSERT.
  struct StopAtEnd {
    StillTileState& s;
    ~StopAtEnd() {
      {
        std::lock_guard lock(s.mutex);
        s.f.stopped = true;
      }
      s.wake();
    }
  } stop_at_end{*state};
  clock.advance(300ms);  // wakes the worker's wait
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return notes >= 1; });
  }
  {
    // The worker is still running, so the outbox is read under the mutex, and so is u, which
    // points into it.
    std::lock_guard lock(state->mutex);
    ASSERT_EQ(state->f.outbox.size(), 2u);  // the Reset and the update
    auto* u = std::get_if<tiles::Update>(&state->f.outbox.back());
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(testing::png_matches(u->data, pic, u->rect));
  }
}

}  // namespace
}  // namespace tq::platform
