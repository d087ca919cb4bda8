/*
 * Checks the PNG encoder from two independent sides: libpng must decode the same pixels, and zlib
 * must unpack rows whose filter bytes match a plain reimplementation of the selection rule.
 * Synthetic BGRA pictures are drawn, packed to RGB and encoded; the parameterized cases share one
 * writer, so buffers left by one picture are reused by the next. Separate tests pin the chunk
 * layout on a small ramp and the refusal of unusable sizes.
 */
#include "tq-platform/still_tiles/png_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tq-platform/still_tiles/tests/tile_pictures.hpp"

namespace tq::platform {
namespace {

using testing::Picture;

// `draw` receives a zeroed picture of w x h pixels. The name ends up in the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct Case {
  const char* name;
  std::uint32_t w, h;
  std::function<void(Picture&)> draw;
};

class PngWriterRoundTrip : public ::testing::TestWithParam<Case> {};

// One writer for every case, as the worker keeps one compressor for its life.
PngWriter& shared_writer() {
  static PngWriter writer;
  return writer;
}

// The picture's rows carry 8 bytes of padding, so a conversion that ignored the stride would shift
// every row after the first and fail the comparison.
TEST_P(PngWriterRoundTrip, LibpngDecodesTheExactPixels) {
  const Case& c = GetParam();
  Picture pic(c.w, c.h);
  c.draw(pic);
  std::vector<std::uint8_t> rgb;
  bgra_to_rgb(pic.bytes.data(), pic.stride, c.w, c.h, rgb);
  auto png = shared_writer().encode_rgb(rgb, c.w, c.h);
  ASSERT_TRUE(png) << png.error().display();
  EXPECT_TRUE(testing::png_matches(
      *png, pic, {0, 0, static_cast<std::uint16_t>(c.w), static_cast<std::uint16_t>(c.h)}));
}

// The widths cover both row shapes: 64 pixels are 192 bytes, exactly twelve 16-byte steps, while
// 97 pixels are 291 bytes, eighteen steps and 3 bytes over. The 1 x 1 picture is shorter than a
// single step.
INSTANTIATE_TEST_SUITE_P(
    Pictures, PngWriterRoundTrip,
    ::testing::Values(Case{"flat", 64, 64,
                           [](Picture& p) {
                             p.fill(0, 0, 64, 64, [](auto, auto) {
                               return std::tuple<int, int, int>{30, 60, 90};
                             });
                           }},
                      Case{"text", 256, 256, [](Picture& p) { p.text(0, 0, 256, 256); }},
                      Case{"gradient", 200, 130, [](Picture& p) { p.gradient(0, 0, 200, 130); }},
                      Case{"noise", 256, 256, [](Picture& p) { p.noise(0, 0, 256, 256, 7); }},
                      Case{"one_pixel", 1, 1, [](Picture& p) { p.set(0, 0, 1, 2, 3); }},
                      Case{"one_column", 1, 64, [](Picture& p) { p.gradient(0, 0, 1, 64); }},
                      Case{"one_row", 97, 1, [](Picture& p) { p.noise(0, 0, 97, 1, 3); }},
                      Case{"mixed", 70, 96,
                           [](Picture& p) {
                             p.text(0, 0, 70, 32);
                             p.gradient(0, 32, 70, 32);
                             // Covers only the left 35 columns; the rest of these rows stays zero,
                             // so noise and flat colour meet within a row.
                             p.noise(0, 64, 35, 32, 5);
                           }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The chunks in order, with the IHDR fields and the filter byte of each row.
TEST(PngWriter, WritesTruecolourChunksAndChoosesFiltersPerRow) {
  // Row 0 a horizontal ramp (Sub makes it flat), the rows below copies of it (Up makes them 0).
  Picture pic(64, 4);
  // The largest value is 63 * 3 = 189, so no channel wraps and the step between neighbours stays
  // constant.
  pic.fill(0, 0, 64, 4, [](std::uint32_t x, std::uint32_t) {
    return std::tuple<int, int, int>{static_cast<int>(x * 3), static_cast<int>(x * 2),
                                     static_cast<int>(x)};
  });
  std::vector<std::uint8_t> rgb;
  bgra_to_rgb(pic.bytes.data(), pic.stride, 64, 4, rgb);
  PngWriter writer;
  auto png = writer.encode_rgb(rgb, 64, 4);
  ASSERT_TRUE(png);
  const auto& b = *png;
  ASSERT_GT(b.size(), 8u + 25 + 12 + 12);
  EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 4), "PNG");
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "IHDR");
  EXPECT_EQ(u32(16), 64u);
  EXPECT_EQ(u32(20), 4u);
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 24, b.begin() + 29)),
            (std::vector<std::uint8_t>{8, 2, 0, 0, 0}));
  // The IDAT chunk starts after the 8-byte signature and the 25-byte IHDR chunk: length 4, type 4,
  // data 13, CRC 4.
  const std::size_t idat = 33;
  EXPECT_EQ(std::string(b.begin() + idat + 4, b.begin() + idat + 8), "IDAT");
  const std::uint32_t len = u32(idat);
  EXPECT_EQ(std::string(b.end() - 8, b.end() - 4), "IEND");
  // Level 3 sits in the zlib header's level bits as "fast" (1).
  EXPECT_EQ(b[idat + 9] >> 6, 1);

  std::vector<std::uint8_t> raw(4 * (64 * 3 + 1));
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_len, b.data() + idat + 8, len), Z_OK);
  ASSERT_EQ(raw_len, raw.size());
  // Sub leaves 3, 2, 1 for each of 63 pixels, a sum of 378. Paeth gives the same with nothing
  // above, and ties with Up at 0 in the later rows, so these checks also cover the tie rule.
  EXPECT_EQ(raw[0], 1);                                                            // Sub
  for (int row = 1; row < 4; ++row) EXPECT_EQ(raw[row * (64 * 3 + 1)], 2) << row;  // Up
}

// The rule, written plainly: the filter whose bytes, read as signed, have the smallest sum of
// absolute values; the lowest type on a tie.
int reference_filter(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  std::uint64_t sums[5] = {0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const int x = row[i], b = prev ? prev[i] : 0;
    // The left neighbour is three bytes back, the same channel of the previous pixel; outside the
    // picture it counts as zero.
    const int a = i >= 3 ? row[i - 3] : 0, c = (i >= 3 && prev) ? prev[i - 3] : 0;
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    const int paeth = (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
    const int predicted[5] = {0, a, b, (a + b) / 2, paeth};
    // The cast wraps modulo 256 before the absolute value: 5 - 250 = -245 becomes 11, and 250 - 0
    // becomes -6, which counts as 6.
    for (int t = 0; t < 5; ++t)
      sums[t] += static_cast<std::uint64_t>(
          std::abs(static_cast<int>(static_cast<std::int8_t>(x - predicted[t]))));
  }
  int best = 0;
  for (int t = 1; t < 5; ++t)
    if (sums[t] < sums[best]) best = t;
  return best;
}

// Widths that leave a tail after the 16-byte steps, and pictures where every filter wins
// somewhere.
TEST_P(PngWriterRoundTrip, EveryRowTakesTheFilterTheRuleChooses) {
  const Case& c = GetParam();
  Picture pic(c.w, c.h);
  c.draw(pic);
  std::vector<std::uint8_t> rgb;
  bgra_to_rgb(pic.bytes.data(), pic.stride, c.w, c.h, rgb);
  auto png = shared_writer().encode_rgb(rgb, c.w, c.h);
  ASSERT_TRUE(png);
  const auto& b = *png;
  const std::size_t idat = 33;
  const std::uint32_t len = std::uint32_t{b[idat]} << 24 | std::uint32_t{b[idat + 1]} << 16 |
                            std::uint32_t{b[idat + 2]} << 8 | b[idat + 3];
  const std::size_t row_bytes = std::size_t{c.w} * 3;
  std::vector<std::uint8_t> raw(c.h * (row_bytes + 1));
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_len, b.data() + idat + 8, len), Z_OK);
  for (std::uint32_t y = 0; y < c.h; ++y) {
    const std::uint8_t* row = rgb.data() + y * row_bytes;
    // The first row has no row above, so the reference gets a null pointer and predicts from
    // zeros.
    EXPECT_EQ(raw[y * (row_bytes + 1)],
              reference_filter(row, y ? row - row_bytes : nullptr, row_bytes))
        << "row " << y;
  }
}

// The 30 bytes hold ten pixels, so the 10 x 2 call, which needs 60, has to fail on the buffer's
// length and not on a zero side.
TEST(PngWriter, RefusesAnEmptyRectangle) {
  PngWriter writer;
  std::vector<std::uint8_t> rgb(30);
  EXPECT_FALSE(writer.encode_rgb(rgb, 0, 10));
  EXPECT_FALSE(writer.encode_rgb(rgb, 10, 0));
  EXPECT_FALSE(writer.encode_rgb(rgb, 10, 2));  // too few pixels
}

}  // namespace
}  // namespace tq::platform
