/*
 * Copies a picture into a caller-sized destination, turned by quarter turns; sizes and buffers are
 * checked before any byte is written.
 */
#include "tq-platform/capture/rotation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tq::platform {

Result<void> turn_upright(const BgraView& src, int code, BgraImage& dst) {
  const std::uint32_t w = src.width, h = src.height;
  const bool swap = code == 1 || code == 3;
  if (dst.width != (swap ? h : w) || dst.height != (swap ? w : h) ||
      !covers(dst.bytes.size(), dst.stride, dst.width, dst.height) ||
      !covers(src.bytes.size(), src.stride, w, h))
    return fail(fmt::format("the desktop image ({}x{}) does not fit the frame", w, h));
  // Copied row by row because the two strides may differ.
  if (code == 0) {
    for (std::uint32_t y = 0; y < h; ++y)
      std::memcpy(dst.bytes.data() + y * dst.stride, src.bytes.data() + y * src.stride,
                  std::size_t{w} * 4);
    return {};
  }
  // 64 x 64 blocks keep the reads of one block within 64 source rows and columns.
  for (std::uint32_t by = 0; by < dst.height; by += 64)
    for (std::uint32_t bx = 0; bx < dst.width; bx += 64)
      for (std::uint32_t y = by; y < std::min(by + 64, dst.height); ++y)
        for (std::uint32_t x = bx; x < std::min(bx + 64, dst.width); ++x) {
          std::uint32_t sx, sy;
          // Each destination pixel looks up its source. For a 4 x 2 source, destination (0, 0)
          // reads (0, 1) under code 1, a clockwise turn, and (3, 0) under code 3, a
          // counter-clockwise one.
          if (code == 1) {
            sx = y;
            sy = h - 1 - x;
          } else if (code == 2) {
            sx = w - 1 - x;
            sy = h - 1 - y;
          } else {
            sx = w - 1 - y;
            sy = x;
          }
          std::memcpy(dst.bytes.data() + y * dst.stride + std::size_t{x} * 4,
                      src.bytes.data() + sy * src.stride + std::size_t{sx} * 4, 4);
        }
  return {};
}

}  // namespace tq::platform
