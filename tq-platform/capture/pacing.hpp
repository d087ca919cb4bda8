#pragma once
// Capture pacing: the full-pace boost shared by the handle and the capture thread, the
// end-of-pass wait, and the timing of refinement frames. Every wait runs on a Clock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "tq-base/clock.hpp"

namespace tq::platform {

using base::Clock;
using base::Duration;
using base::TimePoint;

// An auto-reset event that another thread sets to end a wait early.
class WakeEvent {
 public:
  void set();
  // Waits on `clock` until the event is set or `deadline`; consumes the event.
  void wait_until(Clock& clock, TimePoint deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// Shared by the capture handle (boost) and the capture thread (its wait).
struct PaceBoost {
  explicit PaceBoost(TimePoint made) : epoch(made) {}
  const TimePoint epoch;
  // Microseconds from `epoch` until which the capture runs at full pace; 0: never asked.
  // Only grows.
  std::atomic<std::uint64_t> full_pace_until_us{0};
  WakeEvent wake;
};

inline constexpr Duration kBoostLength = std::chrono::milliseconds(50);

// Full pace until 50 ms past `now` (the deadline only moves forward); wakes the thread.
void boost(PaceBoost& pace, TimePoint now);

// The full-pace deadline as an instant; none while no boost was ever asked for.
std::optional<TimePoint> full_pace_deadline(const PaceBoost& pace);

// When the next pass may begin, as seen at `now`: the pass start + the interval, or under
// full pace the later of (the last image + the interval) and min(start + 5 ms, regular).
TimePoint next_pass_target(const PaceBoost& pace, TimePoint now, TimePoint pass_start,
                           Duration interval, std::optional<TimePoint> last_image);

// Sleeps until the next pass is due, recomputing the target whenever a boost wakes it.
void wait_for_next_pass(Clock& clock, PaceBoost& pace, TimePoint pass_start, Duration interval,
                        std::optional<TimePoint> last_image);

// The capture loop's timing of refinement frames.
struct RefineClock {
  std::optional<TimePoint> changed_at;
  std::optional<TimePoint> encoded_at;
  std::optional<TimePoint> full_pace_until;
  std::uint32_t small_frames = 0;
};

TimePoint next_refine_at(const RefineClock& clock, TimePoint pass_start, Duration interval);

// The frame interval of a frame rate (1 / fps seconds; fps 0 counts as 1).
Duration frame_interval(std::uint32_t fps);

}  // namespace tq::platform
