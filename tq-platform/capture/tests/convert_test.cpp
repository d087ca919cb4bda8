/*
 * Runs the BGRA to NV12 conversion on small pictures and compares every output byte with values
 * worked out here by plain loops. Unscaled results are held against reference_nv12, and scaled
 * ones against the same formulas fed by sample_pixel, whose own choice of source pixels has a
 * separate test. The row-wise conversion updates the NV12 of an earlier picture in place, so its
 * tests first convert that picture and then pass the new one with the rows to redo. Buffers are
 * often pre-filled with a marker byte so that a byte left unwritten shows up in the comparison.
 * The last test covers the clipping of the built-in arrow at the picture's edges.
 */
#include "tq-platform/capture/convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

namespace tq::platform {
namespace {

// Pixels are stored blue, green, red, alpha. The alpha of 7 is neither 0 nor 255, so a test can
// tell an untouched pixel from one that was written as opaque.
BgraImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto img = BgraImage::zeroed(w, h);
  for (size_t i = 0; i < img.bytes.size(); i += 4) {
    img.bytes[i] = b;
    img.bytes[i + 1] = g;
    img.bytes[i + 2] = r;
    img.bytes[i + 3] = 7;
  }
  return img;
}

// The generator is seeded by the caller and its output sequence is fixed by the standard, so a
// failing picture comes out the same on each run. Alpha is random too, which lets a test see
// whether it was kept.
BgraImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  auto img = BgraImage::zeroed(w, h);
  std::mt19937 rng(seed);
  for (auto& b : img.bytes) b = static_cast<std::uint8_t>(rng());
  return img;
}

// The conversion rules written out independently, pixel by pixel.
std::vector<std::uint8_t> reference_nv12(const BgraImage& src, std::uint32_t w, std::uint32_t h) {
  // The marker stays in bytes the rules never write. With an odd width that is the last byte of
  // each chroma row, since chroma is written in pairs.
  std::vector<std::uint8_t> out(nv12_size(w, h), 0xEE);
  auto rgb = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &src.bytes[y * src.stride + x * 4];
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto [r, g, b] = rgb(x, y);
      // The three weights add up to 65536, so grey keeps its value and white gives exactly 255.
      // Adding 32768 rounds to nearest before the shift. Pure red is 13933 * 255 + 32768 =
      // 3585683, and shifted right by 16 that is 54.
      out[y * w + x] = static_cast<std::uint8_t>(
          std::min(255, (13933 * r + 46871 * g + 4732 * b + 32768) >> 16));
    }
  // One chroma row serves two picture rows and one pair serves two columns. Both counts round
  // down, so an odd last row or column adds to luma only.
  for (std::uint32_t r = 0; r < h / 2; ++r)
    for (std::uint32_t x = 0; x + 1 < w; x += 2) {
      int sr = 0, sg = 0, sb = 0;
      for (auto [dx, dy] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 1u}, {1u, 1u}}) {
        auto c = rgb(x + dx, 2 * r + dy);
        sr += c[0];
        sg += c[1];
        sb += c[2];
      }
      // The sums cover four pixels, so the shift is 18: 16 for the fixed-point weights and 2 for
      // the average. The weights add up to zero, which puts grey at 128. The clamp is needed: for
      // pure blue sb is 1020, (32768 * 1020 + 131072) >> 18 is 128, and adding 128 gives 256, one
      // too many for a byte.
      out[w * h + r * w + x] = static_cast<std::uint8_t>(
          std::clamp(((32768 * sb - 25259 * sg - 7509 * sr + 131072) >> 18) + 128, 0, 255));
      out[w * h + r * w + x + 1] = static_cast<std::uint8_t>(
          std::clamp(((32768 * sr - 29763 * sg - 3005 * sb + 131072) >> 18) + 128, 0, 255));
    }
  return out;
}

struct ColourCase {
  std::uint8_t r, g, b, y, cb, cr;
};

// A 2x2 picture is the smallest with a full chroma block: four luma bytes, then one Cb and one Cr.
// The expected numbers are literals, so they also guard against a mistake shared by the conversion
// and reference_nv12.
TEST(Nv12, SolidColoursGiveTheFixedPointValues) {
  const ColourCase cases[] = {
      {255, 255, 255, 255, 128, 128}, {0, 0, 0, 0, 128, 128},   {128, 128, 128, 128, 128, 128},
      {255, 0, 0, 54, 99, 255},       {0, 255, 0, 182, 30, 12}, {0, 0, 255, 18, 255, 116},
  };
  for (const auto& c : cases) {
    auto img = filled(2, 2, c.r, c.g, c.b);
    std::vector<std::uint8_t> nv12(6);
    ASSERT_TRUE(bgra_to_nv12(img.view(), 2, 2, nv12));
    EXPECT_EQ(nv12, (std::vector<std::uint8_t>{c.y, c.y, c.y, c.y, c.cb, c.cr}))
        << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// The widths mix multiples of 16 with 34, 10 and 2, so columns left over after whole groups of 16
// are compared as well.
TEST(Nv12, FastPathEqualsTheRulesOnNoise) {
  for (auto [w, h] : {std::pair{16u, 4u}, {1920u, 8u}, {34u, 18u}, {2u, 2u}, {10u, 2u}}) {
    auto img = noise(w, h, w * 31 + h);
    std::vector<std::uint8_t> nv12(nv12_size(w, h));
    std::vector<std::uint8_t> bgra(w * h * 4);
    ASSERT_TRUE(bgra_to_nv12(img.view(), w, h, nv12, bgra));
    EXPECT_EQ(nv12, reference_nv12(img, w, h)) << w << "x" << h;
    EXPECT_EQ(bgra, img.bytes);  // the fast path keeps the source's alpha
  }
}

// Channel values at the ends of their range, where 16-bit sums would saturate or wrap.
TEST(Nv12, FastPathEqualsTheRulesAtTheExtremes) {
  const std::uint8_t v[] = {0, 1, 127, 128, 254, 255};
  // Six values in three channels give 6 * 6 * 6 = 216 colours, one per column. Two rows are enough
  // for each chroma block to take in both a colour and its opposite.
  auto img = BgraImage::zeroed(216, 2);
  std::size_t i = 0;
  for (std::uint8_t b : v)
    for (std::uint8_t g : v)
      for (std::uint8_t r : v) {
        for (std::uint32_t row = 0; row < 2; ++row) {
          std::uint8_t* p = &img.bytes[row * img.stride + i * 4];
          // The row below takes the opposite colour, so blocks mix the extremes too.
          p[0] = row ? 255 - b : b;
          p[1] = row ? 255 - g : g;
          p[2] = row ? 255 - r : r;
          p[3] = 255;
        }
        ++i;
      }
  std::vector<std::uint8_t> nv12(nv12_size(216, 2));
  ASSERT_TRUE(bgra_to_nv12(img.view(), 216, 2, nv12));
  EXPECT_EQ(nv12, reference_nv12(img, 216, 2));
  // In the mixed picture the opposite row pulls the block sums towards the middle. Uniform white
  // and black push all four pixels of a block to the same end instead.
  auto white = filled(32, 2, 255, 255, 255), black = filled(32, 2, 0, 0, 0);
  std::vector<std::uint8_t> out(nv12_size(32, 2));
  ASSERT_TRUE(bgra_to_nv12(white.view(), 32, 2, out));
  EXPECT_EQ(out, reference_nv12(white, 32, 2));
  ASSERT_TRUE(bgra_to_nv12(black.view(), 32, 2, out));
  EXPECT_EQ(out, reference_nv12(black, 32, 2));
}

// A 5x3 picture has 15 luma bytes and one chroma row of 5. Pairs start at columns 0 and 2, filling
// bytes 15 to 18, so byte 19 has no partner and must keep the marker.
TEST(Nv12, OddSizeAtEqualSizeFollowsTheRulesAndLeavesTheLastChromaByte) {
  auto img = noise(5, 3, 9);
  std::vector<std::uint8_t> nv12(nv12_size(5, 3), 0xEE);
  std::vector<std::uint8_t> bgra(5 * 3 * 4);
  ASSERT_TRUE(bgra_to_nv12(img.view(), 5, 3, nv12, bgra));
  EXPECT_EQ(nv12.size(), 20u);
  EXPECT_EQ(nv12, reference_nv12(img, 5, 3));
  EXPECT_EQ(nv12[19], 0xEE);
  // The source alpha is noise, yet the BGRA copy must be opaque here, unlike at even sizes, where
  // the source's alpha is kept.
  for (size_t i = 3; i < bgra.size(); i += 4) EXPECT_EQ(bgra[i], 255);
}

// The expected picture is built from sample_pixel, so this shows that luma, chroma and the BGRA
// output all use the same samples, not that the samples themselves are right. The sizes shrink and
// enlarge, with odd numbers on both sides.
TEST(Nv12, ScaledConversionFollowsTheRulesForEverySample) {
  for (auto [sw, sh, w, h] : {std::array<std::uint32_t, 4>{64, 36, 40, 22},
                              {37, 21, 34, 18},
                              {6, 4, 10, 8},
                              {7, 5, 4, 3},
                              {2, 2, 5, 3}}) {
    auto img = noise(sw, sh, sw + h);
    // The ratio is source over target, so it is above 1 when shrinking: 64 columns to 40 gives 1.6
    // source columns per target column.
    const float xr = float(sw) / float(w), yr = float(sh) / float(h);
    std::vector<std::uint8_t> want(nv12_size(w, h), 0xEE);
    auto at = [&](std::uint32_t x, std::uint32_t y) {
      return sample_pixel(img.view(), false, xr, yr, x, y);
    };
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        auto c = at(x, y);
        want[y * w + x] =
            static_cast<std::uint8_t>((13933 * c.r + 46871 * c.g + 4732 * c.b + 32768) >> 16);
      }
    for (std::uint32_t r = 0; r < h / 2; ++r)
      for (std::uint32_t x = 0; x + 1 < w; x += 2) {
        int sr = 0, sg = 0, sb = 0;
        for (auto [dx, dy] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 1u}, {1u, 1u}}) {
          auto c = at(x + dx, 2 * r + dy);
          sr += int(c.r);
          sg += int(c.g);
          sb += int(c.b);
        }
        want[w * h + r * w + x] = static_cast<std::uint8_t>(
            std::clamp(((32768 * sb - 25259 * sg - 7509 * sr + 131072) >> 18) + 128, 0, 255));
        want[w * h + r * w + x + 1] = static_cast<std::uint8_t>(
            std::clamp(((32768 * sr - 29763 * sg - 3005 * sb + 131072) >> 18) + 128, 0, 255));
      }
    // Both buffers start with the same marker, so bytes the conversion must leave alone, such as
    // the last chroma byte at 5x3, are compared too.
    std::vector<std::uint8_t> got(nv12_size(w, h), 0xEE);
    ASSERT_TRUE(bgra_to_nv12(img.view(), w, h, got));
    EXPECT_EQ(got, want) << sw << "x" << sh << " to " << w << "x" << h;
    // With the BGRA output: the same NV12, and the samples themselves, opaque.
    std::vector<std::uint8_t> bgra(w * h * 4), again(nv12_size(w, h), 0xEE);
    ASSERT_TRUE(bgra_to_nv12(img.view(), w, h, again, bgra));
    EXPECT_EQ(again, want);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto c = at(x, y);
        const std::uint8_t* o = &bgra[(y * w + x) * 4];
        ASSERT_EQ((std::array<std::uint32_t, 4>{o[0], o[1], o[2], o[3]}),
                  (std::array<std::uint32_t, 4>{c.b, c.g, c.r, 255}))
            << x << "," << y;
      }
  }
}

TEST(Nv12, ScaledSamplingReadsTheBoxAtTheScaledPosition) {
  // Only the first row gets red values, each equal to its column number modulo 256. The second row
  // stays zero, so the lower half of every sampled box adds nothing.
  auto img = BgraImage::zeroed(1920, 2);
  for (std::uint32_t x = 0; x < 1920; ++x) img.bytes[x * 4 + 2] = static_cast<std::uint8_t>(x);
  // With a ratio of 1.5, target column 1 falls at 1.5 and starts at source column 1, and column 2
  // falls at 3.0. The four samples are averaged with 2 added for rounding: (1 + 2 + 0 + 0 + 2) >>
  // 2 is 1.
  const float ratio = 1920.0f / 1280.0f;
  // Column 1 reads source columns 1 and 2; column 2 reads 3 and 4.
  EXPECT_EQ(sample_pixel(img.view(), false, ratio, 1.0f, 1, 0).r, (1u + 2 + 0 + 0 + 2) >> 2);
  EXPECT_EQ(sample_pixel(img.view(), false, ratio, 1.0f, 2, 0).r, (3u + 4 + 0 + 0 + 2) >> 2);
  auto up = noise(2, 2, 3);
  // Upscaling 2x2 to 4x4: columns 0 and 1 both read 0 and 1; the last reads column 1 twice.
  auto a = sample_pixel(up.view(), false, 0.5f, 0.5f, 0, 0);
  auto b = sample_pixel(up.view(), false, 0.5f, 0.5f, 1, 0);
  EXPECT_EQ(a.g, b.g);
  // Target position 3 * 0.5 = 1.5 starts at column 1 and row 1, and the neighbours past the edge
  // are held at the same pixel. All four samples are then pixel 3, and (4v + 2) >> 2 gives v back.
  auto last = sample_pixel(up.view(), false, 0.5f, 0.5f, 3, 3);
  EXPECT_EQ(last.b, up.bytes[3 * 4 + 0]);
}

// An empty source counts as success and leaves the target as it was. A target or source that is a
// single byte short is an error instead.
TEST(Nv12, EmptySourceWritesNothingAndShortBuffersAreErrors) {
  BgraImage empty;
  std::vector<std::uint8_t> nv12(6, 0xAB);
  ASSERT_TRUE(bgra_to_nv12(empty.view(), 2, 2, nv12));
  EXPECT_EQ(nv12, std::vector<std::uint8_t>(6, 0xAB));

  auto img = filled(4, 4, 1, 2, 3);
  std::vector<std::uint8_t> short_nv12(nv12_size(4, 4) - 1);
  EXPECT_FALSE(bgra_to_nv12(img.view(), 4, 4, short_nv12));
  std::vector<std::uint8_t> ok(nv12_size(4, 4));
  std::vector<std::uint8_t> short_bgra(4 * 4 * 4 - 1);
  EXPECT_FALSE(bgra_to_nv12(img.view(), 4, 4, ok, short_bgra));
  BgraView cut = img.view();
  cut.bytes = cut.bytes.first(cut.bytes.size() - 1);
  auto r = bgra_to_nv12(cut, 4, 4, ok);
  ASSERT_FALSE(r);
}

// `img` with its rows padded to `stride` bytes (the padding filled with junk).
BgraImage padded(const BgraImage& img, std::uint64_t stride) {
  // The stride must be at least width * 4, or the rows would overlap. Only the pixels are copied,
  // so a conversion that ignored the stride would pick up junk.
  BgraImage out;
  out.width = img.width;
  out.height = img.height;
  out.stride = stride;
  out.bytes.assign(stride * img.height, 0x5A);
  for (std::uint32_t y = 0; y < img.height; ++y)
    std::copy_n(img.bytes.begin() + y * img.stride, img.width * 4,
                out.bytes.begin() + static_cast<std::ptrdiff_t>(y * stride));
  return out;
}

// Spans include their first row and exclude their end. At even sizes the named rows must cover all
// the changed ones, or old bytes would remain and the comparison would fail; at odd sizes the
// names are ignored.
struct RowsCase {
  const char* name;
  std::uint32_t w, h, pad;       // pad: bytes past each row
  std::vector<RowSpan> changed;  // rows that differ between the two pictures
  std::vector<RowSpan> named;    // rows handed to the conversion
};

// Converting the changed rows of a picture into the conversion of the picture before gives the
// whole conversion of the new picture; rows not named keep the old picture's bytes.
TEST(Nv12, ConvertingOnlyTheChangedRowsEqualsTheWholeConversion) {
  constexpr std::uint32_t kAll = 0xFFFFFFFF;
  const RowsCase cases[] = {
      {"one odd row widens to its pair", 34, 18, 12, {{3, 4}}, {{3, 4}}},
      {"first and last rows", 1920, 8, 0, {{0, 1}, {7, 8}}, {{0, 1}, {7, 8}}},
      {"whole picture", 16, 4, 4, {{0, 4}}, {{0, kAll}}},
      {"overlapping spans", 40, 12, 0, {{1, 6}}, {{1, 5}, {4, 6}, {2, 3}}},
      {"a span past the picture", 18, 6, 8, {{5, 6}}, {{5, 100}}},
      {"nothing changed", 20, 4, 0, {}, {{2, 2}}},
      {"narrow picture of the scalar path", 6, 6, 4, {{2, 4}}, {{2, 4}}},
      {"odd size is converted whole", 5, 3, 4, {{0, 3}}, {}},
      {"odd height is converted whole", 8, 5, 0, {{4, 5}}, {}},
  };
  for (const auto& c : cases) {
    const auto before = padded(noise(c.w, c.h, c.w + 7 * c.h), std::uint64_t{c.w} * 4 + c.pad);
    // Starting from a copy keeps the rows outside the changed spans identical in both pictures,
    // padding included. The comparison with a whole conversion depends on that.
    auto after = before;
    const auto fresh = padded(noise(c.w, c.h, c.w * 3 + c.h), after.stride);
    for (const auto& r : c.changed)
      for (std::uint32_t y = r.first; y < std::min(r.end, c.h); ++y)
        std::copy_n(fresh.bytes.begin() + static_cast<std::ptrdiff_t>(y * fresh.stride), c.w * 4,
                    after.bytes.begin() + static_cast<std::ptrdiff_t>(y * after.stride));
    std::vector<std::uint8_t> nv12(nv12_size(c.w, c.h), 0xEE);
    // The buffer must hold the earlier picture's conversion before the row-wise call, which
    // rewrites parts of it and relies on the rest.
    ASSERT_TRUE(bgra_to_nv12(before.view(), c.w, c.h, nv12)) << c.name;
    ASSERT_TRUE(bgra_rows_to_nv12(after.view(), c.w, c.h, nv12, c.named)) << c.name;
    std::vector<std::uint8_t> whole(nv12_size(c.w, c.h), 0xEE);
    ASSERT_TRUE(bgra_to_nv12(after.view(), c.w, c.h, whole));
    EXPECT_EQ(nv12, whole) << c.name;
    EXPECT_EQ(nv12, reference_nv12(after, c.w, c.h)) << c.name;
  }
}

// Row 3 shares its chroma with row 2, so naming it redoes luma rows 2 and 3 and chroma row 1. Row
// 2 takes the new picture although it was not named; everything else stays old.
TEST(Nv12, RowsNotNamedKeepTheEarlierPicture) {
  const std::uint32_t w = 24, h = 8;
  const auto before = noise(w, h, 1), after = noise(w, h, 2);
  std::vector<std::uint8_t> nv12(nv12_size(w, h));
  ASSERT_TRUE(bgra_to_nv12(before.view(), w, h, nv12));
  const RowSpan named[] = {{3, 4}};
  ASSERT_TRUE(bgra_rows_to_nv12(after.view(), w, h, nv12, named));
  const auto old_bytes = reference_nv12(before, w, h), new_bytes = reference_nv12(after, w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      EXPECT_EQ(nv12[y * w + x], (y == 2 || y == 3 ? new_bytes : old_bytes)[y * w + x]) << y;
  for (std::uint32_t r = 0; r < h / 2; ++r)
    for (std::uint32_t x = 0; x < w; ++x)
      EXPECT_EQ(nv12[w * h + r * w + x], (r == 1 ? new_bytes : old_bytes)[w * h + r * w + x]) << r;
}

// Buffers are checked against the whole picture, not the named rows: the source is cut in row 7
// and the call fails although only rows 0 and 1 are named.
TEST(Nv12, ConvertingRowsChecksItsBuffersAndScalesWhole) {
  auto img = noise(8, 8, 3);
  const RowSpan rows[] = {{0, 2}};
  std::vector<std::uint8_t> short_nv12(nv12_size(8, 8) - 1);
  EXPECT_FALSE(bgra_rows_to_nv12(img.view(), 8, 8, short_nv12, rows));
  BgraView cut = img.view();
  cut.bytes = cut.bytes.first(cut.bytes.size() - 1);
  std::vector<std::uint8_t> nv12(nv12_size(8, 8));
  EXPECT_FALSE(bgra_rows_to_nv12(cut, 8, 8, nv12, rows));
  // A scaled target is converted whole, whatever the rows say.
  std::vector<std::uint8_t> scaled(nv12_size(4, 4), 0xEE), whole(nv12_size(4, 4), 0xEE);
  ASSERT_TRUE(bgra_rows_to_nv12(img.view(), 4, 4, scaled, rows));
  ASSERT_TRUE(bgra_to_nv12(img.view(), 4, 4, whole));
  EXPECT_EQ(scaled, whole);
}

TEST(Arrow, ClipsAtEveryEdge) {
  auto img = filled(20, 20, 9, 9, 9);
  draw_builtin_arrow(img, -3, -5);
  // Pattern row 5, column 3 lands on (0, 0): row 5 is "X....X", so column 3 is white.
  EXPECT_EQ(img.bytes[0], 255);
  // Pattern row 5 column 5 ('X') lands on (2, 0).
  EXPECT_EQ(img.bytes[2 * 4], 0);

  auto edge = filled(20, 20, 9, 9, 9);
  // At x = 19 only the pattern's first column fits. It is 15 pixels tall, so rows 0 to 14 become
  // opaque and the rows below keep the alpha of 7.
  draw_builtin_arrow(edge, 19, 0);
  for (std::uint32_t y = 0; y < 19; ++y)
    EXPECT_EQ(edge.bytes[y * 80 + 19 * 4 + 3], y <= 14 ? 255 : 7) << y;
  // The remaining columns must be untouched: pixels past the right edge are dropped, not carried
  // over to the start of the next row.
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 19; ++x) ASSERT_EQ(edge.bytes[y * 80 + x * 4], 9);
}

}  // namespace
}  // namespace tq::platform
