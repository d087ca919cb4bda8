#pragma once
// The OS side of display-mode adaptation. Shaped after a system that keeps each display's own
// mode stored and makes temporary changes on top of it: `stored_mode` is that own mode and
// `put_back_stored` returns to it. On X11, which stores nothing, the backend keeps the own mode
// itself, on disk, so that a crash does not leave the display changed (x11/x11_display_mode).
// Called with the display-mode state's lock held, one call at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tq::platform::sys {

// One mode as the system lists it.
struct DisplayModeInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frequency = 0;  // Hz
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t orientation = 0;  // 0: not rotated
  bool interlaced = false;
  bool operator==(const DisplayModeInfo&) const = default;
};

// Results of a change, in the values the system-neutral texts are keyed by.
namespace display_change {
inline constexpr std::int32_t kSuccessful = 0, kRestart = 1, kFailed = -1, kBadMode = -2,
                              kNotUpdated = -3, kBadFlags = -4, kBadParam = -5, kBadDualView = -6;
}  // namespace display_change

class DisplayModeBackend {
 public:
  virtual ~DisplayModeBackend() = default;
  // None when the mode cannot be read.
  virtual std::optional<DisplayModeInfo> current_mode(const std::string& device) = 0;
  virtual std::optional<DisplayModeInfo> stored_mode(const std::string& device) = 0;
  // The display's i-th mode; none past the last.
  virtual std::optional<DisplayModeInfo> mode_at(const std::string& device, std::uint32_t i) = 0;
  // Whether the mode could be set (nothing changes), and the change itself, which is temporary:
  // put_back_stored undoes it.
  virtual std::int32_t test_mode(const std::string& device, const DisplayModeInfo& mode) = 0;
  virtual std::int32_t change_mode(const std::string& device, const DisplayModeInfo& mode) = 0;
  virtual std::int32_t put_back_stored(const std::string& device) = 0;
  // Devices an earlier run changed and did not put back (it crashed or was killed).
  virtual std::vector<std::string> left_changed() { return {}; }
};

}  // namespace tq::platform::sys
