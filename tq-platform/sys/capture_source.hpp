#pragma once
// The OS seam of screen capture: opening a display or window and taking its pictures, with
// the pointer read on the way. Backends: x11/ (MIT-SHM, DAMAGE, XFixes, Composite) and fake/.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tq-base/clock.hpp"
#include "tq-base/result.hpp"
#include "tq-platform/capture/convert.hpp"
#include "tq-platform/sys/monitors.hpp"

namespace tq::platform {
struct PointerImage;
}

namespace tq::platform::sys {

// What the capture thread opens: a display by its device name, or a window by its id.
struct CaptureTarget {
  bool window = false;
  std::string device_name;
  std::uint32_t window_id = 0;
};

// One reading of the system pointer.
struct CursorReading {
  bool read_ok = false;  // false: the pointer could not be read
  bool showing = false;
  bool inside = false;  // within the captured area
  std::int32_t x = 0;   // hot-spot position relative to the captured area
  std::int32_t y = 0;
  // The current shape (named or a picture) and its hot spot; none when unknown.
  std::shared_ptr<const PointerImage> image;
};

enum class Acquired { kFailure, kNothing, kNewImage };
struct AcquireResult {
  Acquired kind = Acquired::kNothing;
  std::string failure;  // for kFailure: the pause reason
  // For kNewImage: the rows outside which the new image equals the previous one (sorted,
  // apart); none when the source cannot tell, or for its first image.
  std::optional<std::vector<RowSpan>> changed_rows;
};

// An open source; used and released on the capture thread only.
class CaptureSourceState {
 public:
  virtual ~CaptureSourceState() = default;
  // Waits up to `wait` for the picture to change; a new image lands in picture().
  virtual AcquireResult acquire(base::Duration wait) = 0;
  // The source's upright BGRA picture (empty until the first image), valid until the next
  // acquire.
  virtual BgraView picture() const = 0;
  // A display's current rectangle on the desktop; none for a window.
  virtual std::optional<MonitorRect> placement() = 0;
  // The pointer now.
  virtual CursorReading read_cursor() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual MonitorSource& monitors() = 0;
  // A window's rectangle, none when it is unknown.
  virtual std::optional<MonitorRect> window_rect(std::uint32_t id) = 0;
  virtual Result<std::unique_ptr<CaptureSourceState>> open(const CaptureTarget& target) = 0;
};

}  // namespace tq::platform::sys
