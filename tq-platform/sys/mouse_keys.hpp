#pragma once
// The OS seam of Mouse Keys: the accessibility setting that makes the system show a pointer
// driven from the keyboard, and the probe for an attached mouse.

#include <cstdint>
#include <string>

#include "tq-base/result.hpp"

namespace tq::platform::sys {

struct MouseKeysSetting {
  std::uint32_t flags = 0;  // bit 0: on
  std::uint32_t max_speed = 0;
  std::uint32_t time_to_max_speed = 0;
  std::uint32_t ctrl_speed = 0;
  std::uint32_t reserved1 = 0;
  std::uint32_t reserved2 = 0;
  bool operator==(const MouseKeysSetting&) const = default;
};

struct MouseProbe {
  std::int32_t sm_mousepresent = 0;  // the system says a pointing device is there
  bool raw_list_read = false;        // the device list could be read
  std::uint32_t raw_mice = 0;        // mice in that list
  bool found() const { return sm_mousepresent != 0 && (raw_mice > 0 || !raw_list_read); }
};

class MouseKeysSystem {
 public:
  virtual ~MouseKeysSystem() = default;
  virtual MouseProbe mouse_present() = 0;
  virtual Result<MouseKeysSetting> read_mouse_keys() = 0;
  virtual Result<void> write_mouse_keys(const MouseKeysSetting& setting) = 0;
};

}  // namespace tq::platform::sys
