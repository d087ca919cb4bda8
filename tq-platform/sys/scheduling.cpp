/*
 * Raises the priority of single threads and counts the running streams of the whole process. Each
 * enter_streaming_scope needs one matching leave_streaming_scope; the count they share is guarded
 * by a mutex, and only its steps from 0 to 1 and back to 0 are logged.
 */
#include "tq-platform/sys/scheduling.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "tq-base/log.hpp"

namespace tq::platform {
namespace {

auto sched_log() { return base::logger("tq_platform::sched"); }

std::mutex g_scope_mutex;
unsigned g_streams = 0;

double one_ms_sleep() {
  const auto t = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

void raise_thread_priority(const std::string& label) {
  // On Linux a thread id given here changes that one thread, not the process.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -5) != 0)
    sched_log()->warn("The {} thread keeps its normal priority ({} (os error {}))", label,
                      std::strerror(errno), errno);
}

void enter_streaming_scope() {
  double before, after;
  {
    std::lock_guard lock(g_scope_mutex);
    // Later streams return here; one that enters during the first one's two sleeps waits for the
    // lock.
    if (++g_streams > 1) return;
    // The capture thread asked for a 1 µs timer slack before entering; measure what it got.
    before = one_ms_sleep();
    after = one_ms_sleep();
  }
  sched_log()->info(
      "While streaming: timer slack 1 µs on capture threads; a 1 ms sleep took "
      "{:.1f} ms before, {:.1f} ms after",
      before, after);
}

void leave_streaming_scope() {
  {
    std::lock_guard lock(g_scope_mutex);
    // The zero check comes first so that a surplus call cannot wrap the unsigned count.
    if (g_streams == 0 || --g_streams > 0) return;
  }
  sched_log()->info("No stream runs: default timer slack, normal priority");
}

unsigned streams_running() {
  std::lock_guard lock(g_scope_mutex);
  return g_streams;
}

}  // namespace tq::platform
