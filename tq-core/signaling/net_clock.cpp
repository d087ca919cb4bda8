/*
 * Reads the time from the steady clock, or from a manual clock while one is installed.
 */
#include "tq-core/signaling/net_clock.hpp"

namespace tq::core {
namespace {
// Not owned: an installed clock must outlive its use here.
std::atomic<tq::base::ManualClock*> g_manual{nullptr};
}

NetClock::time_point NetClock::now() {
  if (auto* m = g_manual.load()) return time_point(m->now().time_since_epoch());
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

void NetClock::use_manual(tq::base::ManualClock* clock) { g_manual.store(clock); }
bool NetClock::manual() { return g_manual.load() != nullptr; }

}  // namespace tq::core
