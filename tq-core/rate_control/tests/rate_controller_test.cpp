#include "tq-core/rate_control/rate_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tq::core::rate_control {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + 1h;

// `packets` media packets, `lost_percent` of them reported missing, sent at `send` kbit/s.
RateInput sent(std::uint64_t packets, std::uint64_t lost_percent, std::uint32_t send,
               std::optional<std::uint32_t> rtt = std::nullopt) {
  RateInput in;
  in.packets = packets;
  in.lost = packets * lost_percent / 100;
  in.send_kbps = send;
  in.rtt_ms = rtt;
  return in;
}

TEST(RateController, DecidesAtMostEveryPointSevenSeconds) {
  RateController rc(4500, 60);
  EXPECT_EQ(rc.rate_decide(t0, sent(10, 0, 4000)).bitrate_kbps, 4500u);
  const auto between = rc.rate_decide(t0 + 500ms, sent(20, 50, 100));
  EXPECT_EQ(between.bitrate_kbps, 4500u);
  ASSERT_TRUE(rc.pending);
  EXPECT_EQ(rc.pending->packets, 20u);
  EXPECT_EQ(rc.batch_packets, 10u);  // the merged evidence waits for the next decision
  rc.rate_decide(t0 + 1500ms, sent(5, 0, 4000));
  EXPECT_FALSE(rc.pending);
  EXPECT_EQ(rc.batch_packets, 35u);
}

TEST(RateController, ABatchNeedsFortyPacketsOrThreeDecisions) {
  RateController rc(4500, 60);
  rc.rate_decide(t0, sent(39, 0, 4500));
  EXPECT_EQ(rc.loss_batches.size(), 0u);
  rc.rate_decide(t0 + 1s, sent(1, 0, 4500));
  EXPECT_EQ(rc.loss_batches.size(), 1u);

  RateController idle(4500, 60);  // a stream that sends nothing keeps no loss figures
  for (int i = 0; i < 9; ++i) idle.rate_decide(t0 + i * 1s, sent(0, 0, 0));
  EXPECT_EQ(idle.loss_batches.size(), 0u);
  EXPECT_FALSE(idle.last_loss_judged);
  EXPECT_EQ(idle.target_kbps, 4500);
}

TEST(RateController, LossWithinTheLearnedShareIsThePaths) {
  RateController rc(4500, 60);
  rc.loss_share_percent = 4;
  for (int i = 0; i < 6; ++i) rc.rate_decide(t0 + i * 1s, sent(100, 5, 4500));
  EXPECT_EQ(rc.target_kbps, 4500);
  EXPECT_EQ(rc.reason, RateReason::kStart);
  EXPECT_GT(rc.clean_count, 0u);
}

TEST(RateController, LossRightAfterAnIncreaseGoesBackUnderTheCleanRate) {
  RateController rc(4500, 60);
  rc.target_kbps = 3000;
  rc.rate_decide(t0, sent(100, 0, 3000));
  EXPECT_DOUBLE_EQ(rc.target_kbps, 3300);  // +10 % with no known congestion rate
  rc.rate_decide(t0 + 1s, sent(100, 6, 3300));
  EXPECT_DOUBLE_EQ(rc.target_kbps, 0.95 * 3000);
  EXPECT_EQ(rc.reason, RateReason::kLoss);
}

TEST(RateController, LossThatDoesNotFallWithTheRateBecomesTheShare) {
  RateController rc(4500, 60);
  int t = 0;
  for (; t < 3; ++t) rc.rate_decide(t0 + t * 1s, sent(100, 6, 4500));
  EXPECT_EQ(rc.target_kbps, 4500);
  rc.rate_decide(t0 + t++ * 1s, sent(100, 6, 4500));  // the fourth lossy batch
  EXPECT_DOUBLE_EQ(rc.target_kbps, 4500 * 0.9);
  EXPECT_EQ(rc.reason, RateReason::kLoss);
  ASSERT_TRUE(rc.loss_verification);
  for (int i = 0; i < 4; ++i) rc.rate_decide(t0 + t++ * 1s, sent(100, 6, 4050));
  EXPECT_FALSE(rc.loss_verification);
  EXPECT_EQ(rc.loss_share_percent, 6.0);
  EXPECT_DOUBLE_EQ(rc.target_kbps, 4500);
  EXPECT_EQ(rc.reason, RateReason::kRecovery);
}

TEST(RateController, CutsHoldBeforeTheNextOne) {
  struct Case {
    std::uint64_t loss;
    std::optional<std::uint32_t> rtt;
    base::Duration gap;
    bool second_cut;
  } cases[] = {
      {20, std::nullopt, 1s, false}, {20, std::nullopt, 2s, true},
      {40, std::nullopt, 1s, true},  // severe loss holds only 1 s
      {20, 2500, 3s, false},         {20, 2500, 3500ms, true},
      {20, 5000, 3900ms, false},     {20, 5000, 4s, true},
  };
  for (const auto& c : cases) {
    RateController rc(4500, 60);
    rc.rate_decide(t0, sent(100, c.loss, 4500, c.rtt));
    const double first = rc.target_kbps;
    EXPECT_DOUBLE_EQ(first, 0.7 * 4500) << c.loss;
    rc.rate_decide(t0 + c.gap, sent(100, c.loss, 3150, c.rtt));
    EXPECT_EQ(rc.target_kbps < first, c.second_cut)
        << c.loss << "% " << c.rtt.value_or(0) << " ms after " << c.gap.count();
  }
}

TEST(RateController, AtTheFloorStuckCutsStepDownTheLadder) {
  for (std::uint32_t send : {300u, 400u}) {
    RateController rc(4500, 60);
    rc.target_kbps = 300;  // rung 0's floor
    rc.rate_decide(t0, sent(100, 20, send));
    // 400 kbit/s overshoots what the rung allows: down at once; at 300 the second stuck cut.
    EXPECT_EQ(rc.rung, send == 400 ? 1u : 0u) << send;
    rc.rate_decide(t0 + 2s, sent(100, 20, send));
    EXPECT_EQ(rc.rung, 1u) << send;
    EXPECT_EQ(rc.reason, RateReason::kLoss);
  }
}

TEST(RateController, LossThatPersistsBelowAnEarlierRateRestoresIt) {
  // At the floor the cuts step down the ladder, yet the loss stays the same: it is the path's.
  RateController rc(4500, 60);
  rc.target_kbps = 300;
  for (int t : {0, 2, 4}) rc.rate_decide(t0 + t * 1s, sent(100, 20, 400));
  EXPECT_EQ(rc.rung, 0u);
  EXPECT_DOUBLE_EQ(rc.target_kbps, 300);
  EXPECT_EQ(rc.reason, RateReason::kRecovery);
  ASSERT_TRUE(rc.loss_share_percent);
  EXPECT_GT(*rc.loss_share_percent, 20);  // the upper bound of what was seen
  EXPECT_TRUE(rc.share_trial);
}

TEST(RateController, LocalNetworkStartsAtTheCeilingAndIgnoresUncorroboratedSignals) {
  RateController rc(8000, 60);
  rc.rate_decide(t0, sent(100, 0, 8000, 3));
  EXPECT_DOUBLE_EQ(rc.target_kbps, 20000);
  EXPECT_EQ(rc.reason, RateReason::kRecovery);
  // A falling receiver estimate alone, and a delay spike alone, cut nothing here.
  for (int i = 1; i < 6; ++i) {
    RateInput in = sent(100, 0, 20000, i % 2 ? 3 : 400);
    in.remb_kbps = 5000 - i * 500;
    rc.rate_decide(t0 + i * 1s, in);
  }
  EXPECT_DOUBLE_EQ(rc.target_kbps, 20000);
  EXPECT_FALSE(rc.last_decrease);
}

TEST(RateController, IncreasesWaitAfterACutAndGrowStepByStep) {
  RateController rc(4500, 60);
  rc.rate_decide(t0, sent(100, 20, 4500));  // a cut to 3150
  std::vector<double> targets;
  for (int i = 1; i <= 9; ++i) {
    rc.rate_decide(t0 + i * 1s, sent(100, 0, static_cast<std::uint32_t>(rc.target_kbps)));
    targets.push_back(rc.target_kbps);
  }
  // Nothing for 3 s after the cut; then, with the rate where congestion struck known (the old
  // target), +8 % a step while well below it.
  EXPECT_DOUBLE_EQ(targets[0], 3150);
  EXPECT_DOUBLE_EQ(targets[1], 3150);
  EXPECT_DOUBLE_EQ(targets[2], 3150 * 1.08);
  EXPECT_DOUBLE_EQ(targets[3], 3150 * 1.08 * 1.08);
  EXPECT_LE(targets.back(), 4500);

  RateController fresh(4500, 60);  // no congestion known: 10 %, then 3 % more a step, up to 20 %
  fresh.target_kbps = 1000;
  std::vector<double> factors;
  for (int i = 0; i < 6; ++i) {
    const double before = fresh.target_kbps;
    fresh.rate_decide(t0 + i * 1s, sent(100, 0, static_cast<std::uint32_t>(before)));
    factors.push_back(fresh.target_kbps / before);
  }
  const double want[] = {1.10, 1.13, 1.16, 1.19, 1.20, 1.20};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(factors[i], want[i], 1e-9) << i;
}

TEST(RateController, ReceiverEstimatesAreFiltered) {
  struct Case {
    std::uint32_t remb;
    std::optional<std::uint32_t> delivered;
    bool cut;
  } cases[] = {{2000, std::nullopt, true}, {49, std::nullopt, false}, {2000, 9000, false}};
  for (const auto& c : cases) {
    RateController rc(4500, 60);
    RateInput in = sent(10, 0, 4500);
    in.remb_kbps = c.remb;
    in.delivered_kbps = c.delivered;
    rc.rate_decide(t0, in);
    EXPECT_EQ(rc.target_kbps < 4500, c.cut) << c.remb;
    if (c.cut) {
      EXPECT_EQ(rc.reason, RateReason::kReceiverEstimate);
    }
  }
}

// A seeded link for what tables cannot show: a bottleneck of `capacity_kbps` with a 300 ms
// queue, a base round trip, and random loss on top.
struct Link {
  std::mt19937 rng{42};
  double capacity_kbps = 100000;
  double loss = 0;
  std::uint32_t base_rtt_ms = 40;
  double queue_kbit = 0;

  RateInput carry(double send_kbps) {
    queue_kbit = std::max(queue_kbit + send_kbps - capacity_kbps, 0.0);
    const double limit = 0.3 * capacity_kbps;
    const double overflow = std::max(queue_kbit - limit, 0.0);
    queue_kbit -= overflow;
    RateInput in;
    in.send_kbps = static_cast<std::uint32_t>(send_kbps);
    in.packets = static_cast<std::uint64_t>(send_kbps * 1000 / 8 / 1200);
    std::binomial_distribution<std::uint64_t> random_loss(in.packets, loss);
    in.lost = std::min<std::uint64_t>(
        in.packets, random_loss(rng) + static_cast<std::uint64_t>(overflow * 1000 / 8 / 1200));
    in.rtt_ms = base_rtt_ms + static_cast<std::uint32_t>(queue_kbit / capacity_kbps * 1000);
    in.delivered_kbps = static_cast<std::uint32_t>(std::min(send_kbps, capacity_kbps));
    return in;
  }
};

struct Stream {
  RateController rc{4500, 60};
  Link link;
  int second = 0;
  std::vector<double> sent;
  void seconds(int n) {
    for (int i = 0; i < n; ++i, ++second) {
      const double x = rc.target_kbps;
      sent.push_back(x);
      rc.rate_decide(t0 + second * 1s, link.carry(x));
    }
  }
  double mean_sent(int last_n) const {
    double sum = 0;
    for (std::size_t i = sent.size() - last_n; i < sent.size(); ++i) sum += sent[i];
    return sum / last_n;
  }
};

TEST(RateControllerOnALink, FollowsACapacityStepDownAndBackUp) {
  Stream run;
  run.link.capacity_kbps = 8000;
  run.seconds(10);
  EXPECT_DOUBLE_EQ(run.rc.target_kbps, 4500);
  run.link.capacity_kbps = 2000;
  run.seconds(5);
  EXPECT_LE(run.rc.target_kbps, 2000 * 1.1) << "cut within seconds";
  run.seconds(25);
  EXPECT_LE(run.mean_sent(15), 2000 * 1.05) << "settles at or under the limit";
  run.link.capacity_kbps = 8000;
  run.seconds(30);
  EXPECT_GT(run.rc.target_kbps, 2000 * 1.2) << "climbs back past the old limit";
}

TEST(RateControllerOnALink, RandomLossIsLearnedAndDoesNotDriveTheTargetDown) {
  Stream run;
  run.link.loss = 0.03;
  double lowest = 4500;
  for (int i = 0; i < 90; ++i) {
    run.seconds(1);
    lowest = std::min(lowest, run.rc.target_kbps);
  }
  EXPECT_GT(lowest, 4500 * 0.6) << "at most a verification cut";
  EXPECT_GE(run.rc.target_kbps, 4500 * 0.95);
  EXPECT_EQ(run.rc.reason, RateReason::kRecovery);
  ASSERT_TRUE(run.rc.loss_share_percent);
  EXPECT_NEAR(*run.rc.loss_share_percent, 3, 1.5);
}

TEST(RateControllerOnALink, ALocalNetworkStartsAtItsCeiling) {
  Stream run;
  run.link.base_rtt_ms = 2;
  run.seconds(1);
  EXPECT_DOUBLE_EQ(run.rc.target_kbps, 20000);
  run.seconds(30);
  EXPECT_DOUBLE_EQ(run.rc.target_kbps, 20000);
  EXPECT_FALSE(run.rc.constrained);
}

}  // namespace
}  // namespace tq::core::rate_control
