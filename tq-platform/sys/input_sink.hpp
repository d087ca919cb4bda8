#pragma once
// Where the input thread's records go. The records keep the shape of synthetic Windows input
// (absolute positions normalised to 0..65535 over the virtual desktop, wheel data in 1/120
// notches, keys by virtual key, characters as UTF-16 units), so the injection rules are the
// same on every platform and a backend translates them: XTest in x11/, a recording sink in fake/.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "tq-base/result.hpp"

namespace tq::platform::sys {

namespace mouse_flag {
inline constexpr std::uint32_t kMove = 0x0001, kLeftDown = 0x0002, kLeftUp = 0x0004,
                               kRightDown = 0x0008, kRightUp = 0x0010, kMiddleDown = 0x0020,
                               kMiddleUp = 0x0040, kXDown = 0x0080, kXUp = 0x0100, kWheel = 0x0800,
                               kHWheel = 0x1000, kVirtualDesk = 0x4000, kAbsolute = 0x8000;
// mouse_data of an extra-button record: which one.
inline constexpr std::uint32_t kXButton1 = 1, kXButton2 = 2;
}  // namespace mouse_flag

namespace key_flag {
inline constexpr std::uint32_t kExtended = 1, kKeyUp = 2, kUnicode = 4;
}  // namespace key_flag

struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;  // wheel amount (signed, two's complement) or extra button
  std::uint32_t flags = 0;
  bool operator==(const MouseRecord&) const = default;
};

struct KeyRecord {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;  // a UTF-16 unit when flags has kUnicode
  std::uint32_t flags = 0;
  bool operator==(const KeyRecord&) const = default;
};

using InputRecord = std::variant<MouseRecord, KeyRecord>;

// The virtual desktop's origin and size in physical pixels.
struct VirtualScreen {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Used by the input thread only.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Read again for every pointer event: displays can change size during a session.
  virtual VirtualScreen virtual_screen() = 0;
  // The hardware scan code the platform gives a virtual key (0 when it has none).
  virtual std::uint16_t scan_code(std::uint16_t vk) = 0;
  // Injects one batch in order; answers how many records went in.
  virtual std::size_t send(std::span<const InputRecord> batch) = 0;
  // The secure attention sequence; a failure text where the platform has none.
  virtual Result<void> secure_attention() = 0;
  virtual Result<void> lock_workstation() = 0;
  // Whether the sink has something to tidy once input pauses (idle() is then called after a
  // short pause with nothing queued).
  virtual bool wants_idle() { return false; }
  virtual void idle() {}
};

}  // namespace tq::platform::sys
