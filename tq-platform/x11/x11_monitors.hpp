#pragma once
// Displays from RandR monitors (RandR 1.5); a server without them shows its screen as one
// primary display. Every display has the desktop's DPI: Xft.dpi from the resource database on
// the root window, which desktops set for their scale, or 96 when it is unset. (The monitors'
// millimetres would give ordinary monitors odd scales such as 0.96 or 1.14.)

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tq-platform/sys/monitors.hpp"
#include "tq-platform/x11/connection.hpp"

namespace tq::platform::x11 {

// Xft.dpi of a resource database text (RESOURCE_MANAGER's "name:\tvalue" lines); none when
// it is missing or not a positive number.
std::optional<double> xft_dpi(std::string_view resources);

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
  };
  std::shared_ptr<Connection> conn_;
  std::vector<Seen> seen_;  // the last enumeration
  std::uint32_t dpi_ = 96;  // the desktop's, read with each enumeration
};

}  // namespace tq::platform::x11
