#pragma once
// A scripted display enumeration for tests.

#include <vector>

#include "tq-platform/sys/monitors.hpp"

namespace tq::platform::fake {

struct ScriptedMonitor {
  sys::MonitorHandle handle = 0;
  std::optional<sys::MonitorDetails> details;  // none: its information cannot be read
  std::optional<std::uint32_t> dpi;            // none: its DPI cannot be read
};

class FakeMonitorSource final : public sys::MonitorSource {
 public:
  std::vector<ScriptedMonitor> monitors;

  std::vector<sys::MonitorHandle> monitor_handles() override {
    std::vector<sys::MonitorHandle> out;
    for (const auto& m : monitors) out.push_back(m.handle);
    return out;
  }
  std::optional<sys::MonitorDetails> monitor_details(sys::MonitorHandle h) override {
    for (const auto& m : monitors)
      if (m.handle == h) return m.details;
    return std::nullopt;
  }
  std::optional<std::uint32_t> monitor_dpi(sys::MonitorHandle h) override {
    for (const auto& m : monitors)
      if (m.handle == h) return m.dpi;
    return std::nullopt;
  }
};

}  // namespace tq::platform::fake
