#pragma once
// Values of the header extensions this stack writes and reads.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "rtc/common/net.hpp"

namespace rtc::rtp {

inline constexpr std::string_view kAbsSendTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// abs-send-time: 24-bit 6.18 fixed-point seconds, wrapping every 64 s.
struct AbsSendTime {
  uint32_t value = 0;  // low 24 bits used

  // From the time elapsed since some epoch of the sender's choosing.
  static AbsSendTime from_elapsed(Duration since_epoch);
  static std::optional<AbsSendTime> parse(std::span<const uint8_t> payload);
  std::array<uint8_t, 3> marshal() const;
  // The value as a duration within its 64-second cycle.
  Duration as_duration() const;
};

// playout-delay: minimum and maximum delay in 10 ms units, 12 bits each.
struct PlayoutDelay {
  uint16_t min_delay = 0;
  uint16_t max_delay = 0;

  static std::optional<PlayoutDelay> parse(std::span<const uint8_t> payload);
  std::array<uint8_t, 3> marshal() const;
};

}  // namespace rtc::rtp
