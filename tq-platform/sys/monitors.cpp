/*
 * Turns the platform's display handles into numbered entries and picks entries out by number, role
 * or device name. The numbers come from positions in one collection, so they hold only for that
 * list; a new enumeration may number displays differently, while a device name can be looked up
 * afresh.
 */
#include "tq-platform/sys/monitors.hpp"

namespace tq::platform::sys {

bool collect_monitor_entry(MonitorSource& source, MonitorHandle handle,
                           std::vector<MonitorEntry>& entries) {
  auto details = source.monitor_details(handle);
  if (!details) return true;
  std::uint32_t dpi = source.monitor_dpi(handle).value_or(96);
  // Keeps the entry's DPI above zero; a display that reports 0 gets 1, and 96 stands in only for a
  // missing reading.
  if (dpi == 0) dpi = 1;
  // With handles A, B, C and B unreadable, A gets 1 and C gets 2.
  entries.push_back(MonitorEntry{handle, details->rect, std::move(details->device_name),
                                 static_cast<std::uint32_t>(entries.size() + 1), dpi,
                                 details->primary});
  return true;
}

std::vector<MonitorEntry> collect_monitors(MonitorSource& source) {
  std::vector<MonitorEntry> entries;
  for (MonitorHandle h : source.monitor_handles()) collect_monitor_entry(source, h, entries);
  return entries;
}

std::optional<MonitorEntry> find_monitor_by_number(const std::vector<MonitorEntry>& entries,
                                                   std::uint32_t number) {
  for (const auto& e : entries)
    if (e.number == number) return e;
  return std::nullopt;
}

std::optional<MonitorEntry> choose_display(const std::vector<MonitorEntry>& entries,
                                           std::uint32_t number) {
  // Number 0 matches no collected entry, so it leads to the primary display.
  if (auto e = find_monitor_by_number(entries, number)) return e;
  for (const auto& e : entries)
    if (e.primary) return e;
  if (!entries.empty()) return entries.front();
  return std::nullopt;
}

std::optional<MonitorEntry> find_monitor_by_device_name(MonitorSource& source,
                                                        std::string_view name) {
  for (auto& e : collect_monitors(source))
    if (e.device_name == name) return e;
  return std::nullopt;
}

}  // namespace tq::platform::sys
