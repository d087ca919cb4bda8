/*
 * Checks the ladder arithmetic, the ceiling, the setters and the encoder comparison with fixed
 * numbers. Most cases sit on either side of a threshold, so a changed comparison or rounding shows
 * up. Controller tests write public state such as target_kbps and rung directly instead of feeding
 * ticks through rate_decide(). A base round trip comes from set_stats_rtt(), and without one the
 * ceiling is the configured bitrate.
 */
#include <gtest/gtest.h>

#include "tq-core/rate_control/rate_controller.hpp"

namespace tq::core::rate_control {
namespace {

using namespace std::chrono_literals;

// 61 and 240 show the cap at 60, 0 becomes 1, and 16 against 15 marks where a separate 15 fps rung
// appears.
TEST(Ladder, BuildsFromTheNominalFrameRate) {
  struct Case {
    std::uint32_t fps;
    std::vector<LadderRung> want;
  } cases[] = {
      {60, {{60, 100}, {30, 100}, {15, 100}, {15, 75}, {15, 50}}},
      {61, {{60, 100}, {30, 100}, {15, 100}, {15, 75}, {15, 50}}},
      {240, {{60, 100}, {30, 100}, {15, 100}, {15, 75}, {15, 50}}},
      {30, {{30, 100}, {15, 100}, {15, 75}, {15, 50}}},
      {16, {{16, 100}, {15, 100}, {15, 75}, {15, 50}}},
      {15, {{15, 100}, {15, 75}, {15, 50}}},
      {10, {{10, 100}, {10, 75}, {10, 50}}},
      {0, {{1, 100}, {1, 75}, {1, 50}}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_ladder(c.fps), c.want) << c.fps;
}

// 0.6699999999999999 is what 1.0 - 0.33 gives in double arithmetic. Rung 1 halves the frame rate;
// rung 4 has a quarter of the frame rate and a quarter of the pixels.
TEST(Ladder, RungFloorsScaleWithPixelsPerSecond) {
  RateController rc(8000, 60);
  EXPECT_DOUBLE_EQ(rc.rung_floor(0), 300.0);
  EXPECT_DOUBLE_EQ(rc.rung_floor(1), 300.0 * (0.33 + 0.6699999999999999 * 0.5));
  EXPECT_DOUBLE_EQ(rc.rung_floor(4), 300.0 * (0.33 + 0.6699999999999999 * 0.25 * 0.25));
  RateController low(200, 30);  // the floor is the configured bitrate when below 300
  EXPECT_DOUBLE_EQ(low.rung_floor(0), 200.0);
}

// The last case lies halfway between the first two points and gives 25000. Halfway between the
// second and third the line gives 55000, which the cap lowers to 50000.
TEST(Ladder, PixelRateCapFollowsTheTable) {
  struct Case {
    double pixels;
    std::uint32_t kbps;
  } cases[] = {
      {0, 0},
      {1920.0 * 1080 * 30, 10000},
      {1920.0 * 1080 * 60, 20000},
      {2560.0 * 1440 * 60, 30000},
      {(221'184'000.0 + 497'664'000.0) / 2, 50000},
      {3840.0 * 2160 * 60, 50000},
      {3840.0 * 2160 * 240, 50000},
      {(124'416'000.0 + 221'184'000.0) / 2, 25000},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_cap_for_pixel_rate(c.pixels), c.kbps) << c.pixels;
}

// A controller whose path has the given base round trip (from a connection statistic).
RateController with_base_rtt(std::uint32_t kbps, std::uint32_t fps,
                             std::optional<std::uint32_t> rtt, bool relayed = false) {
  RateController rc(kbps, fps);
  if (rtt) rc.set_stats_rtt(base::TimePoint{} + 1h, *rtt);
  rc.set_relayed(relayed);
  return rc;
}

// A round trip of 16 ms is already too slow, as the limit is exclusive. 640x360 at 60 fps would
// allow only about 2222 kbit/s, so the configured 8000 stands.
TEST(Ladder, CeilingRisesOnlyOnAFastDirectPath) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::uint32_t> rtt;
    bool relayed;
    std::uint32_t ceiling;
  } cases[] = {
      {1920, 1080, 3, false, 20000}, {2560, 1440, 3, false, 30000},
      {3840, 2160, 3, false, 50000}, {1920, 1080, 3, true, 8000},
      {1920, 1080, 16, false, 8000}, {1920, 1080, std::nullopt, false, 8000},
      {640, 360, 3, false, 8000},  // the configured bitrate is a minimum of the ceiling
  };
  for (const auto& c : cases) {
    auto rc = with_base_rtt(8000, 60, c.rtt, c.relayed);
    rc.set_frame_size(c.w, c.h);
    EXPECT_EQ(rc.rate_status().ceiling_kbps, c.ceiling) << c.w << "x" << c.h;
  }
}

TEST(Ladder, FrameSizeClampsTheTargetBetweenFloorAndCeiling) {
  auto rc = with_base_rtt(8000, 60, 3);
  rc.target_kbps = 18000;
  rc.set_frame_size(0, 720);  // ignored
  EXPECT_EQ(rc.width, 1920u);
  EXPECT_DOUBLE_EQ(rc.target_kbps, 18000);
  // At this size the pixel rate allows only 5000 kbit/s, which is below the configured bitrate.
  rc.set_frame_size(960, 540);  // the ceiling falls to the configured 8000
  EXPECT_DOUBLE_EQ(rc.target_kbps, 8000);
  rc.rung = 4;
  rc.target_kbps = 10;
  // The size must differ from the previous one, or the setter returns before it clamps the target.
  rc.set_frame_size(1920, 1080);
  EXPECT_DOUBLE_EQ(rc.target_kbps, rc.rung_floor(4));
}

TEST(Ladder, FrameRateChoiceTakesTheFirstAffordableRate) {
  RateController rc(4500, 60);
  // bpp is capped at 0.035: need(60) = 4354.56, need(30) = 2177.28 kbit/s.
  struct Case {
    double target;
    std::uint32_t fps;
  } cases[] = {{4500, 60}, {4354.1, 60}, {4354, 30}, {2177, 30}, {2176, 15}, {10, 15}};
  for (const auto& c : cases) {
    rc.target_kbps = c.target;
    EXPECT_EQ(rc.ladder_rung(), c.fps) << c.target;
  }
}

TEST(Ladder, RetuneResetsTheRungAndReason) {
  RateController rc(4500, 60);
  rc.rung = 3;
  rc.target_kbps = 700;
  rc.last_fps_change = base::TimePoint{} + 1h;
  // The ladder shrinks from five rungs to four. No base round trip is set, so the ceiling equals
  // the new maximum, and the second retune cuts the target from 700 to 500.
  rc.retune(8000, 30);
  EXPECT_EQ(rc.rung, 0u);
  EXPECT_EQ(rc.ladder.size(), 4u);
  EXPECT_DOUBLE_EQ(rc.target_kbps, 700);  // kept within [floor, ceiling]
  EXPECT_EQ(rc.reason, RateReason::kPreset);
  EXPECT_FALSE(rc.last_fps_change);
  rc.retune(500, 30);
  EXPECT_DOUBLE_EQ(rc.target_kbps, 500);
  EXPECT_DOUBLE_EQ(rc.floor_kbps, 300);
}

// For 4500 the tolerance is 90 kbit/s, so 4450 matches and 4400 does not. Limits of 1920 and 2560
// give the same size on a 1280x720 source, but differ when no source is known.
TEST(EncoderMatch, ComparesSizeFrameRateAndBitrate) {
  using S = platform::CaptureSettings;
  const std::pair<std::uint32_t, std::uint32_t> src{1920, 1080};
  struct Case {
    S running, wanted;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> source;
    bool same;
  } cases[] = {
      {{1920, 100, 60, 4450}, {1920, 100, 60, 4500}, src, true},
      {{1920, 100, 60, 4400}, {1920, 100, 60, 4500}, src, false},
      {{1920, 100, 60, 40}, {1920, 100, 60, 100}, src, true},  // both at or under 100 kbit/s
      {{1920, 100, 60, 4500}, {1920, 100, 30, 4500}, src, false},
      {{1920, 100, 60, 4500}, {1920, 75, 60, 4500}, src, false},
      {{1920, 100, 60, 4500}, {2560, 100, 60, 4500}, std::pair{1280u, 720u}, true},
      {{1920, 100, 60, 4500}, {2560, 100, 60, 4500}, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encoder_matches_wanted(c.running, c.wanted, c.source), c.same)
        << c.running.bitrate_kbps << " " << c.wanted.bitrate_kbps;
  EXPECT_TRUE(encoder_matches_wanted(std::nullopt, S{}, src));
}

}  // namespace
}  // namespace tq::core::rate_control
