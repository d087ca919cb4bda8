#include "webrtc/peer_connection/driver_deadline.hpp"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = Instant{} + 1h;

TEST(Deadline, TheEarliestPresentDeadlineOrADay) {
  EXPECT_EQ(earliest_deadline(kT0, {}, {}, {}), kT0 + 86400s);
  EXPECT_EQ(earliest_deadline(kT0, kT0 + 5s, kT0 + 2s, {}), kT0 + 2s);
  EXPECT_EQ(earliest_deadline(kT0, {}, {}, kT0 + 7s), kT0 + 7s);
}

TEST(Deadline, DueDeadlinesAreHandledDirectlyAtMostOnceAMillisecond) {
  struct Step {
    Instant deadline, now;
    bool handle_now;
    Duration sleep;
    std::optional<Instant> last_after;
  };
  // One sequence of turns, each starting from the state the one before left.
  const Step steps[] = {
      {kT0 + 5ms, kT0, false, 5ms, std::nullopt},         // not yet due
      {kT0, kT0, true, 0ms, kT0},                         // due exactly now: handled at once
      {kT0, kT0 + 400us, false, 600us, std::nullopt},     // again within 1 ms: the timer
      {kT0, kT0 + 500us, true, 0ms, kT0 + 500us},         // after a sleep: direct again
      {kT0, kT0 + 1500us, true, 0ms, kT0 + 1500us},       // a full millisecond later
      {kT0, kT0 + 1000us, false, 1ms, std::nullopt},      // a clock that went back
      {kT0 + 86400s, kT0, false, 86400s, std::nullopt}};  // nothing to do: a day's sleep
  std::optional<Instant> last;
  for (const auto& s : steps) {
    auto d = decide_deadline(s.deadline, s.now, last);
    SCOPED_TRACE((s.now - kT0).count());
    EXPECT_EQ(d.handle_now, s.handle_now);
    if (!s.handle_now) {
      EXPECT_EQ(d.sleep, s.sleep);
    }
    EXPECT_EQ(last, s.last_after);
  }
}

}  // namespace
}  // namespace webrtc
