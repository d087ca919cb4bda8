#pragma once
// The clock of every network deadline and interval on the signaling side. It reads the
// steady clock, unless a test has installed a manual clock: then timers fire once that clock
// has been moved past their deadline (the reactor re-checks every millisecond meanwhile).

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>

#include "tq-base/clock.hpp"

namespace tq::core {

struct NetClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<NetClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now();
  // Tests only: drive every network timer from `clock` (nullptr: back to the steady clock).
  static void use_manual(tq::base::ManualClock* clock);
  static bool manual();
};

struct NetWaitTraits {
  static NetClock::duration to_wait_duration(const NetClock::duration& d) {
    if (NetClock::manual()) return std::min<NetClock::duration>(d, std::chrono::milliseconds(1));
    return d;
  }
  static NetClock::duration to_wait_duration(const NetClock::time_point& t) {
    return to_wait_duration(t - NetClock::now());
  }
};

using NetTimer = boost::asio::basic_waitable_timer<NetClock, NetWaitTraits>;

}  // namespace tq::core
