#pragma once
// Displays from RandR monitors (RandR 1.5); a server without them shows its screen as one
// primary display.

#include <memory>
#include <vector>

#include "tq-platform/sys/monitors.hpp"
#include "tq-platform/x11/connection.hpp"

namespace tq::platform::x11 {

class X11MonitorSource final : public sys::MonitorSource {
 public:
  explicit X11MonitorSource(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  std::vector<sys::MonitorHandle> monitor_handles() override;
  std::optional<sys::MonitorDetails> monitor_details(sys::MonitorHandle handle) override;
  std::optional<std::uint32_t> monitor_dpi(sys::MonitorHandle handle) override;

 private:
  struct Seen {
    sys::MonitorHandle handle;
    sys::MonitorDetails details;
    std::optional<std::uint32_t> dpi;
  };
  std::shared_ptr<Connection> conn_;
  std::vector<Seen> seen_;  // the last enumeration
};

}  // namespace tq::platform::x11
