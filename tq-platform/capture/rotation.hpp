#pragma once
// Turning a display's image upright when the display is turned by quarter turns. The X
// server hands out the root window already upright, so on X11 the code is always 0; the rule
// stands for sources that report a turned image.

#include <cstdint>

#include "tq-base/result.hpp"
#include "tq-platform/capture/convert.hpp"

namespace tq::platform {

// `quarter_turns` 0 to 3 (90, 180, 270 degrees clockwise as the display is turned). `dst`
// must be (w, h) for 0 and 2 and (h, w) for 1 and 3, with room for its rows.
Result<void> turn_upright(const BgraView& src, int quarter_turns, BgraImage& dst);

}  // namespace tq::platform
