#pragma once
// Display-mode adaptation: fitting a display's mode to a viewer's area at a whole-number scale,
// and putting the display's own mode back when that viewer is done (also after a failure, from
// a background thread that keeps trying, and after a crash of an earlier run).
//
// One DisplayModeService for the process (display_mode_service()); tests build their own over a
// fake backend and a manual clock. Every operation blocks: call it on a blocking thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"
#include "tq-platform/sys/display_mode_backend.hpp"
#include "tq-platform/sys/monitors.hpp"

namespace tq::platform {

struct ViewerArea {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double dpr = 1;  // the viewer's device pixel ratio
};

struct ScreenMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frequency = 0;
  auto operator<=>(const ScreenMode&) const = default;
};

struct ModeTable {
  std::vector<ScreenMode> modes;  // ascending, no two equal
  ScreenMode own;
  ScreenMode current;
};

struct ModeChoice {
  ScreenMode mode;
  std::uint32_t multiplier = 1;
  bool operator==(const ModeChoice&) const = default;
};

namespace adapt {
struct Switched {
  std::uint32_t width, height, frequency, multiplier;
  bool operator==(const Switched&) const = default;
};
struct AlreadySuitable {
  std::uint32_t multiplier;
  bool operator==(const AlreadySuitable&) const = default;
};
struct PutBack {
  bool changed;
  bool operator==(const PutBack&) const = default;
};
struct Kept {
  std::string reason;
  bool operator==(const Kept&) const = default;
};
struct AnotherViewer {
  bool operator==(const AnotherViewer&) const = default;
};
struct TooSoon {
  base::Duration remaining;
  bool operator==(const TooSoon&) const = default;
};
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};
}  // namespace adapt

using DisplayAdaptOutcome =
    std::variant<adapt::Switched, adapt::AlreadySuitable, adapt::PutBack, adapt::Kept,
                 adapt::AnotherViewer, adapt::TooSoon, adapt::Failed>;

// The text a refusal is sent to the viewer as; none for the three successes.
std::optional<std::string> refusal_text(const DisplayAdaptOutcome& outcome);

// The text of a display-change result value.
std::string display_change_error_text(std::int32_t result);

// The largest whole-number scale the viewer's device pixel ratio allows: 1 to 3.
std::uint32_t multiplier_limit(double dpr);

// The choice for a viewer area: absent when no mode suits better than the own one scaled.
std::optional<ModeChoice> choose_mode(const ModeTable& table, const ViewerArea& area);

// "1920x1080, 1600x900, ..." (descending, each size once).
std::string describe_mode_list(const ModeTable& table);

// The pending list as logged: ["a", "b\"c"].
std::string pending_listing(const std::vector<std::string>& devices);

// Starts a detached thread named `name` running `body`; a failure text when it cannot.
using ThreadStarter = std::function<Result<void>(const char* name, std::function<void()> body)>;
Result<void> start_named_thread(const char* name, std::function<void()> body);

class DisplayModeService : public std::enable_shared_from_this<DisplayModeService> {
 public:
  struct Options {
    std::shared_ptr<sys::DisplayModeBackend> backend;
    std::shared_ptr<sys::MonitorSource> monitors;
    std::shared_ptr<base::Clock> clock;
    ThreadStarter start_thread = start_named_thread;
  };
  // Devices the backend reports left changed by an earlier run start out pending.
  static std::shared_ptr<DisplayModeService> create(Options options);

  // The three operations every session is given.
  bool can_adapt_display() const { return true; }
  DisplayAdaptOutcome switch_display_mode_for_viewer(const std::string& viewer_id,
                                                     std::uint32_t display_number,
                                                     const ViewerArea& area);
  // true: the viewer's display was put back now; false: nothing of this viewer's was changed.
  Result<bool> put_back_display_mode(const std::string& viewer_id);

  // Puts back what an earlier run left changed, and keeps trying in the background if that
  // fails. For the host's start.
  void put_back_after_crash();

  // For tests and diagnostics.
  std::vector<std::string> pending() const;
  bool restore_running() const;

  // Steps shared by the operations, called with mutex_ held (public for the thread body).
  static constexpr std::chrono::seconds kMinGap{3};

 private:
  explicit DisplayModeService(Options options);

  struct Claim {
    std::string viewer_id;
    std::string device;
    bool changed = false;
  };

  Result<ModeTable> read_mode_table(const std::string& device);
  Result<void> set_display_mode(const std::string& device, const ScreenMode& mode);
  Result<void> put_back_own_mode(const std::string& device);
  Result<bool> release_viewer_display(const std::string& viewer_id, base::TimePoint now);
  Result<void> put_back_pending_displays(base::TimePoint now);
  bool start_display_restore_thread();
  void retry_put_back_display_mode();
  DisplayAdaptOutcome switch_locked(const std::string& viewer_id, std::uint32_t display_number,
                                    const ViewerArea& area, base::TimePoint now);

  Options options_;
  mutable std::mutex mutex_;
  std::vector<std::string> pending_;
  std::optional<Claim> adapting_;
  base::Duration min_gap_ = kMinGap;
  std::optional<base::TimePoint> last_change_;
  bool restore_running_ = false;
};

// The three display-mode operations every session is given, in this order.
struct DisplayModeControl {
  std::function<bool()> can_adapt_display;
  std::function<DisplayAdaptOutcome(const std::string& viewer_id, std::uint32_t display_number,
                                    const ViewerArea& area)>
      switch_display_mode_for_viewer;
  std::function<Result<bool>(const std::string& viewer_id)> put_back_display_mode;
};

// The operations of one service.
DisplayModeControl display_mode_control(std::shared_ptr<DisplayModeService> service);

}  // namespace tq::platform
