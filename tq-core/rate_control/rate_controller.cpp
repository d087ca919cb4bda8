// The bitrate decision: evidence in, one congestion state chosen, then a cut, a climb or
// nothing; loss bookkeeping that learns the loss the path has of its own.

#include "tq-core/rate_control/rate_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tq::core::rate_control {

namespace {

using std::chrono::seconds;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// A time point later than now counts as age zero, so callers never see a negative duration.
Duration age(TimePoint now, TimePoint t) { return now > t ? now - t : Duration::zero(); }

// Fewer than `d` whole seconds have passed since `t`.
bool within(TimePoint now, const std::optional<TimePoint>& t, long d) {
  // An event that never happened is not recent, so an unset time never blocks a step that waits
  // for a pause.
  if (!t) return false;
  return std::chrono::duration_cast<seconds>(age(now, *t)).count() < d;
}

// At most `d` old (a value exactly `d` old is still fresh).
bool fresh(TimePoint now, TimePoint t, Duration d) { return age(now, t) <= d; }

std::uint32_t round_u32(double v) {
  double r = std::round(v);
  // Written as a negation so that NaN also ends up as 0; values too large for 32 bits saturate
  // below.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

template <class R>
double mean_newest(const R& ring, std::size_t k) {
  // Index 0 is the oldest entry. A ring with fewer than k entries is averaged over what it has,
  // and an empty one gives 0.
  std::size_t n = std::min(k, ring.size());
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = ring.size() - n; i < ring.size(); ++i) sum += ring[i];
  return sum / double(n);
}

// A decision acts on at most one of these. The receiver estimate wins over loss, and loss over the
// two delay states.
enum class State { kNone, kLoss, kDelaySpike, kDelayTrend, kReceiverEstimate };

}  // namespace

// The share is a percentage elsewhere. The cap of 0.5 bounds how far it can lower the delivery
// checks and widen the noise margins.
double RateController::share_fraction() const { return std::clamp(share() / 100.0, 0.0, 0.5); }

// Smallest RTT in the sample window, lowered further by stats_rtt unless the newest sample is more
// than 60 s younger than it. Empty when neither source has a value.
std::optional<std::uint32_t> RateController::base_rtt() const {
  std::optional<std::uint32_t> window;
  for (std::size_t i = 0; i < rtt_samples.size(); ++i)
    window = window ? std::min(*window, rtt_samples[i].ms) : rtt_samples[i].ms;
  bool stats_valid = stats_rtt && !(last_rtt && last_rtt->at > stats_rtt->at &&
                                    last_rtt->at - stats_rtt->at > seconds(60));
  if (stats_valid) return window ? std::min(*window, stats_rtt->ms) : stats_rtt->ms;
  return window;
}

// True when delivery falls more than 15 % short of the recent send rate after the path's own loss
// is taken off. With a mean of 1000 kbps and a share of 10 %, the limit is 765 kbps. Without a
// delivery figure or send history the answer is false.
bool RateController::receiver_limited(std::optional<std::uint32_t> delivered) const {
  if (!delivered || send_rates.empty()) return false;
  return *delivered < 0.85 * mean_newest(send_rates, 3) * (1.0 - share_fraction());
}

// Takes the smallest of up to three newest queue delays, so one low sample is enough to deny a
// standing queue. The bar rises with jitter: a median step of 10 ms between neighbouring samples
// gives u = 34 and a bar of 52.2 ms. With fewer than four steps the bar stays at 25 ms.
bool RateController::persistent_queue(TimePoint now) const {
  if (queue_samples.empty() || !fresh(now, queue_samples.newest().at, seconds(5))) return false;
  double w = std::numeric_limits<double>::infinity();
  for (std::size_t i = queue_samples.size(), n = 0; i-- > 0 && n < 3; ++n)
    if (fresh(now, queue_samples[i].at, seconds(5))) w = std::min(w, queue_samples[i].value);
  std::vector<double> diffs;
  for (std::size_t i = 1; i < queue_samples.size(); ++i)
    if (age(queue_samples[i].at, queue_samples[i - 1].at) <= seconds(3))
      diffs.push_back(std::abs(queue_samples[i].value - queue_samples[i - 1].value));
  double u = 0;
  if (diffs.size() >= 4) {
    std::sort(diffs.begin(), diffs.end());
    u = 3.4 * diffs[diffs.size() / 2];
  }
  return w > 0.8 * u + 25;
}

// Packets and loss percentage over batches that started strictly after t. Returns zeros when there
// are none, so callers raise the packet count to at least 1 before dividing by it.
std::pair<std::uint64_t, double> RateController::loss_since(TimePoint t) const {
  std::uint64_t packets = 0, lost = 0;
  for (std::size_t i = 0; i < timed_loss_batches.size(); ++i)
    if (timed_loss_batches[i].start > t) {
      packets += timed_loss_batches[i].packets;
      lost += timed_loss_batches[i].lost;
    }
  if (packets == 0) return {0, 0.0};
  return {packets, 100.0 * double(lost) / double(packets)};
}

// Loss plus one standard error, in percent, over those of the newest k batches that started after
// t. 10 lost of 100 gives 10 + 3 = 13. The margin keeps a share learned from few packets from
// being set too low.
std::optional<double> RateController::loss_upper_bound(TimePoint t, std::size_t k) const {
  std::uint64_t packets = 0, lost = 0;
  const std::size_t n = timed_loss_batches.size();
  for (std::size_t i = n - std::min(k, n); i < n; ++i)
    if (timed_loss_batches[i].start > t) {
      packets += timed_loss_batches[i].packets;
      lost += timed_loss_batches[i].lost;
    }
  if (packets == 0) return std::nullopt;
  const double p = double(lost) / double(packets);
  return (p + std::sqrt(p * (1 - p) / double(packets))) * 100.0;
}

// Values within 20 % of the remembered one are averaged in, others replace it: after 1000, a new
// 1100 gives 1050, while 1300 is taken as it is.
void RateController::remember_congestion(double x) {
  if (last_congestion_kbps && std::abs(x - *last_congestion_kbps) <= 0.2 * *last_congestion_kbps)
    last_congestion_kbps = (x + *last_congestion_kbps) / 2;
  else
    last_congestion_kbps = x;
}

// Accepts the present loss as the path's own once lowering the rate can help no more: the target
// sits on the rung floor, more than three batches have started there, and more than three
// judgements in a row were outside the share. floor_since is set at the end of a decision, so it
// describes earlier ones.
void RateController::learn_loss_share(TimePoint now, double loss) {
  if (!floor_since || target_kbps > rung_floor(rung) + 0.5) return;
  if (loss_learning_after && now < *loss_learning_after) return;
  std::size_t n = 0;
  for (std::size_t i = 0; i < timed_loss_batches.size(); ++i)
    if (timed_loss_batches[i].start > floor_since->first) ++n;
  if (n <= 3 || not_within_count <= 3 || loss_verification) return;
  // Loss that comes with a queue is congestion, not the path's own.
  if (persistent_queue(now) || loss - share() > 25) return;
  // The wait is set and doubled, up to 160 s, before the value is checked, so a result above 40 %
  // that is turned down also delays the next attempt.
  loss_learning_after = now + loss_learning_backoff;
  loss_learning_backoff = std::min(2 * loss_learning_backoff, Duration(seconds(160)));
  loss_snapshots.clear();
  const double x =
      loss_upper_bound(floor_since->first, std::min<std::size_t>(n, 15)).value_or(loss);
  if (x <= 40) {
    loss_share_percent = x;
    low_loss_count = 0;
    share_trial = ShareTrial{now, now + seconds(8), x, true};
  }
}

RateDecision RateController::rate_decide(TimePoint now, const RateInput& input) {
  // 1. Intake.
  const double elapsed = last_call ? std::max(secs(age(now, *last_call)), 0.2) : 1.0;
  last_call = now;
  // Evidence from calls that made no decision is merged in: the newest RTT, delivery and estimate
  // win, packet counts add up, and send rates are weighted by time. 0.4 s at 1000 kbps and 0.6 s
  // at 500 kbps average to 700.
  Evidence ev = pending.value_or(Evidence{});
  pending.reset();
  ev.seconds += elapsed;
  if (input.rtt_ms) ev.rtt_ms = input.rtt_ms;
  if (input.delivered_kbps) ev.delivered_kbps = input.delivered_kbps;
  if (input.remb_kbps) ev.remb_kbps = input.remb_kbps;
  ev.packets += input.packets;
  ev.lost += input.lost;
  ev.send_sum += elapsed * input.send_kbps;

  // 2. Gate: at most one decision per 0.7 s; the evidence waits for the next one.
  if (last_decision && age(now, *last_decision) < std::chrono::milliseconds(700)) {
    // The elapsed seconds are stored along with the sums, so the later average still covers the
    // whole interval.
    pending = ev;
    return decision_record();
  }
  last_decision = now;

  // 3. Send rate.
  const double send = round_u32(ev.send_sum / ev.seconds);
  send_rates.push(static_cast<std::uint32_t>(send));

  // 4. Loss batch.
  if (batch_decisions == 0) batch_start = now;
  batch_packets += ev.packets;
  batch_lost += ev.lost;
  ++batch_decisions;
  bool closed = false;
  std::uint64_t closed_packets = 0;
  double B = 0, W = 0;
  std::uint64_t P3 = 0;
  // A batch closes after three decisions or 40 packets, whichever comes first. One without packets
  // is dropped and leaves closed false, so that silence is not judged as zero loss.
  if (batch_decisions >= 3 || batch_packets >= 40) {
    const std::uint64_t packets = batch_packets, lost = batch_lost;
    const TimePoint start = batch_start.value_or(now);
    batch_packets = batch_lost = 0;
    batch_decisions = 0;
    batch_start.reset();
    if (packets > 0) {
      closed = true;
      closed_packets = packets;
      loss_batches.push({packets, lost});
      timed_loss_batches.push({start, packets, lost});
      B = std::min(100.0 * double(lost) / double(packets), 100.0);
    }
  }
  {
    // B is the loss of the batch just closed; W is the loss over all batches in the ring, weighted
    // by their P3 packets. W is worked out on every decision, since later steps store it even when
    // no batch closed.
    std::uint64_t sum_lost = 0;
    for (std::size_t i = 0; i < loss_batches.size(); ++i) {
      P3 += loss_batches[i].packets;
      sum_lost += loss_batches[i].lost;
    }
    W = std::min(100.0 * double(sum_lost) / double(std::max<std::uint64_t>(P3, 1)), 100.0);
  }
  // A newly learned share is on trial. While the trial runs, one batch well above it ends it: for
  // a share of 10 % without the retry margin, that is anything over 18 %.
  if (closed && share_trial) {
    const ShareTrial trial = *share_trial;
    const double ls = share_fraction();
    if (now <= trial.end) {
      const double margin =
          trial.retry ? 200 * std::sqrt(ls * (1 - ls) / double(closed_packets)) : 0.0;
      if (B > 1.5 * trial.share + 3 + margin) {
        share_trial.reset();
        loss_share_percent.reset();
      }
    } else {
      share_trial.reset();
      // When the time is up, all loss since the start is judged. The share is dropped only if loss
      // exceeds it both by a fixed step (over 11 % for a share of 8 %) and by two standard errors.
      // A retry trial that holds brings the learning wait back to 20 s.
      auto [n, l] = loss_since(trial.start);
      const double c = std::clamp(trial.share / 100, 0.005, 0.5);
      if (l > 1.25 * trial.share + 1 &&
          l - trial.share > 200 * std::sqrt(c * (1 - c) / double(std::max<std::uint64_t>(n, 1))))
        loss_share_percent.reset();
      else if (trial.retry)
        loss_learning_backoff = seconds(20);
    }
  }

  // 5. Delay.
  int verdict = 0;
  // H is the high queue mark and L the low one, both in ms. They grow with the base RTT: 80 ms
  // gives H = 120 and L = 42, and from 200 ms on H stays at 150. Without a base the defaults
  // apply. The verdict runs from 0 (no delay sign) through 1 (raised) and 2 (lasting trend) to 3
  // (spike).
  double H = 100, L = 35;
  auto thresholds = [&](std::optional<std::uint32_t> base) {
    if (base) {
      H = 100 + std::min(*base / 4.0, 50.0);
      L = std::max(30.0, 0.35 * H);
    } else {
      H = 100;
      L = 35;
    }
  };
  if (ev.rtt_ms) {
    const std::uint32_t r = *ev.rtt_ms;
    // Samples over 60 s old must go before the base is taken, or an old low RTT would make a path
    // that has become longer look queued forever.
    while (!rtt_samples.empty() && age(now, rtt_samples.oldest().at) > seconds(60))
      rtt_samples.pop_oldest();
    rtt_samples.push({now, r});
    // Must be read before last_rtt is overwritten on the next line, otherwise every sample would
    // count as recent.
    const bool recent = last_rtt && fresh(now, last_rtt->at, seconds(3));
    last_rtt = TimedRtt{now, r};
    const auto base = base_rtt();
    double q = base ? std::max(double(r) - double(*base), 0.0) : 0.0;
    const auto prev = queue_delay_ms;
    queue_delay_ms = q;
    queue_samples.push({now, q});
    // The smaller of two neighbouring samples hides a single outlier: 20, 150, 30 yields 20 and
    // then 30. After a gap of more than 3 s the raw value is used.
    const double smoothed = recent && prev ? std::min(q, *prev) : q;
    smoothed_queue_ms = smoothed;
    thresholds(base);
    above_high_count = q > H ? above_high_count + 1 : 0;
    const bool over2 = q > H && above_high_count >= 2;
    bool spike = false, elevated = false, falling = false;
    if (!recent || !prev) {
      spike = over2;
    } else {
      const double p = *prev;
      falling = q < p - std::max(0.1 * p, 10.0);
      // From a low queue, a value up to 1.5 H must be above H twice in a row to count as a spike,
      // while a larger jump counts at once. From a raised queue, a rise of 20 ms is enough. A
      // spike still needs q > H below to reach verdict 3.
      if (p <= L && q <= 1.5 * H) {
        spike = over2;
      } else if (over2) {
        spike = true;
        elevated = p > L;
      } else if (q >= p + 20) {
        spike = true;
        elevated = p > L;
      } else if (p > L) {
        spike = q > 3 * H;
        elevated = true;
      }
    }
    smoothed_samples.push({now, smoothed});
    bool rising = false, significant = false;
    // Least-squares line through the smoothed delays over time. A slope of at least 6 ms per
    // second counts as rising, and as significant only if it is also twice its standard error.
    // Equal time stamps make sxx zero and leave both flags false.
    if (smoothed_samples.size() >= 4) {
      const std::size_t n = smoothed_samples.size();
      const TimePoint t0 = smoothed_samples.oldest().at;
      double mx = 0, my = 0;
      for (std::size_t i = 0; i < n; ++i) {
        mx += secs(smoothed_samples[i].at - t0);
        my += smoothed_samples[i].value;
      }
      mx /= double(n);
      my /= double(n);
      double sxx = 0, sxy = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double dx = secs(smoothed_samples[i].at - t0) - mx;
        sxx += dx * dx;
        sxy += dx * (smoothed_samples[i].value - my);
      }
      if (sxx > 0) {
        const double b = sxy / sxx;
        double rss = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const double dx = secs(smoothed_samples[i].at - t0) - mx;
          const double e = smoothed_samples[i].value - (my + b * dx);
          rss += e * e;
        }
        rising = smoothed >= 25 && b >= 6;
        significant =
            rising && b >= 2 * std::sqrt(rss / double(std::max<std::size_t>(n - 2, 1)) / sxx);
      }
    }
    // Verdict 2 needs the third significant fit in a row and at least 40 ms of queue. One fit that
    // is not significant starts the count again.
    if (significant) {
      ++trend_count;
      if (spike && !falling && q > H)
        verdict = 3;
      else if (smoothed >= 40 && trend_count > 2)
        verdict = 2;
      else
        verdict = 1;
    } else {
      trend_count = 0;
      if (spike && !falling && q > H)
        verdict = 3;
      else if ((falling && elevated) || rising || smoothed > L)
        verdict = 1;
    }
  } else {
    // Without a new RTT, the last smoothed delay can still hold verdict 1 for 3 s, which blocks an
    // increase but cannot cause a cut.
    thresholds(base_rtt());
    if (last_rtt && fresh(now, last_rtt->at, seconds(3)) && !smoothed_samples.empty() &&
        smoothed_samples.newest().value > L)
      verdict = 1;
  }

  // 6. Delivered rate.
  const auto d = ev.delivered_kbps;
  // A decision without a delivery figure leaves the count as it was; only a figure that is high
  // enough clears it.
  if (receiver_limited(d))
    ++receiver_limited_count;
  else if (d)
    receiver_limited_count = 0;
  bool trust;
  if (send_rates.size() >= 3 && send_rates[send_rates.size() - 1] < 0.5 * target_kbps &&
      send_rates[send_rates.size() - 2] < 0.5 * target_kbps &&
      send_rates[send_rates.size() - 3] < 0.5 * target_kbps && receiver_limited_count <= 1) {
    trust = false;  // the encoder sends well under the target: the path says little
  } else {
    while (!delivered_short.empty() && age(now, delivered_short.oldest().at) > seconds(3))
      delivered_short.pop_oldest();
    while (!delivered_long.empty() && age(now, delivered_long.oldest().at) > seconds(30))
      delivered_long.pop_oldest();
    const bool delay_elevated = smoothed_queue_ms && *smoothed_queue_ms > L && last_rtt &&
                                fresh(now, last_rtt->at, seconds(3));
    // Delivery that keeps up with sending only mirrors our own rate and says nothing of the path's
    // capacity, so it is stored only with a raised queue or a shortfall. At 1000 kbps sent and no
    // share, 960 is skipped and 900 is kept.
    if (d && *d > 0 && (delay_elevated || *d < 0.95 * send * (1 - share_fraction()))) {
      delivered_short.push({now, double(*d)});
      delivered_long.push({now, double(*d)});
    }
    trust = true;
    const auto base = base_rtt();
    // With a direct path and a base RTT under 16 ms, delay and receiver estimates count only when
    // repeated poor delivery and a standing queue back them up.
    if (!relayed && base && *base < 16)
      trust = receiver_limited_count >= 2 && persistent_queue(now);
  }

  // 7. Receiver estimate.
  State state = State::kNone;
  bool severe = false;
  double estimate = 0;
  bool remb_state = false;
  // An estimate below 50 kbps, or below a quarter of what is being delivered, is ignored and does
  // not become the reference for the next comparison.
  if (ev.remb_kbps && *ev.remb_kbps >= 50 && !(d && *d > 0 && *ev.remb_kbps < 0.25 * *d)) {
    double e = *ev.remb_kbps;
    const auto prev = last_remb_kbps;
    last_remb_kbps = e;
    const double a2 = mean_newest(send_rates, 2);
    const bool falling = prev ? e < 0.95 * *prev : e < 0.85 * a2;
    // A falling estimate matters only if we send at about that rate or above and it lies clearly
    // under the target; otherwise it asks for no cut.
    if (falling && a2 >= 0.9 * e && e < 0.9 * target_kbps) {
      const bool qd_elevated =
          queue_delay_ms && *queue_delay_ms > L && last_rtt && fresh(now, last_rtt->at, seconds(3));
      bool credible;
      if (d && *d > 0) {
        const bool low = e < 0.5 * *d, far = 1.25 * e < *d;
        // An estimate under half the delivered rate needs a raised queue to be believed, and is
        // then lifted to at least half the target. With a target of 2000, delivery of 1800 and an
        // estimate of 800, the queue makes it 1000 and severe. Without the queue it is not severe,
        // and step 12 cuts no lower than 1400.
        if (low && far && qd_elevated) {
          e = std::max(e, 0.5 * target_kbps);
          credible = true;
        } else {
          credible = !(low && far);
        }
      } else {
        const bool low = e < 0.5 * a2;
        if (low && qd_elevated) {
          e = std::max(e, 0.5 * target_kbps);
          credible = true;
        } else {
          credible = !low;
        }
      }
      if (trust) {
        state = State::kReceiverEstimate;
        severe = credible;
        estimate = e;
        remb_state = true;
      }
    }
  }

  // 8. Loss and delay state.
  const double s = share();
  const double ls = share_fraction();
  if (!remb_state) {
    bool loss_state = false;
    if (closed) {
      // Loss counts as congestion when it passes the share by two standard errors plus 10 points,
      // and as severe from 25 points. With a share of 10 % and 100 packets the error term is 6, so
      // the batch must lose more than 26 %. Unlike the delay states, this one does not depend on
      // trust.
      const double excess =
          B - s -
          200 * std::sqrt(ls * (1 - ls) / double(std::max<std::uint64_t>(closed_packets, 1)));
      if (excess > 10) {
        state = State::kLoss;
        severe = excess > 25;
        loss_state = true;
      }
    }
    if (!loss_state) {
      if (verdict == 3 && trust) {
        state = State::kDelaySpike;
        severe = true;
      } else if (verdict == 2 && trust) {
        state = State::kDelayTrend;
      }
    }
  }

  // 9. Loss judgement.
  bool within_share = false;
  if (closed) {
    // Both the single batch and the longer window must fit the share; without a share that means
    // under 3 % and under 2 %. Snapshots are cleared when the loss fits or a queue explains it, as
    // they serve to find loss that is independent of our rate.
    last_loss_judged = now;
    within_share =
        B < 1.5 * s + 3 &&
        W < 2 + s + 200 * std::sqrt(ls * (1 - ls) / double(std::max<std::uint64_t>(P3, 1)));
    loss_within_share = within_share;
    not_within_count = within_share ? 0 : not_within_count + 1;
    if (!within_share || s > 0) last_loss_seen = now;
    if (verdict >= 2 || within_share || persistent_queue(now)) loss_snapshots.clear();
  }

  // 10. Clean streak.
  bool clean = false;
  // A quiet decision, with no closed batch and no delay sign, neither extends nor breaks the
  // streak when it cannot be called clean.
  const bool quiet = !closed && verdict == 0;
  if (!last_loss_judged || age(now, *last_loss_judged) > seconds(3)) {
    if (!(quiet && state == State::kNone)) clean_count = 0;
  } else if (state != State::kNone) {
    clean_count = 0;
  } else if (verdict != 0 || !loss_within_share || receiver_limited(d)) {
    if (!quiet) clean_count = 0;
  } else {
    clean = true;
    ++clean_count;
    // This is the target the clean evidence was gathered at, before this decision changes it; a
    // failed increase falls back to just below it.
    clean_kbps = target_kbps;
  }

  const double C = rate_ceiling();
  // A call rather than a stored value, because steps 12 and 13 can change rung, and the floor must
  // follow it.
  auto F = [&] { return rung_floor(rung); };
  auto reason_for = [](State st) {
    switch (st) {
      case State::kLoss:
        return RateReason::kLoss;
      case State::kReceiverEstimate:
        return RateReason::kReceiverEstimate;
      default:
        return RateReason::kDelay;
    }
  };
  // Marking the cut as delivered_capped denies the next severe loss the short 1 s hold in step 12,
  // so this cut gets its full time to take effect.
  auto loss_cut = [&](double to) {
    target_kbps = to;
    last_increase.reset();
    last_decrease = now;
    delivered_capped = true;
    increase_count = 0;
    reason = RateReason::kLoss;
  };

  // 11 to 13, each path ending at `finish`.
  enum class Next { kDecrease, kIncrease, kFinish } next;
  if (closed) {
    // 11. Loss bookkeeping.
    if (within_share)
      lossy_count = 0;
    else if (state == State::kNone)
      ++lossy_count;
    // Thirty closed batches in a row with loss under half the share, or under 1 % if that is
    // larger, show that the path no longer has it.
    if (W < std::max(0.5 * s, 1.0)) {
      if (++low_loss_count > 29) loss_share_percent.reset();
    } else {
      low_loss_count = 0;
    }
    if (loss_verification && now >= loss_verification->deadline) {
      const LossVerification v = *loss_verification;
      loss_verification.reset();
      lossy_count = 0;
      // Only the loss above the known share is compared. With no share and 8 % before the cut, 5 %
      // now means the path loses by itself and the share becomes 8; at 3 % the cut helped, and the
      // old target is remembered as congested.
      const double m = std::min(share(), v.loss_before);
      if ((v.loss_before - m) * 0.5 <= W - m) {
        // The cut did not halve the loss: it belongs to the path.
        loss_share_percent = std::max(v.loss_before, W);
        const double back = std::min(v.target_before, rate_ceiling());
        if (back > target_kbps) {
          target_kbps = back;
          reason = RateReason::kRecovery;
        }
      } else {
        remember_congestion(v.target_before);
      }
    }
    // Read again because the steps above may have just set or dropped the share.
    const double s2 = share();
    const double ls2 = share_fraction();
    if (state != State::kNone) {
      next = Next::kDecrease;
    } else if (within_share) {
      next = Next::kIncrease;
    } else {
      next = Next::kFinish;
      // An increase is blamed if, within 2 s of it, a batch exceeds the loss noted at the increase
      // by three standard errors. From 2 % with 100 packets the limit is 6.2 %; it is never below
      // 3 %.
      const bool inc_recent = last_increase && fresh(now, *last_increase, seconds(2));
      const double p = std::max(increase_loss_percent / 100, 0.01);
      const double jump = std::max(
          3.0,
          increase_loss_percent +
              300 * std::sqrt(p * (1 - p) / double(std::max<std::uint64_t>(closed_packets, 1))));
      const bool failed = inc_recent && B > jump && (!loss_share_percent || B > 1.5 * s2 + 1);
      if (failed && target_kbps > clean_kbps + 0.5) {
        // The last increase brought the loss: back under the last clean rate.
        remember_congestion(clean_kbps);
        loss_cut(std::max(std::min(0.95 * clean_kbps, C), F()));
      } else if (!loss_verification) {
        bool learn;
        // Loss close to the known share, or loss soon after a decrease, is left to
        // learn_loss_share, which does nothing unless the target is at the floor. A test cut is
        // kept for unexplained loss that lasts.
        if (loss_share_percent) {
          const double near =
              W <= 1.25 * s2 + 1 +
                       200 * std::sqrt(ls2 * (1 - ls2) / double(std::max<std::uint64_t>(P3, 1)));
          learn = (!last_decrease && near) ||
                  (last_decrease && (near || within(now, last_decrease, 3)));
        } else {
          learn = within(now, last_decrease, 3);
        }
        if (!learn && lossy_count > 3 && target_kbps > F() + 0.5) {
          // A verification cut: if the loss does not fall with the rate, it is the path's.
          loss_verification = LossVerification{target_kbps, W, now + seconds(4)};
          loss_cut(std::max(target_kbps * (loss_share_percent ? 0.75 : 0.9), F()));
        } else {
          learn_loss_share(now, W);
        }
      }
    }
  } else {
    next = state == State::kNone ? Next::kIncrease : Next::kDecrease;
  }

  if (next == Next::kDecrease) {
    // 12. Decrease.
    loss_verification.reset();
    // A cut needs about a round trip to show, so further ones wait 2 s, or the RTT plus 1 s on
    // slow paths: 2.5 s at 1500 ms, at most 4 s. Severe loss waits only 1 s if the last cut had no
    // delivery figure to aim at, and a severe estimate under 80 % of the target does not wait.
    bool hold = false;
    if (last_decrease) {
      const Duration t = age(now, *last_decrease);
      if (state == State::kLoss && severe && !delivered_capped) {
        hold = t < seconds(1);
      } else if (state == State::kReceiverEstimate && severe && estimate < 0.8 * target_kbps) {
        hold = false;
      } else {
        Duration limit = seconds(2);
        if (last_rtt && last_rtt->ms >= 1000)
          limit = std::min(Duration(std::chrono::milliseconds(last_rtt->ms) + seconds(1)),
                           Duration(seconds(4)));
        hold = t < limit;
      }
    }
    bool restored = false;
    if (!hold) {
      if (state == State::kDelaySpike || state == State::kDelayTrend) loss_snapshots.clear();
      if (state == State::kLoss) {
        // Taken before anything changes, so a later attribution can restore the target, rung and
        // congestion memory of this moment.
        const LossSnapshot snap{last_congestion_kbps, now, target_kbps, rung, W, P3};
        std::optional<std::size_t> found;
        if (W - s <= 25 && !persistent_queue(now) && !loss_snapshots.empty()) {
          // Attribution: has the loss stayed at its level although the rate fell well below
          // an earlier snapshot's? Then it does not come from our sending.
          const double t0 = target_kbps;
          const std::size_t n = loss_snapshots.size();
          // The loss since snapshot j is clearly lower than it was then, by a factor of 1.2 and by
          // three standard errors of the difference. Loss that fell along with the rate speaks for
          // congestion.
          auto contradicts = [&](std::size_t j) {
            auto [pk, l] = loss_since(loss_snapshots[j].at);
            const double c = std::clamp(l / 100, 0.005, 0.5);
            const double lj = loss_snapshots[j].window_loss;
            return lj > 1.2 * l &&
                   lj - l > 300 * std::sqrt((1.0 / double(std::max<std::uint64_t>(pk, 1)) +
                                             1.0 / double(std::max<std::uint64_t>(
                                                       loss_snapshots[j].window_packets, 1))) *
                                            c * (1 - c));
          };
          // The oldest snapshot is tried first, and the newest is never a candidate. The target
          // must have fallen by at least a quarter, from 2000 to 1500 for instance, and no
          // snapshot from the candidate onwards may contradict it.
          for (std::size_t i = 0; i + 1 < n && !found; ++i) {
            if (!(t0 <= 0.75 * loss_snapshots[i].target_kbps)) continue;
            bool any = false;
            for (std::size_t j = i; j < n && !any; ++j) any = contradicts(j);
            if (!any) found = i;
          }
        }
        if (found) {
          const LossSnapshot si = loss_snapshots[*found];
          const double x = loss_upper_bound(si.at, 15).value_or(W);
          // Above 40 % the loss is not accepted as the path's own; the snapshot is stored and the
          // normal cut below goes ahead.
          if (x <= 40) {
            loss_snapshots.clear();
            loss_share_percent = x;
            low_loss_count = 0;
            share_trial = ShareTrial{now, now + seconds(4), x, false};
            last_congestion_kbps = si.last_congestion_kbps;
            if (si.rung < rung) {
              // The rung goes back first, so that F() below gives the floor of the restored rung.
              rung = si.rung;
              stuck_count = 0;
              last_rung_change = now;
              reason = RateReason::kRecovery;
            }
            const double r = std::max(std::min(si.target_kbps, rate_ceiling()), F());
            if (target_kbps < r) {
              target_kbps = r;
              reason = RateReason::kRecovery;
            }
            restored = true;
          } else {
            loss_snapshots.push(snap);
          }
        } else {
          loss_snapshots.push(snap);
        }
      }
    }
    if (!hold && !restored) {
      // The longer the queue, the deeper the cut: up to 140 ms the factor is 0.88, at 400 ms it is
      // 0.75, and from 900 ms it stays at 0.5.
      const double f = std::clamp(0.95 - queue_delay_ms.value_or(0.0) / 2000, 0.5, 0.88);
      std::optional<double> dmax;
      for (std::size_t i = 0; i < delivered_short.size(); ++i)
        dmax = dmax ? std::max(*dmax, delivered_short[i].value) : delivered_short[i].value;
      double rate;
      // With a target of 2000, a best recent delivery of 1500 and f = 0.75, a trend gives 1425 and
      // loss or a spike 1125. Without delivery figures the same cases give 1900, 1400 and 1500.
      switch (state) {
        case State::kDelayTrend:
          rate = 0.95 * (dmax ? std::min(*dmax, target_kbps) : target_kbps);
          break;
        case State::kLoss:
          rate = dmax ? std::min(f * *dmax, f * target_kbps) : 0.7 * target_kbps;
          break;
        case State::kDelaySpike:
          rate = dmax ? std::min(f * *dmax, f * target_kbps) : f * target_kbps;
          break;
        default:  // receiver estimate
          rate = severe ? (dmax ? std::min(estimate, f * *dmax) : estimate)
                        : std::max(estimate, 0.7 * target_kbps);
      }
      const double fresh_rate = std::max(rate, F());
      // The decrease is recorded even if the floor leaves the target unchanged, so holds and climb
      // pauses still apply. Clearing the smoothed samples makes the next trend rest on delays
      // measured after the cut.
      last_decrease = now;
      last_increase.reset();
      smoothed_samples.clear();
      trend_count = 0;
      delivered_capped = dmax.has_value();
      clean_count = 0;
      increase_count = 0;
      if (target_kbps - 0.5 > fresh_rate) {
        const double before = target_kbps;
        target_kbps = fresh_rate;
        remember_congestion(dmax.value_or(before));
        reason = reason_for(state);
      } else {
        // The rung floor stops the cut.
        ++stuck_count;
        // Move down the ladder when we still send over 1.25 times the target, or when the floor
        // has stopped a second cut.
        const double a3 = mean_newest(send_rates, 3);
        const std::size_t last = ladder.size() - 1;
        if (a3 > 1.25 * target_kbps || stuck_count > 1) {
          if (rung + 1 <= last) {
            if (!within(now, last_rung_change, 4)) {
              // With a delivery figure, the first lower rung whose floor fits is taken. If the
              // next floors are 600, 300 and 150 and f times the delivery is 400, that skips one
              // rung. Without a figure it goes down by one, and if none fits it goes to the last.
              std::size_t k = rung + 1;
              if (dmax) {
                k = last;
                for (std::size_t c = rung + 1; c < last; ++c)
                  if (rung_floor(c) <= f * *dmax) {
                    k = c;
                    break;
                  }
              }
              rung = k;
              // F() is now the new rung's floor, so the target can drop further than the old rung
              // allowed.
              target_kbps = std::max(dmax ? std::min(target_kbps, f * *dmax) : target_kbps, F());
              stuck_count = 0;
              last_rung_change = now;
              reason = reason_for(state);
            }
          } else if (state == State::kLoss) {
            learn_loss_share(now, W);
          }
        } else if (rung == last && state == State::kLoss) {
          learn_loss_share(now, W);
        }
      }
    }
  } else if (next == Next::kIncrease) {
    // 13. No congestion.
    const auto base = base_rtt();
    // One recorded decrease is enough to rule this jump out and leave only the gradual climb.
    if (!relayed && base && *base < 16 && !last_decrease && rung == 0 && target_kbps < C - 0.5) {
      // A local network: no reason to creep up.
      increase_loss_percent = W;
      target_kbps = C;
      last_increase = now;
      reason = RateReason::kRecovery;
    } else if (!clean) {
      delivered_above_count = 0;
    } else {
      bool forgot = false;
      // The remembered congestion rate is dropped once delivery beats it, and every rate in
      // delivered_long, by 3 % twice in a row. Ten clean decisions at or above it have the same
      // effect further down.
      if (d && last_congestion_kbps) {
        double m = *last_congestion_kbps;
        for (std::size_t i = 0; i < delivered_long.size(); ++i)
          m = std::max(m, delivered_long[i].value);
        if (*d > 1.03 * m) {
          if (++delivered_above_count >= 2) {
            last_congestion_kbps.reset();
            delivered_above_count = 0;
            forgot = true;
          }
        } else {
          delivered_above_count = 0;
        }
      } else {
        delivered_above_count = 0;
      }
      if (!forgot && clean_count > 9 && last_congestion_kbps &&
          *last_congestion_kbps <= target_kbps)
        last_congestion_kbps.reset();
      // Going back up needs five clean decisions and 8 s without a cut or rung change, so that the
      // picture does not flip between rungs.
      if (rung > 0 && clean_count > 4 && !within(now, last_rung_change, 8) &&
          !within(now, last_decrease, 8)) {
        const double u = 0.8 * max_kbps;
        const double fps0 = ladder[0].fps == 0 ? 1.0 : ladder[0].fps;
        // Rate needed to enter rung k, growing with its pixel area and frame rate relative to rung
        // 0. Half scale at half the frame rate gives mk = 0.125, so 1.375 times floor_kbps, held
        // to 80 % of max_kbps but never under the rung's own floor.
        auto up = [&](std::size_t k) {
          const double sk = ladder[k].scale_percent / 100.0;
          const double mk = sk * sk * ladder[k].fps / fps0;
          return std::max(std::min((3 * mk + 1) * floor_kbps, u), rung_floor(k));
        };
        if (target_kbps >= up(rung - 1)) {
          --rung;
          while (rung > 0 && target_kbps >= 2 * up(rung - 1)) --rung;
          stuck_count = 0;
          last_rung_change = now;
          reason = RateReason::kRecovery;
        }
      }
      double max_send = 0;
      for (std::size_t i = 0; i < send_rates.size(); ++i)
        max_send = std::max<double>(max_send, send_rates[i]);
      // The target climbs only while some recent send rate is above half of it; otherwise it would
      // grow without any traffic to test it.
      if (target_kbps < C && !within(now, last_decrease, 3) && 2 * max_send > target_kbps) {
        increase_loss_percent = W;
        double factor;
        // Near a remembered congestion rate the steps are small: with 1000 remembered, 800 grows
        // by 8 % and 950 by 3 %. With none remembered they widen from 10 % by 3 points a time up
        // to 20 %, until a decrease resets the count.
        if (last_congestion_kbps) {
          factor = target_kbps < 0.9 * *last_congestion_kbps ? 1.08 : 1.03;
        } else {
          factor = 1 + std::min(0.1 + 0.03 * increase_count, 0.2);
          ++increase_count;
        }
        target_kbps = std::min(target_kbps * factor, C);
        last_increase = now;
        reason = RateReason::kRecovery;
      }
    }
  }

  // 14. Frame rate.
  frame_rate_hysteresis(now);
  // 15. Floor tracking.
  if (target_kbps <= F() + 0.5) {
    // The start time is kept while the target stays at the floor of the same rung. A rung change
    // restarts it, so learn_loss_share counts only batches sent at the present floor.
    if (!floor_since || floor_since->second != rung) floor_since = std::make_pair(now, rung);
  } else {
    floor_since.reset();
  }
  // 16. Held below the configured quality by the network?
  if (rung == 0 && target_kbps >= max_kbps - 0.5 && !within(now, last_decrease, 30) &&
      verdict < 2 && (!last_loss_seen || !within(now, last_loss_seen, 30)))
    constrained = persistent_queue(now);
  else
    constrained = true;
  // 17. Output.
  return decision_record();
}

}  // namespace tq::core::rate_control
