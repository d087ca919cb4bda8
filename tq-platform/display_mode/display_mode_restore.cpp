// Putting a display's own mode back: at a viewer's end, for displays left pending, and from the
// background thread that keeps trying a put-back that failed.
#include <fmt/format.h>

#include <algorithm>

#include "tq-base/log.hpp"
#include "tq-platform/display_mode/display_mode.hpp"

namespace tq::platform {
namespace {

constexpr const char* kResolutionTarget = "tq_platform::resolution";
constexpr const char* kDisplayModeTarget = "tq_platform::windows::display_mode";

// Tries 1..24 come 5 s apart, tries 25..264 60 s apart; then the thread gives up.
constexpr int kFastTries = 24;
constexpr int kMaxTries = 264;

}  // namespace

// Turns the backend's result code into an error with both text and number, such as "the graphics
// driver failed (-1)". It leaves pending_ and last_change_ alone; the callers keep those.
Result<void> DisplayModeService::put_back_own_mode(const std::string& device) {
  if (const auto r = options_.backend->put_back_stored(device);
      r != sys::display_change::kSuccessful)
    return fail(fmt::format("putting the display's own mode back failed: {} ({})",
                            display_change_error_text(r), r));
  return {};
}

// True means a changed display was put back; false means the viewer held no claim, or held one
// without a change.
Result<bool> DisplayModeService::release_viewer_display(const std::string& viewer_id,
                                                        base::TimePoint now) {
  if (!adapting_ || adapting_->viewer_id != viewer_id) return false;
  const Claim claim = *adapting_;
  // The claim goes before the put-back is tried, so a failure still frees the service for another
  // viewer; from then on the device is remembered in pending_ only.
  adapting_.reset();
  if (!claim.changed) return false;
  last_change_ = now;
  if (auto r = put_back_own_mode(claim.device); !r) {
    // Each device is listed once, so one retry round does not try it twice on account of this
    // call.
    if (std::find(pending_.begin(), pending_.end(), claim.device) == pending_.end())
      pending_.push_back(claim.device);
    return Unexpected(r.error());
  }
  return true;
}

Result<void> DisplayModeService::put_back_pending_displays(base::TimePoint now) {
  std::vector<std::string> devices;
  // The swap empties pending_, so failed devices can be pushed back while the loop walks the old
  // list. One failure does not stop the others; the last error is the one returned.
  devices.swap(pending_);
  std::optional<Error> last;
  for (auto& device : devices) {
    if (auto r = put_back_own_mode(device); r) {
      base::logger(kResolutionTarget)->info("Display {} put back to its own mode", device);
      last_change_ = now;
    } else {
      pending_.push_back(std::move(device));
      last = r.error();
    }
  }
  if (last) return Unexpected(*last);
  return {};
}

bool DisplayModeService::start_display_restore_thread() {
  // Callers hold mutex_, which guards both fields. One thread serves the whole pending list, so a
  // second is not started.
  if (pending_.empty() || restore_running_) return false;
  restore_running_ = true;
  // The captured pointer keeps the service alive until the thread's function returns.
  auto self = shared_from_this();
  auto started = options_.start_thread("quorvane-display-restore",
                                       [self] { self->retry_put_back_display_mode(); });
  if (!started) {
    base::logger(kDisplayModeTarget)
        ->warn("Could not start putting the display back in the background: {}",
               started.error().display());
    restore_running_ = false;
    return false;
  }
  return true;
}

void DisplayModeService::retry_put_back_display_mode() {
  auto log = base::logger(kResolutionTarget);
  for (int n = 0; n < kMaxTries; ++n) {
    // The sleep comes before the lock, so other calls can work between tries. All tries together
    // take 24 * 5 s + 240 * 60 s = 14520 s, about four hours.
    options_.clock->sleep_for(n < kFastTries ? std::chrono::seconds(5) : std::chrono::seconds(60));
    std::lock_guard lock(mutex_);
    const auto r = put_back_pending_displays(options_.clock->now());
    // Also reached when another call has emptied pending_ meanwhile: an empty list succeeds.
    if (r) {
      restore_running_ = false;
      return;
    }
    // Warns on tries 1, 30, 60 and so on up to 240, nine times in all.
    if (n == 0 || (n + 1) % 30 == 0)
      log->warn("Putting back {} failed again ({}); trying again", pending_listing(pending_),
                r.error().display());
  }
  std::lock_guard lock(mutex_);
  restore_running_ = false;
  if (!pending_.empty())
    log->warn("Gave up putting back {} for now; the next display change for a viewer tries again",
              pending_listing(pending_));
}

Result<bool> DisplayModeService::put_back_display_mode(const std::string& viewer_id) {
  Result<bool> r = false;
  bool started = false;
  bool still_pending = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = options_.clock->now();
    (void)put_back_pending_displays(now);
    // Runs after the older pending displays, so a display that fails here is not tried twice in
    // one call.
    r = release_viewer_display(viewer_id, now);
    started = start_display_restore_thread();
    // Read under the lock, because the thread may change pending_ as soon as it is released.
    still_pending = !pending_.empty();
  }
  if (!r) {
    // still_pending covers a thread that was already running, where started is false.
    if (started || still_pending)
      return fail(
          fmt::format("{}; tried again in the background until it is back", r.error().display()));
    return r;
  }
  if (*r)
    base::logger(kDisplayModeTarget)
        ->info("Display mode put back after {}", base::peer_text(viewer_id, 64));
  return r;
}

void DisplayModeService::put_back_after_crash() {
  std::lock_guard lock(mutex_);
  (void)put_back_pending_displays(options_.clock->now());
  // Does nothing when the first try emptied the list.
  start_display_restore_thread();
}

DisplayModeControl display_mode_control(std::shared_ptr<DisplayModeService> service) {
  DisplayModeControl c;
  // Each function holds its own shared pointer, so the table keeps the service alive.
  c.can_adapt_display = [service] { return service->can_adapt_display(); };
  c.switch_display_mode_for_viewer = [service](const std::string& viewer, std::uint32_t number,
                                               const ViewerArea& area) {
    return service->switch_display_mode_for_viewer(viewer, number, area);
  };
  c.put_back_display_mode = [service](const std::string& viewer) {
    return service->put_back_display_mode(viewer);
  };
  return c;
}

}  // namespace tq::platform
