#pragma once
// The display enumeration every user of the displays shares: capture start-up, the display
// list sent to a viewer and display-mode adaptation number and find displays the same way.
// The OS side sits behind MonitorSource (RandR in x11/, scripted in fake/).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::platform::sys {

// A backend's opaque name for one display (a RandR monitor's name atom on X11).
using MonitorHandle = std::uint64_t;

// Where a display lies on the virtual desktop, in physical pixels.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const MonitorRect&) const = default;
};

// What the platform says about one display handle.
struct MonitorDetails {
  MonitorRect rect;
  std::string device_name;  // the platform's device name, e.g. "DP-1"
  bool primary = false;
};

// The platform's display enumeration. Called on the enumerating thread only.
class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // The displays in the platform's enumeration order.
  virtual std::vector<MonitorHandle> monitor_handles() = 0;
  // None when the display's information cannot be read (it is then left out).
  virtual std::optional<MonitorDetails> monitor_details(MonitorHandle handle) = 0;
  // The effective DPI; none when it cannot be read (counts as 96).
  virtual std::optional<std::uint32_t> monitor_dpi(MonitorHandle handle) = 0;
};

// One display as enumerated.
struct MonitorEntry {
  MonitorHandle handle = 0;
  MonitorRect rect;
  std::string device_name;
  std::uint32_t number = 0;  // 1-based position among the entries collected
  std::uint32_t dpi = 96;    // never 0
  bool primary = false;
  bool operator==(const MonitorEntry&) const = default;
};

// Appends at most one entry for `handle`; always answers true (enumeration goes on). A display
// whose details cannot be read is left out and later ones are numbered without a gap.
bool collect_monitor_entry(MonitorSource& source, MonitorHandle handle,
                           std::vector<MonitorEntry>& entries);

// Every display, numbered from 1 in enumeration order.
std::vector<MonitorEntry> collect_monitors(MonitorSource& source);

// The display with exactly this number, or none. For checking a number a viewer names.
std::optional<MonitorEntry> find_monitor_by_number(const std::vector<MonitorEntry>& entries,
                                                   std::uint32_t number);

// The display capture start-up opens for `number`: that display, else the first primary one,
// else the first; none only when there is no display at all.
std::optional<MonitorEntry> choose_display(const std::vector<MonitorEntry>& entries,
                                           std::uint32_t number);

// The first display whose device name equals `name` exactly (case-sensitive), or none.
std::optional<MonitorEntry> find_monitor_by_device_name(MonitorSource& source,
                                                        std::string_view name);

}  // namespace tq::platform::sys
