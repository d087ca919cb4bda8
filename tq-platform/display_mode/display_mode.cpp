/*
 * Chooses a display mode that fits a viewer's area at a whole-number scale, applies it through the
 * backend, and records what was changed so that it can be put back. A viewer's request runs under
 * mutex_: pending put-backs are attempted first, then switch_locked finds the monitor, reads its
 * modes, asks choose_mode and applies the answer. adapting_ holds the one claim of a viewer on a
 * device, pending_ lists devices still to be put back, and last_change_ keeps switches apart. The
 * free functions choose modes, build texts or start a thread, and touch none of this state.
 */
#include "tq-platform/display_mode/display_mode.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "tq-base/log.hpp"

namespace tq::platform {
namespace {

constexpr const char* kResolutionTarget = "tq_platform::resolution";
constexpr const char* kDisplayModeTarget = "tq_platform::windows::display_mode";

// Compares the ratios by cross-multiplying, with 1 % tolerance and no division. Against 1920x1080,
// 1366x768 gives 1475280 and 1474560 and passes; 1280x800 gives 1382400 and 1536000 and does not.
bool same_aspect(const ScreenMode& m, const ScreenMode& own) {
  const std::uint64_t a = std::uint64_t{m.width} * own.height;
  const std::uint64_t b = std::uint64_t{m.height} * own.width;
  return (a > b ? a - b : b - a) * 100 <= std::max(a, b);
}

bool eligible(const ScreenMode& m, const ScreenMode& own) {
  // The own size stays a candidate even when it is below the 1024x576 minimum.
  return (m.width >= 1024 && m.height >= 576) || (m.width == own.width && m.height == own.height);
}

// Whether a beats b as a choice.
bool better(const ScreenMode& a, const ScreenMode& b, std::uint32_t own_frequency) {
  // Larger area wins, then greater width, then the own refresh rate, then the higher rate. With an
  // own rate of 60 Hz, 1600x900 at 60 beats 1600x900 at 75.
  const std::uint64_t area_a = std::uint64_t{a.width} * a.height;
  const std::uint64_t area_b = std::uint64_t{b.width} * b.height;
  if (area_a != area_b) return area_a > area_b;
  if (a.width != b.width) return a.width > b.width;
  const bool own_a = a.frequency == own_frequency, own_b = b.frequency == own_frequency;
  if (own_a != own_b) return own_a;
  return a.frequency > b.frequency;
}

}  // namespace

// 1.4 gives 1, 1.5 gives 2, and 0.4 rounds to 0 and is raised to 1. Zero, negative, infinite and
// NaN ratios give 1. The cap of 3 is applied before the cast, so a huge ratio cannot overflow it.
std::uint32_t multiplier_limit(double dpr) {
  if (!std::isfinite(dpr) || dpr <= 0) return 1;
  const double r = std::min(std::round(dpr), 3.0);
  return r < 1 ? 1 : static_cast<std::uint32_t>(r);
}

std::optional<std::string> refusal_text(const DisplayAdaptOutcome& outcome) {
  if (const auto* k = std::get_if<adapt::Kept>(&outcome)) return k->reason;
  if (std::holds_alternative<adapt::AnotherViewer>(outcome))
    return "another viewer adapts this computer's display";
  if (const auto* t = std::get_if<adapt::TooSoon>(&outcome)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->remaining).count();
    return fmt::format("the display changed moments ago; next change in {} ms", ms);
  }
  if (const auto* f = std::get_if<adapt::Failed>(&outcome)) return f->reason;
  return std::nullopt;
}

std::string display_change_error_text(std::int32_t result) {
  // The numbers are the Windows DISP_CHANGE results; bad parameters (-5) and bad flags (-4) share
  // a text. Success (0) would read as "unknown error", so pass only failures.
  switch (result) {
    case -6:
      return "the display is part of a DualView";
    case -5:
    case -4:
      return "invalid parameters";
    case -3:
      return "the settings could not be written";
    case -2:
      return "the mode is not supported";
    case -1:
      return "the graphics driver failed";
    case 1:
      return "the computer would have to restart";
    default:
      return "unknown error";
  }
}

// Searches from the largest scale down and takes the best mode whose scaled size fits. For a
// 2560x1440 area at ratio 2 and an own mode of 1920x1080, scale 2 admits modes up to 1280x720. If
// none is listed, scale 1 is ruled out because fit is 1.33, and the result is empty.
std::optional<ModeChoice> choose_mode(const ModeTable& table, const ViewerArea& area) {
  const std::uint32_t m = multiplier_limit(area.dpr);
  const ScreenMode& own = table.own;
  // How many times the own mode fits into the area; the lower bound of 1 avoids a division by
  // zero.
  const double fit = std::min(static_cast<double>(area.width) / std::max(own.width, 1u),
                              static_cast<double>(area.height) / std::max(own.height, 1u));
  // Every scale is tried with the own aspect ratio before other shapes are admitted, so a matching
  // shape at 1x beats a different one at 2x.
  for (const bool aspect_pass : {true, false}) {
    for (std::uint32_t l = m; l >= 1; --l) {
      // A viewer area that holds the own mode at full size gets no 1x mode.
      if (l == 1 && fit > 1) break;
      const ScreenMode* best = nullptr;
      for (const auto& mode : table.modes) {
        if (!eligible(mode, own) || (aspect_pass && !same_aspect(mode, own))) continue;
        if (std::uint64_t{l} * mode.width > area.width ||
            std::uint64_t{l} * mode.height > area.height)
          continue;
        if (!best || better(mode, *best, own.frequency)) best = &mode;
      }
      if (best) return ModeChoice{*best, l};
    }
  }
  return std::nullopt;
}

std::string describe_mode_list(const ModeTable& table) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const auto& m : table.modes) sizes.emplace_back(m.width, m.height);
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  // unique removes only neighbouring duplicates and so relies on the sort. Refresh rates were
  // dropped above, so a size listed at 60 and 75 Hz appears once.
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::string out;
  for (const auto& [w, h] : sizes) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}x{}", w, h);
  }
  return out;
}

std::string pending_listing(const std::vector<std::string>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : devices[i]) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// name is captured as a bare pointer and read on the new thread, so it must stay valid beyond this
// call, as a string literal does. A failure to create the thread comes back as a result, but an
// exception escaping body would end the process.
Result<void> start_named_thread(const char* name, std::function<void()> body) {
  try {
    std::thread t([name, body = std::move(body)] {
      // Linux keeps 15 characters of a thread name.
      std::string short_name(name);
      // pthread_setname_np rejects a longer name outright instead of cutting it.
      short_name.resize(std::min<std::size_t>(short_name.size(), 15));
      pthread_setname_np(pthread_self(), short_name.c_str());
      body();
    });
    // Destroying a thread object that is still joinable would terminate the process.
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

std::shared_ptr<DisplayModeService> DisplayModeService::create(Options options) {
  // The constructor is private, so make_shared could not call it.
  auto service = std::shared_ptr<DisplayModeService>(new DisplayModeService(std::move(options)));
  // No one else has the service yet, so pending_ can be filled without the lock.
  for (auto& device : service->options_.backend->left_changed())
    if (std::find(service->pending_.begin(), service->pending_.end(), device) ==
        service->pending_.end())
      service->pending_.push_back(std::move(device));
  return service;
}

DisplayModeService::DisplayModeService(Options options) : options_(std::move(options)) {}

std::vector<std::string> DisplayModeService::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool DisplayModeService::restore_running() const {
  std::lock_guard lock(mutex_);
  return restore_running_;
}

Result<ModeTable> DisplayModeService::read_mode_table(const std::string& device) {
  auto& backend = *options_.backend;
  const auto current = backend.current_mode(device);
  if (!current || current->width == 0 || current->height == 0)
    return fail(fmt::format("cannot read the mode of {}", device));
  ModeTable table;
  table.current = {current->width, current->height, current->frequency};
  const auto stored = backend.stored_mode(device);
  // The own mode is the stored one, which can differ from the current mode while a display is
  // adapted. Without a usable stored mode, the current one takes its place.
  table.own = stored && stored->width > 0 && stored->height > 0
                  ? ScreenMode{stored->width, stored->height, stored->frequency}
                  : table.current;
  // The backend marks the end of its list with an absent mode or an empty size; the bound stops a
  // list that never ends.
  for (std::uint32_t i = 0; i < 4096; ++i) {
    const auto m = backend.mode_at(device, i);
    if (!m || m->width == 0 || m->height == 0) break;
    // Only modes with the current colour depth, unrotated and not interlaced, are offered to
    // choose_mode.
    if (m->bits_per_pixel == current->bits_per_pixel && m->orientation == 0 && !m->interlaced)
      table.modes.push_back({m->width, m->height, m->frequency});
  }
  // Modes that differed only in fields left out of ScreenMode are now equal, and sorting brings
  // them together for unique.
  std::sort(table.modes.begin(), table.modes.end());
  table.modes.erase(std::unique(table.modes.begin(), table.modes.end()), table.modes.end());
  return table;
}

Result<void> DisplayModeService::set_display_mode(const std::string& device,
                                                  const ScreenMode& mode) {
  auto& backend = *options_.backend;
  // Starting from the current mode keeps every field that is not overwritten below.
  auto wanted = backend.current_mode(device);
  if (!wanted) return fail(fmt::format("cannot read the mode of {}", device));
  // The colour depth stays the current one.
  wanted->width = mode.width;
  wanted->height = mode.height;
  wanted->frequency = mode.frequency;
  // Testing first means a mode refused here is never passed to change_mode.
  if (const auto r = backend.test_mode(device, *wanted); r != sys::display_change::kSuccessful)
    return fail(fmt::format("{}x{} at {} Hz was refused: {} ({})", mode.width, mode.height,
                            mode.frequency, display_change_error_text(r), r));
  if (const auto r = backend.change_mode(device, *wanted); r != sys::display_change::kSuccessful)
    return fail(fmt::format("switching to {}x{} failed: {} ({})", mode.width, mode.height,
                            display_change_error_text(r), r));
  return {};
}

DisplayAdaptOutcome DisplayModeService::switch_display_mode_for_viewer(const std::string& viewer_id,
                                                                       std::uint32_t display_number,
                                                                       const ViewerArea& area) {
  DisplayAdaptOutcome outcome;
  {
    // The put-back attempt, the switch and the start of the restore thread form one step under the
    // lock; logging waits until it is released. A failed put-back does not stop the switch.
    std::lock_guard lock(mutex_);
    const auto now = options_.clock->now();
    (void)put_back_pending_displays(now);
    outcome = switch_locked(viewer_id, display_number, area, now);
    // Comes after the switch, which may have taken its device off pending_.
    start_display_restore_thread();
  }
  auto log = base::logger(kDisplayModeTarget);
  if (const auto* s = std::get_if<adapt::Switched>(&outcome)) {
    log->info("Display {} switched to {}x{} at {} Hz for a {}x{} viewer area (shown at {}x)",
              display_number, s->width, s->height, s->frequency, area.width, area.height,
              s->multiplier);
  } else if (const auto* p = std::get_if<adapt::PutBack>(&outcome); p && p->changed) {
    log->info("Display {}: put back to its own mode: nothing suits the viewer better",
              display_number);
  }
  return outcome;
}

// Call with mutex_ held. The claim is recorded before the mode is changed, so the viewer also
// holds the display when the answer is AlreadySuitable, TooSoon or Failed from the change itself.
DisplayAdaptOutcome DisplayModeService::switch_locked(const std::string& viewer_id,
                                                      std::uint32_t display_number,
                                                      const ViewerArea& area, base::TimePoint now) {
  // Another viewer is turned away before anything is read or changed.
  if (adapting_ && adapting_->viewer_id != viewer_id) return adapt::AnotherViewer{};

  // Used when the request cannot be served: the viewer's display is released first, and a failure
  // there is reported instead of the reason.
  auto kept = [&](std::string reason) -> DisplayAdaptOutcome {
    if (auto r = release_viewer_display(viewer_id, now); !r)
      return adapt::Failed{r.error().display()};
    return adapt::Kept{std::move(reason)};
  };
  const auto entry =
      sys::find_monitor_by_number(sys::collect_monitors(*options_.monitors), display_number);
  if (!entry) return kept(fmt::format("Display {} not found", display_number));
  const std::string device = entry->device_name;
  const auto current = options_.backend->current_mode(device);
  if (!current || current->width == 0 || current->height == 0)
    return kept(fmt::format("cannot read the mode of {}", device));
  // read_mode_table lists only unrotated modes, so there would be nothing fitting to choose from.
  if (current->orientation != 0)
    return kept("the display is rotated; its resolution is left as it is");

  // A claim covers one device. When the viewer moves to another display, the old one must be
  // released before adapting_ is overwritten below, or the record of its change would be lost.
  if (adapting_ && adapting_->device != device) {
    if (auto r = release_viewer_display(viewer_id, now); !r)
      return adapt::Failed{r.error().display()};
  }
  auto table = read_mode_table(device);
  if (!table) return adapt::Failed{table.error().display()};
  const auto choice = choose_mode(*table, area);

  // A pending device is still in a changed mode, so the new claim takes over the duty to put it
  // back. changed also carries over from this viewer's earlier claim and must be computed before
  // adapting_ is replaced.
  const auto removed = std::erase(pending_, device);
  const bool changed = removed > 0 || (adapting_ && adapting_->changed);
  adapting_ = Claim{viewer_id, device, changed};

  if (!choice) {
    base::logger(kResolutionTarget)
        ->info(
            "No mode of {} suits a {}x{} viewer area at {} better than its own {}x{} scaled "
            "to fit; it lists {}",
            device, area.width, area.height, area.dpr, table->own.width, table->own.height,
            describe_mode_list(*table));
    if (!changed) return adapt::PutBack{false};
    // Set before the attempt, so a failed put-back also starts the waiting time. The claim then
    // keeps changed = true, which records that the display still has to be put back.
    last_change_ = now;
    if (auto r = put_back_own_mode(device); !r) return adapt::Failed{r.error().display()};
    adapting_->changed = false;
    return adapt::PutBack{true};
  }
  const ScreenMode& chosen = choice->mode;
  // Only the size counts: a different refresh rate alone does not cause a switch.
  if (chosen.width == table->current.width && chosen.height == table->current.height)
    return adapt::AlreadySuitable{choice->multiplier};
  if (last_change_) {
    // A time before the last change counts as no time passed. With the 3 s gap, a request 1 s
    // after a change gets TooSoon with 2 s remaining.
    const auto since = std::max(now - *last_change_, base::Duration::zero());
    if (since < min_gap_) return adapt::TooSoon{min_gap_ - since};
  }
  // Returning to the own size goes through put_back_own_mode, so the display no longer counts as
  // changed and the own refresh rate is reported.
  const bool own_size = chosen.width == table->own.width && chosen.height == table->own.height;
  if (auto r = own_size ? put_back_own_mode(device) : set_display_mode(device, chosen); !r)
    return adapt::Failed{r.error().display()};
  // Reached only after success; a failed switch leaves the time alone, so the next attempt need
  // not wait for it.
  last_change_ = now;
  adapting_->changed = !own_size;
  return adapt::Switched{chosen.width, chosen.height,
                         own_size ? table->own.frequency : chosen.frequency, choice->multiplier};
}

}  // namespace tq::platform
