/*
 * Checks the timing rules of capture pacing and of the pauses after failed captures. Times come
 * from a manual clock or are computed by hand, so expected values are exact and no test waits for
 * real time to pass. The Boost and Refine tests compare computed targets with worked sums, and the
 * Pause tests feed one PauseState through a run of failures and a recovery.
 */
#include "tq-platform/capture/pacing.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tq-platform/capture/capture_recovery.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

TEST(Boost, DeadlinesOnlyMoveForward) {
  base::ManualClock clock;
  PaceBoost pace(clock.now());
  // A boost asks for full pace for 50 ms, so one made at the start time stores 50,000 us and one
  // made 10 ms later 60,000.
  boost(pace, clock.now());
  EXPECT_EQ(pace.full_pace_until_us.load(), 50'000u);
  boost(pace, clock.now() + 10ms);
  EXPECT_EQ(pace.full_pace_until_us.load(), 60'000u);
  // This would give 51,000, below the stored 60,000, so the stored value stays.
  boost(pace, clock.now() + 1ms);  // lands while the deadline is further out
  EXPECT_EQ(pace.full_pace_until_us.load(), 60'000u);
}

TEST(Boost, FullPaceTargets) {
  base::ManualClock clock;
  PaceBoost pace(clock.now());
  TimePoint s = clock.now();
  EXPECT_EQ(next_pass_target(pace, s, s, 100ms, std::nullopt), s + 100ms);
  boost(pace, s);
  // While boosted, the 100 ms interval is cut to 5 ms.
  EXPECT_EQ(next_pass_target(pace, s, s, 100ms, std::nullopt), s + 5ms);
  // A time given as last argument gets the whole interval added, boosted or not: -30 + 100 = 70
  // ms.
  EXPECT_EQ(next_pass_target(pace, s, s, 100ms, s - 30ms), s + 70ms);
  // 5 ms is an upper bound, so a shorter interval is kept.
  EXPECT_EQ(next_pass_target(pace, s, s, 2ms, std::nullopt), s + 2ms);
  // Full pace ends by itself.
  EXPECT_EQ(next_pass_target(pace, s + 50ms, s + 50ms, 100ms, std::nullopt), s + 150ms);
}

TEST(Boost, ABoostDuringTheWaitShortensIt) {
  base::ManualClock clock;
  PaceBoost pace(clock.now());
  TimePoint s = clock.now();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    wait_for_next_pass(clock, pace, s, 100ms, std::nullopt);
    done = true;
  });
  // The boost must land while the waiter is blocked; moving the clock earlier would test a boost
  // made before the wait.
  clock.await_waiters(1);
  clock.advance(2ms);
  boost(pace, clock.now());
  // The wait now ends at s + 5 ms.
  while (clock.waiters() == 0 && !done) std::this_thread::yield();
  // 2 + 3 ms reaches the shortened target. Nothing else moves the clock, so a wait still aiming at
  // 100 ms would hang the join.
  clock.advance(3ms);
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.now(), s + 5ms);
}

TEST(Refine, Spacing) {
  TimePoint s = TimePoint{} + 1h;
  const Duration i = 33ms;
  RefineClock c;
  EXPECT_EQ(next_refine_at(c, s, i), s);  // nothing encoded yet
  c.full_pace_until = s + 20ms;
  EXPECT_EQ(next_refine_at(c, s, i), s + 20ms);
  c.full_pace_until.reset();
  c.encoded_at = s - 10ms;
  EXPECT_EQ(next_refine_at(c, s, i), s - 10ms + 500ms);  // no change known
  c.changed_at = s - 1s;
  EXPECT_EQ(next_refine_at(c, s, i), s - 10ms + i);  // within 2 s of a change
  // Ten small frames bring back the half-second spacing even though the change is recent.
  c.small_frames = 10;
  EXPECT_EQ(next_refine_at(c, s, i), s - 10ms + 500ms);
  c.small_frames = 0;
  // A change exactly 2 s old no longer counts as recent.
  c.changed_at = s - 2s;
  EXPECT_EQ(next_refine_at(c, s, i), s - 10ms + 500ms);
  // Full pace postpones refinement, never beyond half a second after the last encode.
  c.changed_at = s - 1s;
  c.full_pace_until = s + 100ms;
  EXPECT_EQ(next_refine_at(c, s, i), s + 100ms);
  c.full_pace_until = s + 900ms;
  EXPECT_EQ(next_refine_at(c, s, i), s - 10ms + 500ms);
}

TEST(Pause, ScheduleAndLoggedTries) {
  PauseState st;
  TimePoint now = TimePoint{} + 1h;
  std::vector<std::uint32_t> logged;
  for (std::uint32_t t = 1; t <= 121; ++t) {
    auto line = note_capture_pause(st, "Display(1)", "gone", now);
    if (line) logged.push_back(t);
    EXPECT_EQ(*st.next_try - now, pause_delay(t));
    if (t == 1) {
      EXPECT_EQ(*line, "Capture of Display(1) is paused: gone; trying again in 250 ms");
    }
  }
  EXPECT_EQ(logged, (std::vector<std::uint32_t>{1, 2, 3, 20, 40, 60, 80, 100, 120}));
  EXPECT_EQ(pause_delay(20), 250ms);
  // Tries 1 to 20 wait 250 ms, 21 to 80 wait 2 s, and later ones 5 s.
  EXPECT_EQ(pause_delay(21), 2000ms);
  EXPECT_EQ(pause_delay(80), 2000ms);
  EXPECT_EQ(pause_delay(81), 5000ms);
  // The count stops at its maximum; wrapping round would lose the 5 s delay.
  st.tries = UINT32_MAX;
  (void)note_capture_pause(st, "Display(1)", "gone", now);
  EXPECT_EQ(st.tries, UINT32_MAX);
  EXPECT_EQ(*st.next_try - now, 5000ms);
}

TEST(Pause, ThreeSecondsAwayRecoversWithOneLine) {
  PauseState st;
  TimePoint start = TimePoint{} + 1h;
  TimePoint now = start;
  int warnings = 0;
  // Passes every 10 ms; a try only when due.
  while (now < start + 3s) {
    if (retry_due(st, now) && note_capture_pause(st, "Display(2)", "unplugged", now)) ++warnings;
    now += 10ms;
  }
  while (!retry_due(st, now)) now += 10ms;
  EXPECT_EQ(warnings, 3);
  // Tries fall at 0, 250, ... 2750 ms, which makes 12; the next is due at 3000 ms, when the
  // display is back.
  EXPECT_EQ(st.tries, 12u);
  auto line = recover_from_pause(st, "Display(2)", now);
  EXPECT_EQ(*line, "Capture of Display(2) works again after 3.0 s (12 tries failed)");
  EXPECT_EQ(st.tries, 0u);
  EXPECT_FALSE(st.reason);
  EXPECT_FALSE(recover_from_pause(st, "Display(2)", now));
}

}  // namespace
}  // namespace tq::platform
