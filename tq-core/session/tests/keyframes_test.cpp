/*
 * Checks when a viewer's request or a dropped frame leads to a forced keyframe, and how the counts
 * become a report text. Requests call request_viewer_keyframe directly, while a drop reaches
 * keyframe_stats_loop through a notification, so that loop has to be polled before its effect
 * shows. Both paths end in the scripted capture's keyframe count. The report tests need no
 * session: they fill a KeyframeTally by hand and pass in the time.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tq-core/session/tests/scripted_capture.hpp"

namespace tq::core::session {
namespace {

using namespace std::chrono_literals;
using testing::MediaFixture;

struct Request {
  // Relative times add up: the last script acts at 0, 100 and 400 ms.
  base::Duration after;  // since the previous event
  enum { kRtcp, kControl, kDrop } kind;
  bool forced;
};

// The wait depends on who asks: after a forced keyframe at 0, a control request is still refused
// at 1200 ms but served at 1600 ms, while an RTCP request is refused at 200 ms and served at 600
// ms.
TEST(Keyframes, ThrottleServesEachCauseOnce) {
  const std::vector<std::vector<Request>> scripts = {
      {{0ms, Request::kRtcp, true}, {300ms, Request::kRtcp, false}},
      {{0ms, Request::kRtcp, true}, {1200ms, Request::kControl, false}},
      {{0ms, Request::kRtcp, true}, {1600ms, Request::kControl, true}},
      {{0ms, Request::kControl, true}, {200ms, Request::kRtcp, false}},
      {{0ms, Request::kControl, true}, {600ms, Request::kRtcp, true}},
      // A drop forces at once, and holds off viewer requests for 500 ms.
      {{0ms, Request::kRtcp, true}, {100ms, Request::kDrop, true}, {300ms, Request::kRtcp, false}},
  };
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    MediaFixture f;
    f.run_with({1920, 100, 60, 4500});
    boost::asio::co_spawn(f.io, keyframe_stats_loop(f.shared), boost::asio::detached);
    int forced = 0;
    for (const auto& r : scripts[i]) {
      f.clock.advance(r.after);
      bool got;
      if (r.kind == Request::kDrop) {
        const int before = f.capture->keyframes;
        f.shared->frames_dropped.notify();
        // A context that ran out of work stays stopped, and poll() would then run nothing;
        // restart() clears that state.
        f.io.restart();
        f.io.poll();
        got = f.capture->keyframes > before;
      } else {
        got = request_viewer_keyframe(*f.shared, r.kind == Request::kControl);
      }
      EXPECT_EQ(got, r.forced) << "script " << i;
      forced += got;
    }
    // Comparing totals also catches a keyframe forced by a call that answered false.
    EXPECT_EQ(f.capture->keyframes, forced) << "script " << i;
    // The flag is set before the notification, so the woken loop finds it and ends. In scripts
    // without a drop, the poll below is the first time the loop runs at all.
    f.shared->stop_requested.store(true);
    f.shared->frames_dropped.notify();
    f.io.restart();
    f.io.poll();
  }
}

TEST(Keyframes, NothingIsCountedWithoutACapture) {
  MediaFixture f;
  EXPECT_FALSE(request_viewer_keyframe(*f.shared, false));
  EXPECT_FALSE(f.shared->keyframe_tally.lock()->window_start);
}

TEST(Keyframes, ReportSummarisesTheWindowAtMostEveryFiveSeconds) {
  KeyframeTally t;
  const base::TimePoint t0 = base::TimePoint{} + 1h;
  EXPECT_FALSE(take_keyframe_report(t, t0));  // nothing counted
  t.window_start = t0;
  t.rtcp_requests = 3;
  t.control_requests = 1;
  t.forced_for_viewer = 2;
  t.forced_after_drops = 1;
  // 6240 ms is printed as 6.2 s, and the 4 is the sum 3 + 1. Taking the report also empties the
  // tally, as the next two checks show.
  EXPECT_EQ(take_keyframe_report(t, t0 + 6240ms),
            "the viewer asked for 4 (3 by RTCP, 1 on the control channel), 2 forced for it; 1 "
            "forced after frames were dropped on their way to the video track; in 6.2 s");
  EXPECT_FALSE(t.window_start);
  EXPECT_EQ(t.rtcp_requests + t.control_requests + t.forced_for_viewer + t.forced_after_drops, 0u);

  // A request 3 s after the report is counted but reported only once 5 s have passed.
  t.window_start = t0 + 9240ms;
  t.rtcp_requests = 1;
  EXPECT_FALSE(take_keyframe_report(t, t0 + 9240ms));
  // The five seconds run from the last report at 6240 ms, not from the new window's start at 9240
  // ms: 11239 ms is one millisecond short and 11240 ms is enough.
  EXPECT_FALSE(take_keyframe_report(t, t0 + 11239ms));
  EXPECT_TRUE(take_keyframe_report(t, t0 + 11240ms));
}

TEST(Keyframes, CountersWrapAndTheirSumTakesTheSameWidth) {
  KeyframeTally t;
  t.window_start = base::TimePoint{};
  t.rtcp_requests = 4294967295u;
  t.control_requests = 2;
  // A tally that has never reported does not wait, even with no time elapsed. The 32-bit sum
  // 4294967295 + 2 wraps to 1.
  auto text = take_keyframe_report(t, base::TimePoint{});
  ASSERT_TRUE(text);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text->rfind("the viewer asked for 1 (4294967295 by RTCP, 2 on", 0), 0u) << *text;
}

}  // namespace
}  // namespace tq::core::session
