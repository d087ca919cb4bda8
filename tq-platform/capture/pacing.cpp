/*
 * Decides when the capture thread starts its next pass and when a still picture is encoded again.
 * A boost publishes its deadline first and then sets the wake event, so the woken thread
 * recomputes its target with the new deadline in view.
 */
#include "tq-platform/capture/pacing.hpp"

#include <algorithm>

namespace tq::platform {

using std::chrono::microseconds;
using std::chrono::milliseconds;

void WakeEvent::set() {
  {
    // Set under the mutex so that a waiter between its check and its sleep cannot miss it. The
    // flag also outlasts a set that comes before the wait.
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_all();
}

void WakeEvent::wait_until(Clock& clock, TimePoint deadline) {
  std::unique_lock lock(mutex_);
  clock.wait_until(lock, cv_, deadline, [&] { return signalled_; });
  signalled_ = false;
}

void boost(PaceBoost& pace, TimePoint now) {
  TimePoint target = now + kBoostLength;
  if (auto current = full_pace_deadline(pace); current && *current > target) target = *current;
  std::uint64_t value = 0;
  if (target > pace.epoch) {
    auto d = target - pace.epoch;
    auto us = std::chrono::duration_cast<microseconds>(d);
    // Truncation would end the boost slightly early.
    if (us < d) us += microseconds(1);  // rounded up
    value = static_cast<std::uint64_t>(us.count());
  }
  value = std::max<std::uint64_t>(value, 1);
  std::uint64_t seen = pace.full_pace_until_us.load();
  // A failed exchange reloads `seen`, so the loop stops once another thread has stored a later
  // deadline.
  while (seen < value && !pace.full_pace_until_us.compare_exchange_weak(seen, value)) {
  }
  pace.wake.set();
}

std::optional<TimePoint> full_pace_deadline(const PaceBoost& pace) {
  std::uint64_t us = pace.full_pace_until_us.load();
  if (us == 0) return std::nullopt;
  return pace.epoch + microseconds(us);
}

TimePoint next_pass_target(const PaceBoost& pace, TimePoint now, TimePoint pass_start,
                           Duration interval, std::optional<TimePoint> last_image) {
  TimePoint regular = pass_start + interval;
  auto deadline = full_pace_deadline(pace);
  if (!deadline || now >= *deadline) return regular;
  // With a 100 ms interval and the last image 20 ms before the pass start, the target is 80 ms
  // after the start, not 5.
  TimePoint soon = std::min(pass_start + milliseconds(5), regular);
  if (last_image) return std::max(*last_image + interval, soon);
  return soon;
}

void wait_for_next_pass(Clock& clock, PaceBoost& pace, TimePoint pass_start, Duration interval,
                        std::optional<TimePoint> last_image) {
  for (;;) {
    TimePoint now = clock.now();
    TimePoint target = next_pass_target(pace, now, pass_start, interval, last_image);
    if (now >= target) return;
    pace.wake.wait_until(clock, target);
  }
}

TimePoint next_refine_at(const RefineClock& c, TimePoint s, Duration interval) {
  if (!c.encoded_at) {
    if (c.full_pace_until && s < *c.full_pace_until) return *c.full_pace_until;
    return s;
  }
  Duration spacing = milliseconds(500);
  if (c.small_frames <= 9 && c.changed_at &&
      std::chrono::duration_cast<std::chrono::seconds>(s - *c.changed_at).count() < 2)
    spacing = interval;
  TimePoint t = *c.encoded_at + spacing;
  // Waits for full pace to end, but at most 500 ms after the last encode: deadlines 300 and 800 ms
  // after it give 300 and 500.
  if (c.full_pace_until && s < *c.full_pace_until)
    return std::min(*c.encoded_at + milliseconds(500), std::max(t, *c.full_pace_until));
  return t;
}

Duration frame_interval(std::uint32_t fps) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(1.0 / std::max(fps, 1u)));
}

}  // namespace tq::platform
