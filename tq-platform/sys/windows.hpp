#pragma once
// The OS seam of the window list: what the platform says about each top-level window, in its
// stacking or client-list order. The filters that decide what is shareable are the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-platform/sys/monitors.hpp"

namespace tq::platform::sys {

struct WindowProbe {
  std::uint64_t handle = 0;  // the platform's window id; the list's id is its low 32 bits
  bool visible = false;
  bool minimised = false;
  bool top_level = true;     // its root ancestor is itself
  bool tool_window = false;  // a utility, toolbar, dock, menu or notification window
  bool no_activate = false;  // never takes the focus (override-redirect)
  bool cloaked = false;
  std::optional<std::string> title;  // none or empty: not listed
  std::optional<MonitorRect> rect;   // none: its rectangle cannot be read
  std::optional<std::uint32_t> pid;
};

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  virtual Result<std::vector<WindowProbe>> windows() = 0;
  // The file name of the process's image, none when it cannot be read.
  virtual std::optional<std::string> process_image_name(std::uint32_t pid) = 0;
};

}  // namespace tq::platform::sys
