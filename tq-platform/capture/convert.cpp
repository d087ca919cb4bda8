#include "tq-platform/capture/convert.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace tq::platform {
namespace {

inline std::uint8_t luma(std::int32_t r, std::int32_t g, std::int32_t b) {
  std::int32_t y = (13933 * r + 46871 * g + 4732 * b + 32768) >> 16;
  return static_cast<std::uint8_t>(std::clamp(y, 0, 255));
}

// Sums of the four pixels of a 2 x 2 block.
inline std::uint8_t chroma_b(std::int32_t sr, std::int32_t sg, std::int32_t sb) {
  std::int32_t v = ((32768 * sb - 25259 * sg - 7509 * sr + 131072) >> 18) + 128;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}
inline std::uint8_t chroma_r(std::int32_t sr, std::int32_t sg, std::int32_t sb) {
  std::int32_t v = ((32768 * sr - 29763 * sg - 3005 * sb + 131072) >> 18) + 128;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

std::uint32_t to_index(float f, std::uint32_t limit) {
  std::uint32_t v;
  if (!(f > 0.0f))
    v = 0;
  else if (f >= 4294967295.0f)
    v = 4294967295u;
  else
    v = static_cast<std::uint32_t>(f);
  return std::min(v, limit);
}

// One row pair of the unscaled even-size case from column `from` on, one pixel at a time.
void convert_row_pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from,
                             std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1,
                             std::uint8_t* uv) {
  for (std::uint32_t x = from; x < w; ++x) {
    const std::uint8_t* p = row0 + 4 * x;
    const std::uint8_t* q = row1 + 4 * x;
    y0[x] = luma(p[2], p[1], p[0]);
    y1[x] = luma(q[2], q[1], q[0]);
  }
  for (std::uint32_t i = from / 2; i < w / 2; ++i) {
    const std::uint8_t* p = row0 + 8 * i;
    const std::uint8_t* q = row1 + 8 * i;
    std::int32_t sb = p[0] + p[4] + q[0] + q[4];
    std::int32_t sg = p[1] + p[5] + q[1] + q[5];
    std::int32_t sr = p[2] + p[6] + q[2] + q[6];
    uv[2 * i] = chroma_b(sr, sg, sb);
    uv[2 * i + 1] = chroma_r(sr, sg, sb);
  }
}

// The luma of eight pixels, as 32-bit lanes in pixel order.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i p) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wy = _mm256_setr_epi16(4732, -18665, 13933, 0, 4732, -18665, 13933, 0, 4732, -18665,
                                       13933, 0, 4732, -18665, 13933, 0);
  __m256i lo = _mm256_unpacklo_epi8(p, zero), hi = _mm256_unpackhi_epi8(p, zero);
  __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(lo, wy), _mm256_madd_epi16(hi, wy));
  __m256i g = _mm256_and_si256(_mm256_srli_epi32(p, 8), _mm256_set1_epi32(0xFF));
  return _mm256_add_epi32(g, _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(32768)), 16));
}

// The (Cb, Cr) pairs of the four 2 x 2 blocks of eight pixels of two rows, as 32-bit lanes
// [cb0 cr0 cb1 cr1 | cb2 cr2 cb3 cr3].
__attribute__((target("avx2"))) inline __m256i chroma8(__m256i p0, __m256i p1) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wcb = _mm256_setr_epi16(16384, -25259, -7509, 16384, 0, 0, 0, 0, 16384, -25259,
                                        -7509, 16384, 0, 0, 0, 0);
  const __m256i wcr = _mm256_setr_epi16(-3005, -29763, 16384, 16384, 0, 0, 0, 0, -3005, -29763,
                                        16384, 16384, 0, 0, 0, 0);
  // Column sums, then the pairs of each block: blocks 0 and 2 from the low halves, 1 and 3
  // from the high halves.
  __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(p0, zero), _mm256_unpacklo_epi8(p1, zero));
  __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(p0, zero), _mm256_unpackhi_epi8(p1, zero));
  __m256i sl = _mm256_add_epi16(lo, _mm256_srli_si256(lo, 8));
  __m256i sh = _mm256_add_epi16(hi, _mm256_srli_si256(hi, 8));
  __m256i cb = _mm256_hadd_epi32(_mm256_madd_epi16(_mm256_shufflelo_epi16(sl, 0x24), wcb),
                                 _mm256_madd_epi16(_mm256_shufflelo_epi16(sh, 0x24), wcb));
  __m256i cr = _mm256_hadd_epi32(_mm256_madd_epi16(_mm256_shufflelo_epi16(sl, 0xA4), wcr),
                                 _mm256_madd_epi16(_mm256_shufflelo_epi16(sh, 0xA4), wcr));
  __m256i v = _mm256_or_si256(cb, _mm256_slli_epi64(cr, 32));
  return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(131072)), 18),
                          _mm256_set1_epi32(128));
}

// The luma of sixteen pixels (a: 0 to 7, b: 8 to 15) as 16-bit lanes in the order of
// _mm256_hadd_epi16: [a0-3 b8-11 | a4-7 b12-15]. Exact to the 32-bit rule: each weight is split
// into 256 * high + low, so that Y = (H + 128 + (L >> 8)) >> 8 with
//   H = 18 B + 183 G + 54 R (at most 65025) and L = 124 B + 23 G + 109 R (at most 65280).
// Both are formed from the bytes less 128, as sums of byte products that
// _mm256_maddubs_epi16 makes without saturating: H' = H - 32640 and L' = L - 32768.
__attribute__((target("avx2"))) inline __m256i luma16(__m256i a, __m256i b) {
  const __m256i w_high = _mm256_set1_epi32(0x0036B712);  // bytes 18, 183, 54, 0
  const __m256i w_low = _mm256_set1_epi32(0x006D177C);   // bytes 124, 23, 109, 0
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i sa = _mm256_xor_si256(a, flip), sb = _mm256_xor_si256(b, flip);
  const __m256i h =
      _mm256_hadd_epi16(_mm256_maddubs_epi16(w_high, sa), _mm256_maddubs_epi16(w_high, sb));
  const __m256i l =
      _mm256_hadd_epi16(_mm256_maddubs_epi16(w_low, sa), _mm256_maddubs_epi16(w_low, sb));
  // H + 128 + (L >> 8) = H' + 32896 + (L' >> 8): between 128 and 65408, so 16 bits that wrap
  // give it exactly.
  const __m256i v = _mm256_add_epi16(
      _mm256_add_epi16(h, _mm256_set1_epi16(static_cast<short>(32896))), _mm256_srai_epi16(l, 8));
  return _mm256_srli_epi16(v, 8);
}

// The (Cb, Cr) pairs of the four 2 x 2 blocks of eight pixels of two rows, as 32-bit lanes
// [cb0 cr0 cb1 cr1 | cb2 cr2 cb3 cr3]. The weights of each pair add up to 0:
//   32768 SB - 25259 SG - 7509 SR = -32768 (SG - SB) + 7509 (SG - SR), and
//   32768 SR - 29763 SG - 3005 SB = -32768 (SG - SR) + 3005 (SG - SB),
// so one _mm256_madd_epi16 of the differences gives both.
__attribute__((target("avx2"))) inline __m256i chroma16(__m256i p0, __m256i p1) {
  // Each pair of pixels as B0 B1 G0 G1 R0 R1 A0 A1, summed to the block's channel sums.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                         1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(p0, pairs), ones),
                                        _mm256_maddubs_epi16(_mm256_shuffle_epi8(p1, pairs), ones));
  // Per block [SB SG SR SA] to [SG SG SG SG] minus [SB SR SR SB].
  const __m256i greens = _mm256_setr_epi8(2, 3, 2, 3, 2, 3, 2, 3, 10, 11, 10, 11, 10, 11, 10, 11, 2,
                                          3, 2, 3, 2, 3, 2, 3, 10, 11, 10, 11, 10, 11, 10, 11);
  const __m256i others = _mm256_setr_epi8(0, 1, 4, 5, 4, 5, 0, 1, 8, 9, 12, 13, 12, 13, 8, 9, 0, 1,
                                          4, 5, 4, 5, 0, 1, 8, 9, 12, 13, 12, 13, 8, 9);
  const __m256i d =
      _mm256_sub_epi16(_mm256_shuffle_epi8(sums, greens), _mm256_shuffle_epi8(sums, others));
  const __m256i w = _mm256_set1_epi64x(0x0BBD80001D558000ll);  // -32768, 7509, -32768, 3005
  // (v + 131072) >> 18, plus 128 as a multiple of 2^18 before the shift.
  const __m256i v = _mm256_madd_epi16(d, w);
  return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(131072 + (128 << 18))), 18);
}

// Eight pixels of two rows at a time in 16-bit lanes. The weights above 32767 are split so
// that every product fits: 46871 G = 65536 G - 18665 G, and 32768 S = 16384 S + 16384 S.
__attribute__((target("avx2"))) void convert_row_pair_avx2(const std::uint8_t* row0,
                                                           const std::uint8_t* row1,
                                                           std::uint32_t w, std::uint8_t* y0,
                                                           std::uint8_t* y1, std::uint8_t* uv) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto store4 = [](std::uint8_t* d, int v) { std::memcpy(d, &v, 4); };
  std::uint32_t x = 0;
  // Sixteen pixels a step in 16-bit lanes (luma16, chroma16); the packed halves are put back in
  // order with one permute each.
  for (; x + 16 <= w; x += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * x));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * x + 32));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * x));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * x + 32));
    __m256i ys = _mm256_packus_epi16(luma16(a0, b0), luma16(a1, b1));
    ys = _mm256_permutevar8x32_epi32(ys, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(ys));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(ys, 1));
    __m256i c = _mm256_packus_epi32(chroma16(a0, a1), chroma16(b0, b1));
    c = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(c, c), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm256_castsi256_si128(c));
  }
  for (; x + 8 <= w; x += 8) {
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * x));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * x));
    __m256i t = _mm256_packus_epi32(luma8(p0), luma8(p1));
    t = _mm256_packus_epi16(t, t);
    store4(y0 + x, _mm256_extract_epi32(t, 0));
    store4(y0 + x + 4, _mm256_extract_epi32(t, 4));
    store4(y1 + x, _mm256_extract_epi32(t, 1));
    store4(y1 + x + 4, _mm256_extract_epi32(t, 5));
    __m256i v = chroma8(p0, p1);
    v = _mm256_packus_epi32(v, v);
    v = _mm256_packus_epi16(v, v);
    store4(uv + x, _mm256_extract_epi32(v, 0));
    store4(uv + x + 4, _mm256_extract_epi32(v, 4));
  }
  convert_row_pair_scalar(row0, row1, x, w, y0, y1, uv);
}

void convert_row_pair(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t w,
                      std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && w >= 10)
    convert_row_pair_avx2(row0, row1, w, y0, y1, uv);
  else
    convert_row_pair_scalar(row0, row1, 0, w, y0, y1, uv);
}

inline std::uint32_t pixel_at(const std::uint8_t* row, std::uint32_t col) {
  std::uint32_t v;
  std::memcpy(&v, row + std::size_t{col} * 4, 4);
  return v;
}

// The four channel sums of a 2 x 2 box (columns c0 and c1 of rows r0 and r1) in the low half.
__attribute__((target("avx2"))) inline __m128i box_sums(const std::uint8_t* r0,
                                                        const std::uint8_t* r1, std::uint32_t c0,
                                                        std::uint32_t c1) {
  const __m128i top = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(pixel_at(r0, c0))),
                                         _mm_cvtsi32_si128(static_cast<int>(pixel_at(r0, c1))));
  const __m128i bottom = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(pixel_at(r1, c0))),
                                            _mm_cvtsi32_si128(static_cast<int>(pixel_at(r1, c1))));
  const __m128i v = _mm_add_epi16(_mm_cvtepu8_epi16(top), _mm_cvtepu8_epi16(bottom));
  return _mm_add_epi16(v, _mm_srli_si128(v, 8));
}

// One target row of the 2 x 2 boxes between source rows r0 and r1: pixel x is the rounded
// mean of source pixels x0[x] and x1[x] of both rows, with alpha 255.
__attribute__((target("avx2"))) void box_row(const std::uint8_t* r0, const std::uint8_t* r1,
                                             const std::uint32_t* x0, const std::uint32_t* x1,
                                             std::uint32_t w, std::uint8_t* out) {
  const __m128i two = _mm_set1_epi16(2);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  std::uint32_t x = 0;
  for (; x + 4 <= w; x += 4) {
    const __m128i s01 =
        _mm_unpacklo_epi64(box_sums(r0, r1, x0[x], x1[x]), box_sums(r0, r1, x0[x + 1], x1[x + 1]));
    const __m128i s23 = _mm_unpacklo_epi64(box_sums(r0, r1, x0[x + 2], x1[x + 2]),
                                           box_sums(r0, r1, x0[x + 3], x1[x + 3]));
    const __m128i m01 = _mm_srli_epi16(_mm_add_epi16(s01, two), 2);
    const __m128i m23 = _mm_srli_epi16(_mm_add_epi16(s23, two), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}),
                     _mm_or_si128(_mm_packus_epi16(m01, m23), opaque));
  }
  for (; x < w; ++x) {
    const std::uint8_t* a = r0 + std::size_t{x0[x]} * 4;
    const std::uint8_t* b = r0 + std::size_t{x1[x]} * 4;
    const std::uint8_t* c = r1 + std::size_t{x0[x]} * 4;
    const std::uint8_t* d = r1 + std::size_t{x1[x]} * 4;
    for (int k = 0; k < 3; ++k)
      out[4 * x + k] = static_cast<std::uint8_t>((a[k] + b[k] + c[k] + d[k] + 2) >> 2);
    out[4 * x + 3] = 255;
  }
}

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
  img.stride = std::uint64_t{width} * 4;
  img.width = width;
  img.height = height;
  img.bytes.assign(static_cast<size_t>(img.stride * height), 0);
  return img;
}

bool covers(std::uint64_t bytes, std::uint64_t stride, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return true;
  if (stride < std::uint64_t{width} * 4) return false;
  return bytes >= stride * (height - 1) + std::uint64_t{width} * 4;
}

Rgb sample_pixel(const BgraView& src, bool same_size, float x_ratio, float y_ratio, std::uint32_t x,
                 std::uint32_t y) {
  auto at = [&](std::uint32_t px, std::uint32_t py) {
    return src.bytes.data() + py * src.stride + std::uint64_t{px} * 4;
  };
  if (same_size) {
    const std::uint8_t* p = at(x, y);
    return {p[2], p[1], p[0]};
  }
  std::uint32_t x0 = to_index(static_cast<float>(x) * x_ratio, src.width - 1);
  std::uint32_t y0 = to_index(static_cast<float>(y) * y_ratio, src.height - 1);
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
  if (nv12.size() < nv12_size(w, h))
    return fail(fmt::format("NV12 buffer too small: {} < {}", nv12.size(), nv12_size(w, h)));
  if (!bgra_out.empty() && bgra_out.size() < std::uint64_t{w} * h * 4)
    return fail(
        fmt::format("BGRA buffer too small: {} < {}", bgra_out.size(), std::uint64_t{w} * h * 4));
  if (src.width == 0 || src.height == 0) return {};
  if (!covers(src.bytes.size(), src.stride, src.width, src.height))
    return fail(fmt::format("the {}x{} picture needs more than its {} bytes", src.width, src.height,
                            src.bytes.size()));
  const bool same = src.width == w && src.height == h;
  std::uint8_t* luma_plane = nv12.data();
  std::uint8_t* chroma_plane = nv12.data() + std::uint64_t{w} * h;

  if (same && w % 2 == 0 && h % 2 == 0) {
    for (std::uint32_t y = 0; y < h; y += 2) {
      const std::uint8_t* r0 = src.bytes.data() + y * src.stride;
      const std::uint8_t* r1 = r0 + src.stride;
      convert_row_pair(r0, r1, w, luma_plane + std::uint64_t{y} * w,
                       luma_plane + std::uint64_t{y + 1} * w,
                       chroma_plane + std::uint64_t{y / 2} * w);
    }
    if (!bgra_out.empty())
      for (std::uint32_t y = 0; y < h; ++y)
        std::memcpy(bgra_out.data() + std::uint64_t{y} * w * 4, src.bytes.data() + y * src.stride,
                    std::uint64_t{w} * 4);
    return {};
  }

  const float xr = static_cast<float>(src.width) / static_cast<float>(w);
  const float yr = static_cast<float>(src.height) / static_cast<float>(h);
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (!same && avx2 && w % 2 == 0 && h % 2 == 0) {
    // Two rows of samples as BGRA (in the BGRA output itself when there is one), then the
    // unscaled conversion of them while they are in the cache: its luma is each sample's, its
    // chroma each block of four samples', as the rules ask.
    thread_local std::vector<std::uint8_t> pair;
    thread_local std::vector<std::uint32_t> x0, x1;
    if (pair.size() < std::size_t{w} * 8) pair.resize(std::size_t{w} * 8);
    if (x0.size() < w) x0.resize(w), x1.resize(w);
    for (std::uint32_t x = 0; x < w; ++x) {
      x0[x] = to_index(static_cast<float>(x) * xr, src.width - 1);
      x1[x] = std::min(x0[x] + 1, src.width - 1);
    }
    for (std::uint32_t y = 0; y < h; y += 2) {
      std::uint8_t* rows =
          bgra_out.empty() ? pair.data() : bgra_out.data() + std::size_t{y} * w * 4;
      for (std::uint32_t k = 0; k < 2; ++k) {
        const std::uint32_t ty0 = to_index(static_cast<float>(y + k) * yr, src.height - 1);
        const std::uint32_t ty1 = std::min(ty0 + 1, src.height - 1);
        box_row(src.bytes.data() + ty0 * src.stride, src.bytes.data() + ty1 * src.stride, x0.data(),
                x1.data(), w, rows + std::size_t{k} * w * 4);
      }
      convert_row_pair(rows, rows + std::size_t{w} * 4, w, luma_plane + std::uint64_t{y} * w,
                       luma_plane + std::uint64_t{y + 1} * w,
                       chroma_plane + std::uint64_t{y / 2} * w);
    }
    return {};
  }
  // The samples of one row pair, kept per thread and reused from frame to frame: each sample
  // is computed once for its luma and once more from the kept row for its chroma pair.
  thread_local std::vector<Rgb> rows[2];
  thread_local std::vector<std::uint32_t> cols[2];  // x0 and x1 of every target column
  for (auto& row : rows)
    if (row.size() < w) row.resize(w);
  for (auto& col : cols)
    if (col.size() < w) col.resize(w);
  for (std::uint32_t x = 0; x < w; ++x) {
    cols[0][x] = same ? x : to_index(static_cast<float>(x) * xr, src.width - 1);
    cols[1][x] = same ? x : std::min(cols[0][x] + 1, src.width - 1);
  }
  for (std::uint32_t y = 0; y < h; y += 2) {
    const std::uint32_t lines = std::min(2u, h - y);
    for (std::uint32_t k = 0; k < lines; ++k) {
      Rgb* row = rows[k].data();
      // The same rows and columns sample_pixel reads, found once per row and column.
      const std::uint32_t ty0 =
          same ? y + k : to_index(static_cast<float>(y + k) * yr, src.height - 1);
      const std::uint32_t ty1 = same ? ty0 : std::min(ty0 + 1, src.height - 1);
      const std::uint8_t* line0 = src.bytes.data() + ty0 * src.stride;
      const std::uint8_t* line1 = src.bytes.data() + ty1 * src.stride;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* a = line0 + std::size_t{cols[0][x]} * 4;
        Rgb s;
        if (same) {
          s = {a[2], a[1], a[0]};
        } else {
          const std::uint8_t* b = line0 + std::size_t{cols[1][x]} * 4;
          const std::uint8_t* c = line1 + std::size_t{cols[0][x]} * 4;
          const std::uint8_t* d = line1 + std::size_t{cols[1][x]} * 4;
          s = {static_cast<std::uint32_t>((a[2] + b[2] + c[2] + d[2] + 2) >> 2),
               static_cast<std::uint32_t>((a[1] + b[1] + c[1] + d[1] + 2) >> 2),
               static_cast<std::uint32_t>((a[0] + b[0] + c[0] + d[0] + 2) >> 2)};
        }
        row[x] = s;
        const std::uint64_t i = std::uint64_t{y + k} * w + x;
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
    if (lines < 2 || w < 2) continue;
    std::uint8_t* o = chroma_plane + std::uint64_t{y / 2} * w;
    for (std::uint32_t x = 0; x + 1 < w; x += 2) {
      const Rgb& a = rows[0][x];
      const Rgb& b = rows[0][x + 1];
      const Rgb& c = rows[1][x];
      const Rgb& d = rows[1][x + 1];
      const auto sr = static_cast<std::int32_t>(a.r + b.r + c.r + d.r);
      const auto sg = static_cast<std::int32_t>(a.g + b.g + c.g + d.g);
      const auto sb = static_cast<std::int32_t>(a.b + b.b + c.b + d.b);
      o[x] = chroma_b(sr, sg, sb);
      o[x + 1] = chroma_r(sr, sg, sb);
    }
  }
  return {};
}

Result<void> bgra_rows_to_nv12(const BgraView& src, std::uint32_t w, std::uint32_t h,
                               std::span<std::uint8_t> nv12, std::span<const RowSpan> rows) {
  if (src.width != w || src.height != h || w % 2 != 0 || h % 2 != 0)
    return bgra_to_nv12(src, w, h, nv12);
  if (nv12.size() < nv12_size(w, h))
    return fail(fmt::format("NV12 buffer too small: {} < {}", nv12.size(), nv12_size(w, h)));
  if (w == 0 || h == 0) return {};
  if (!covers(src.bytes.size(), src.stride, src.width, src.height))
    return fail(fmt::format("the {}x{} picture needs more than its {} bytes", src.width, src.height,
                            src.bytes.size()));
  std::uint8_t* luma_plane = nv12.data();
  std::uint8_t* chroma_plane = nv12.data() + std::uint64_t{w} * h;
  for (const RowSpan& span : rows) {
    const std::uint32_t from = std::min(span.first, h) & ~1u;
    const std::uint32_t end = span.end >= h ? h : std::min(h, (span.end + 1) & ~1u);
    for (std::uint32_t y = from; y < end; y += 2) {
      const std::uint8_t* r0 = src.bytes.data() + y * src.stride;
      convert_row_pair(r0, r0 + src.stride, w, luma_plane + std::uint64_t{y} * w,
                       luma_plane + std::uint64_t{y + 1} * w,
                       chroma_plane + std::uint64_t{y / 2} * w);
    }
  }
  return {};
}

void draw_builtin_arrow(std::span<std::uint8_t> bytes, std::uint64_t stride, std::uint32_t width,
                        std::uint32_t height, std::int32_t x, std::int32_t y) {
  for (std::int64_t i = 0; i < 19; ++i) {
    std::int64_t ty = std::int64_t{y} + i;
    if (ty >= std::int64_t{height}) break;
    if (ty < 0) continue;
    for (std::int64_t j = 0; j < 17; ++j) {
      char c = kArrow[i][j];
      if (c == ' ') continue;
      std::int64_t tx = std::int64_t{x} + j;
      if (tx < 0 || tx >= std::int64_t{width}) continue;
      std::uint64_t off =
          static_cast<std::uint64_t>(ty) * stride + static_cast<std::uint64_t>(tx) * 4;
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
