/*
 * Converts BGRA pictures to NV12, a full-size luma plane followed by a half-height plane of
 * interleaved Cb and Cr, scaling when the sizes differ, and can also draw a small arrow into BGRA
 * pixels. bgra_to_nv12 checks the buffers once, then takes a whole-row path for an unscaled
 * picture with even sides, or else builds each output pixel through sample_pixel. Both paths use
 * the same integer formulas, so a change to a weight or a rounding term has to be made in both.
 */
#include "tq-platform/convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tq::platform {
namespace {

// BT.709 luma over the full 0 to 255 range in 16-bit fixed point. The weights add up to 65536, so
// white gives exactly 255, and 32768 is the half that rounds to nearest.
inline std::uint8_t luma(std::int32_t r, std::int32_t g, std::int32_t b) {
  std::int32_t y = (13933 * r + 46871 * g + 4732 * b + 32768) >> 16;
  return static_cast<std::uint8_t>(std::clamp(y, 0, 255));
}

// Sums of the four pixels of a 2 x 2 block.
inline std::uint8_t chroma_b(std::int32_t sr, std::int32_t sg, std::int32_t sb) {
  // The inputs are sums of four pixels, so the shift is 18 instead of 16, which divides by 4 as
  // well, and 131072 is half of 2^18. The weights cancel out, so any grey gives 128. Pure blue (sb
  // = 1020) comes to 128 + 128 = 256, which is why the clamp is needed.
  std::int32_t v = ((32768 * sb - 25259 * sg - 7509 * sr + 131072) >> 18) + 128;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}
// Same scheme as chroma_b with red as the leading colour: 29763 + 3005 = 32768, so grey gives 128
// again and pure red is clamped from 256.
inline std::uint8_t chroma_r(std::int32_t sr, std::int32_t sg, std::int32_t sb) {
  std::int32_t v = ((32768 * sr - 29763 * sg - 3005 * sb + 131072) >> 18) + 128;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// Casting a float that does not fit the integer type is undefined, so such values are caught
// first. The negated test sends NaN to 0 along with negatives, and the result never exceeds limit.
std::uint32_t to_index(float f, std::uint32_t limit) {
  std::uint32_t v;
  if (!(f > 0.0f)) v = 0;
  else if (f >= 4294967295.0f) v = 4294967295u;
  else v = static_cast<std::uint32_t>(f);
  return std::min(v, limit);
}

// One row pair of the unscaled even-size case. Written as plain loops over whole rows so
// that the compiler vectorises them; every byte follows the same rules as the general path.
__attribute__((optimize("O3"))) void convert_row_pair(const std::uint8_t* __restrict row0,
                                                      const std::uint8_t* __restrict row1,
                                                      std::uint32_t w,
                                                      std::uint8_t* __restrict y0,
                                                      std::uint8_t* __restrict y1,
                                                      std::uint8_t* __restrict uv) {
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::uint8_t* p = row0 + 4 * x;
    const std::uint8_t* q = row1 + 4 * x;
    std::int32_t a = (13933 * p[2] + 46871 * p[1] + 4732 * p[0] + 32768) >> 16;
    std::int32_t b = (13933 * q[2] + 46871 * q[1] + 4732 * q[0] + 32768) >> 16;
    // No weight is negative, so a lower bound is not needed here and the result equals that of
    // luma().
    y0[x] = static_cast<std::uint8_t>(a > 255 ? 255 : a);
    y1[x] = static_cast<std::uint8_t>(b > 255 ? 255 : b);
  }
  // Each step reads two pixels (8 bytes) from both rows and writes one Cb, Cr pair. Offsets 0 and
  // 4 are the blues of the two neighbours, then green and red follow.
  for (std::uint32_t i = 0; i < w / 2; ++i) {
    const std::uint8_t* p = row0 + 8 * i;
    const std::uint8_t* q = row1 + 8 * i;
    std::int32_t sb = p[0] + p[4] + q[0] + q[4];
    std::int32_t sg = p[1] + p[5] + q[1] + q[5];
    std::int32_t sr = p[2] + p[6] + q[2] + q[6];
    std::int32_t cb = ((32768 * sb - 25259 * sg - 7509 * sr + 131072) >> 18) + 128;
    std::int32_t cr = ((32768 * sr - 29763 * sg - 3005 * sb + 131072) >> 18) + 128;
    uv[2 * i] = static_cast<std::uint8_t>(cb < 0 ? 0 : (cb > 255 ? 255 : cb));
    uv[2 * i + 1] = static_cast<std::uint8_t>(cr < 0 ? 0 : (cr > 255 ? 255 : cr));
  }
}

// 'X' is black, '.' is white and a space leaves the picture as it is. draw_builtin_arrow reads 17
// characters of each row, so every string must be that long.
constexpr const char* kArrow[19] = {
    "X                ", "XX               ", "X.X              ", "X..X             ",
    "X...X            ", "X....X           ", "X.....X          ", "X......X         ",
    "X.......X        ", "X........X       ", "X.....XXXXX      ", "X..X..X          ",
    "X.X X..X         ", "XX  X..X         ", "X    X..X        ", "     X..X        ",
    "      X..X       ", "      X..X       ", "       XX        ",
};

}  // namespace

BgraImage BgraImage::zeroed(std::uint32_t width, std::uint32_t height) {
  BgraImage img;
  // Rows are packed without padding, and the 64-bit stride keeps the size product below from
  // wrapping at 32 bits.
  img.stride = std::uint64_t{width} * 4;
  img.width = width;
  img.height = height;
  img.bytes.assign(static_cast<size_t>(img.stride * height), 0);
  return img;
}

bool covers(std::uint64_t bytes, std::uint64_t stride, std::uint32_t width, std::uint32_t height) {
  // Tested first because height - 1 would wrap for an empty picture.
  if (width == 0 || height == 0) return true;
  if (stride < std::uint64_t{width} * 4) return false;
  // The last row needs only its pixels, not a whole stride: 2 x 3 pixels at stride 12 need 12 * 2
  // + 8 = 32 bytes, not 36.
  return bytes >= stride * (height - 1) + std::uint64_t{width} * 4;
}

// The source must not be empty and must pass covers(), since nothing is checked here. When
// scaling, the result is the plain mean of the 2 x 2 source pixels that start at the mapped
// position: from width 4 to 2 the ratio is 2, so x = 1 reads columns 2 and 3.
Rgb sample_pixel(const BgraView& src, bool same_size, float x_ratio, float y_ratio,
                 std::uint32_t x, std::uint32_t y) {
  auto at = [&](std::uint32_t px, std::uint32_t py) {
    return src.bytes.data() + py * src.stride + std::uint64_t{px} * 4;
  };
  if (same_size) {
    const std::uint8_t* p = at(x, y);
    return {p[2], p[1], p[0]};
  }
  std::uint32_t x0 = to_index(static_cast<float>(x) * x_ratio, src.width - 1);
  std::uint32_t y0 = to_index(static_cast<float>(y) * y_ratio, src.height - 1);
  // At the right and bottom edges the neighbour is the pixel itself, which then counts twice.
  std::uint32_t x1 = std::min(x0 + 1, src.width - 1);
  std::uint32_t y1 = std::min(y0 + 1, src.height - 1);
  const std::uint8_t* a = at(x0, y0);
  const std::uint8_t* b = at(x1, y0);
  const std::uint8_t* c = at(x0, y1);
  const std::uint8_t* d = at(x1, y1);
  auto mean = [&](int i) {
    return static_cast<std::uint32_t>((a[i] + b[i] + c[i] + d[i] + 2) >> 2);
  };
  return {mean(2), mean(1), mean(0)};
}

Result<void> bgra_to_nv12(const BgraView& src, std::uint32_t w, std::uint32_t h,
                          std::span<std::uint8_t> nv12, std::span<std::uint8_t> bgra_out) {
  // Every size check comes before the first write, so a failure leaves both outputs untouched. An
  // empty bgra_out means that no BGRA copy is wanted, and an empty source succeeds without writing
  // anything.
  if (nv12.size() < nv12_size(w, h))
    return fail(fmt::format("NV12 buffer too small: {} < {}", nv12.size(), nv12_size(w, h)));
  if (!bgra_out.empty() && bgra_out.size() < std::uint64_t{w} * h * 4)
    return fail(fmt::format("BGRA buffer too small: {} < {}", bgra_out.size(),
                            std::uint64_t{w} * h * 4));
  if (src.width == 0 || src.height == 0) return {};
  if (!covers(src.bytes.size(), src.stride, src.width, src.height))
    return fail(fmt::format("the {}x{} picture needs more than its {} bytes", src.width,
                            src.height, src.bytes.size()));
  const bool same = src.width == w && src.height == h;
  std::uint8_t* luma_plane = nv12.data();
  std::uint8_t* chroma_plane = nv12.data() + std::uint64_t{w} * h;

  if (same && w % 2 == 0 && h % 2 == 0) {
    for (std::uint32_t y = 0; y < h; y += 2) {
      const std::uint8_t* r0 = src.bytes.data() + y * src.stride;
      const std::uint8_t* r1 = r0 + src.stride;
      // A chroma row holds w / 2 pairs, so it is w bytes long like a luma row. With w = 4 and y =
      // 2, luma goes to offsets 8 and 12 and chroma to offset 4 of its plane.
      convert_row_pair(r0, r1, w, luma_plane + std::uint64_t{y} * w,
                       luma_plane + std::uint64_t{y + 1} * w,
                       chroma_plane + std::uint64_t{y / 2} * w);
    }
    // Copied row by row because the source stride may include padding while bgra_out is packed.
    // The fourth byte is copied as it is; the general path writes 255.
    if (!bgra_out.empty())
      for (std::uint32_t y = 0; y < h; ++y)
        std::memcpy(bgra_out.data() + std::uint64_t{y} * w * 4,
                    src.bytes.data() + y * src.stride, std::uint64_t{w} * 4);
    return {};
  }

  const float xr = static_cast<float>(src.width) / static_cast<float>(w);
  const float yr = static_cast<float>(src.height) / static_cast<float>(h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      Rgb s = sample_pixel(src, same, xr, yr, x, y);
      std::uint64_t i = std::uint64_t{y} * w + x;
      luma_plane[i] = luma(static_cast<std::int32_t>(s.r), static_cast<std::int32_t>(s.g),
                           static_cast<std::int32_t>(s.b));
      if (!bgra_out.empty()) {
        std::uint8_t* o = bgra_out.data() + i * 4;
        o[0] = static_cast<std::uint8_t>(s.b);
        o[1] = static_cast<std::uint8_t>(s.g);
        o[2] = static_cast<std::uint8_t>(s.r);
        o[3] = 255;
      }
    }
  }
  if (h < 2 || w < 2) return {};
  // Only complete 2 x 2 blocks get chroma: a 5 x 3 target has one chroma row with pairs for x = 0
  // and x = 2.
  for (std::uint32_t r = 0; r < h / 2; ++r) {
    for (std::uint32_t x = 0; x + 1 < w; x += 2) {
      std::int32_t sr = 0, sg = 0, sb = 0;
      // Sampling at target positions makes chroma come from the same scaled pixels as luma. The
      // sums stay undivided, as chroma_b and chroma_r expect.
      for (auto [dx, dy] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 1u}, {1u, 1u}}) {
        Rgb s = sample_pixel(src, same, xr, yr, x + dx, 2 * r + dy);
        sr += static_cast<std::int32_t>(s.r);
        sg += static_cast<std::int32_t>(s.g);
        sb += static_cast<std::int32_t>(s.b);
      }
      std::uint8_t* o = chroma_plane + std::uint64_t{r} * w + x;
      o[0] = chroma_b(sr, sg, sb);
      o[1] = chroma_r(sr, sg, sb);
    }
  }
  return {};
}

void draw_builtin_arrow(std::span<std::uint8_t> bytes, std::uint64_t stride, std::uint32_t width,
                        std::uint32_t height, std::int32_t x, std::int32_t y) {
  for (std::int64_t i = 0; i < 19; ++i) {
    // x and y may be negative or close to the 32-bit limit, so positions are computed in 64 bits
    // and the arrow is clipped at each edge.
    std::int64_t ty = std::int64_t{y} + i;
    // Rows past the bottom end the loop, while rows above the top are skipped since later ones may
    // still be visible.
    if (ty >= std::int64_t{height}) break;
    if (ty < 0) continue;
    for (std::int64_t j = 0; j < 17; ++j) {
      char c = kArrow[i][j];
      if (c == ' ') continue;
      std::int64_t tx = std::int64_t{x} + j;
      if (tx < 0 || tx >= std::int64_t{width}) continue;
      std::uint64_t off = static_cast<std::uint64_t>(ty) * stride + static_cast<std::uint64_t>(tx) * 4;
      if (off + 4 > bytes.size()) continue;  // a short buffer is never written past
      std::uint8_t v = c == 'X' ? 0 : 255;
      bytes[off] = v;
      bytes[off + 1] = v;
      bytes[off + 2] = v;
      bytes[off + 3] = 255;
    }
  }
}

}  // namespace tq::platform
