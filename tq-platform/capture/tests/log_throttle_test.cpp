/*
 * Drives the throttle with explicit times instead of a real clock, so the five-second spacing is
 * tested without waiting.
 */
#include "tq-platform/capture/log_throttle.hpp"

#include <gtest/gtest.h>

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, HoldsLinesBackForFiveSeconds) {
  LogThrottle t;
  base::TimePoint now = base::TimePoint{} + 1h;
  EXPECT_EQ(throttle_new_line(t, "A", now), "A");
  EXPECT_FALSE(throttle_new_line(t, "B", now + 1s));
  EXPECT_FALSE(throttle_new_line(t, "C", now + 2s));
  EXPECT_FALSE(throttle_new_line(t, "D", now + 3s));
  EXPECT_EQ(throttle_log_line(t, now + 5s), "D (3 changes since the last line)");
  // Changes that end where the last logged line was produce nothing.
  EXPECT_FALSE(throttle_new_line(t, "E", now + 6s));
  EXPECT_FALSE(throttle_new_line(t, "D", now + 7s));
  // Six seconds have passed since the last line, so time alone would allow one. The text went to E
  // and back to D, which is already logged.
  EXPECT_FALSE(throttle_log_line(t, now + 11s));
}

}  // namespace
}  // namespace tq::platform
