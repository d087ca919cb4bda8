#pragma once
// BGRA to full-range BT.709 NV12 in one pass, with scaling, and the built-in arrow pointer.
// Plain functions: no state, no allocation, no locks.

#include <cstdint>
#include <span>
#include <vector>

#include "tq-base/result.hpp"

namespace tq::platform {

// A borrowed picture: four bytes a pixel, blue, green, red, alpha; pixel (x, y) at
// y * stride + 4 * x. Alpha is never read by the conversion.
struct BgraView {
  std::span<const std::uint8_t> bytes;
  std::uint64_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A picture that owns its bytes.
struct BgraImage {
  std::vector<std::uint8_t> bytes;
  std::uint64_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Zero-filled, stride width * 4.
  static BgraImage zeroed(std::uint32_t width, std::uint32_t height);
  BgraView view() const { return {bytes, stride, width, height}; }
};

// Whether `bytes` bytes cover a picture of this stride and size.
bool covers(std::uint64_t bytes, std::uint64_t stride, std::uint32_t width, std::uint32_t height);

// Bytes of the NV12 buffer for a w x h target: luma plus floor(h / 2) chroma rows of w bytes.
inline std::uint64_t nv12_size(std::uint32_t w, std::uint32_t h) {
  return std::uint64_t{w} * h + std::uint64_t{w} * (h / 2);
}

// Converts (and scales) `src` into a w x h NV12 picture; when `bgra_out` is not empty it also
// receives the scaled picture, w * 4 bytes a row. A buffer too short for its picture is an
// error and nothing is written.
Result<void> bgra_to_nv12(const BgraView& src, std::uint32_t w, std::uint32_t h,
                          std::span<std::uint8_t> nv12, std::span<std::uint8_t> bgra_out = {});

// Rows [first, end) of a picture.
struct RowSpan {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  bool operator==(const RowSpan&) const = default;
};

// Brings `nv12`, which holds bgra_to_nv12 of an earlier picture that differs from `src` only
// within `rows`, up to bgra_to_nv12 of `src`, converting those rows again (each span widened
// to whole row pairs; spans may overlap or reach past the picture). Only an unscaled picture
// of even width and height is converted in part; any other is converted whole.
Result<void> bgra_rows_to_nv12(const BgraView& src, std::uint32_t w, std::uint32_t h,
                               std::span<std::uint8_t> nv12, std::span<const RowSpan> rows);

struct Rgb {
  std::uint32_t r = 0, g = 0, b = 0;
};
// The colour the conversion reads for target pixel (x, y): the source pixel itself at equal
// sizes, else the rounded mean of the 2 x 2 box at the scaled position.
Rgb sample_pixel(const BgraView& src, bool same_size, float x_ratio, float y_ratio, std::uint32_t x,
                 std::uint32_t y);

// Paints the built-in arrow with its tip at (x, y); parts outside the picture are cut off.
void draw_builtin_arrow(std::span<std::uint8_t> bytes, std::uint64_t stride, std::uint32_t width,
                        std::uint32_t height, std::int32_t x, std::int32_t y);
inline void draw_builtin_arrow(BgraImage& image, std::int32_t x, std::int32_t y) {
  draw_builtin_arrow(image.bytes, image.stride, image.width, image.height, x, y);
}

}  // namespace tq::platform
