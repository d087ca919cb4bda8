/*
 * Checks the pointer picture code from pixel conversion to the finished PNG, plus the shape cache
 * and the cursor-name table. Pictures are small enough to work out by hand: scale_pointer_image
 * outlines, crops and scales them, and decode_png reads the result back with libpng, so the
 * encoder is judged by an independent decoder. Expected sizes and hot spots follow from the
 * one-pixel border added before cropping.
 */
#include "tq-platform/pointer/pointer_image.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

// Decodes a PNG with libpng into RGBA rows.
bool decode_png(const std::vector<std::uint8_t>& png, std::uint32_t& w, std::uint32_t& h,
                std::vector<std::uint8_t>& rgba) {
  png_image image;
  // libpng's simplified reader wants the struct zeroed and its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  // Set between the two calls: the first fills in the size, and the format chosen here decides
  // both the buffer size and what the second converts to.
  image.format = PNG_FORMAT_RGBA;
  rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return false;
  w = image.width;
  h = image.height;
  return true;
}

std::vector<PointerPixel> solid(std::uint32_t w, std::uint32_t h) {
  // Three different channel values, so a swapped channel order would show in the decoded bytes.
  return std::vector<PointerPixel>(std::size_t{w} * h, {PointerPixel::kOpaque, 10, 20, 30, 255});
}

TEST(PointerImage, NamedIds) {
  // Ids are written out in full so that a change in how they are computed fails here.
  EXPECT_EQ(named_pointer_image("default").id, 0x3ab36293724e9e67ull);
  EXPECT_EQ(named_pointer_image("none").id, 0x889c6ef900abb2e0ull);
  // Default pixels are transparent, so this picture has nothing to show and becomes the named
  // cursor "none", without a PNG.
  auto none = scale_pointer_image(std::vector<PointerPixel>(16), 4, 4, 0, 0, 1.0f);
  EXPECT_EQ(none.keyword, "none");
  EXPECT_EQ(none.id, 0x889c6ef900abb2e0ull);
  EXPECT_FALSE(none.png);
}

TEST(PointerImage, SizesAndScales) {
  struct Case {
    std::uint32_t side;
    float scale;
    std::uint32_t out_side;
    float out_scale;
  };
  // The one-pixel border is cropped away again for fully opaque pictures.
  const Case cases[] = {{32, 1.0f, 32, 1.0f}, {64, 2.0f, 64, 2.0f}, {128, 4.0f, 64, 2.0f}};
  // The last case is capped: 128 pixels shrink to 64 and the scale halves from 4 to 2, so the
  // pointer keeps its logical size of 32.
  for (const auto& c : cases) {
    auto img = scale_pointer_image(solid(c.side, c.side), c.side, c.side, 0, 0, c.scale);
    EXPECT_EQ(img.width, c.out_side) << c.side;
    EXPECT_EQ(img.height, c.out_side);
    EXPECT_FLOAT_EQ(img.scale, c.out_scale);
    ASSERT_TRUE(img.png);
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    ASSERT_TRUE(decode_png(*img.png, w, h, rgba)) << "libpng rejects the PNG";
    EXPECT_EQ(w, c.out_side);
    EXPECT_EQ(rgba[0], 10);
    EXPECT_EQ(rgba[3], 255);
  }
}

TEST(PointerImage, InvertingPartsGetAWhiteOutlineAndTheHotSpotStaysInside) {
  std::vector<PointerPixel> px(5 * 5);
  // A full-height inverting column at x 2. The border makes the canvas 7 by 7 and moves it to x 3;
  // with its outline it covers x 2 to 4 and y 0 to 6, hence 3 by 7. The hot spot goes from (2, 2)
  // to (3, 3), then to (1, 3) after the crop.
  for (int y = 0; y < 5; ++y) px[y * 5 + 2] = {PointerPixel::kInvert};
  auto img = scale_pointer_image(px, 5, 5, 2, 2, 1.0f);
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
  ASSERT_TRUE(decode_png(*img.png, w, h, rgba));
  // Black column with white on either side, and white above and below.
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 7u);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return &rgba[(y * w + x) * 4]; };
  EXPECT_EQ(at(1, 3)[0], 0);
  EXPECT_EQ(at(0, 3)[0], 255);
  EXPECT_EQ(at(1, 0)[0], 255);
  EXPECT_EQ(img.hot_x, 1u);
  EXPECT_EQ(img.hot_y, 3u);

  // The canvas is 4 wide with the picture at x 1 to 2. Hot spot 9 is held to x 3, the box becomes
  // 1 to 3, and 3 - 1 gives a hot spot of 2.
  auto far = scale_pointer_image(solid(2, 2), 2, 2, 9, 9, 1.0f);
  // The hot spot is limited to the canvas (x 3) and the box widened to it.
  EXPECT_EQ(far.width, 3u);
  EXPECT_EQ(far.hot_x, 2u);
}

TEST(PointerImage, ConvertersFollowTheirMaskRules) {
  // Monochrome: AND 0/XOR 0 black, 0/1 white, 1/0 transparent, 1/1 invert.
  std::vector<std::uint8_t> bits{0b00110000, 0b01010000};
  // The leftmost pixel is the highest bit, so the four columns of the two bytes run through the
  // four mask pairs in order.
  auto mono = monochrome_pointer_pixels(bits, 1, 4, 1);
  ASSERT_TRUE(mono);
  EXPECT_EQ((*mono)[0].kind, PointerPixel::kOpaque);
  EXPECT_EQ((*mono)[0].r, 0);
  EXPECT_EQ((*mono)[1].r, 255);
  EXPECT_EQ((*mono)[2].kind, PointerPixel::kTransparent);
  EXPECT_EQ((*mono)[3].kind, PointerPixel::kInvert);
  // Two rows in each mask need four bytes and there are two, so the answer is none.
  EXPECT_FALSE(monochrome_pointer_pixels(bits, 1, 4, 2));
  // A row of two pixels takes 8 bytes, more than the stride of 4.
  EXPECT_FALSE(alpha_pointer_pixels(std::vector<std::uint8_t>(15), 4, 2, 2));
  // Alpha 0x80 is 128 and the stored red 0x40 is 64; undoing the premultiplication gives 64 * 255
  // / 128 = 127.5, rounded to 128.
  auto argb = premultiplied_argb_pixels(std::vector<std::uint32_t>{0x80400000u, 0});
  EXPECT_EQ(argb[0].r, 128);
  EXPECT_EQ(argb[0].a, 128);
  EXPECT_EQ(argb[1].kind, PointerPixel::kTransparent);
}

TEST(PointerImage, CacheEmptiesOnThe33rdShape) {
  PointerCache cache;
  auto img = std::make_shared<const PointerImage>(named_pointer_image("text"));
  for (std::uint64_t k = 0; k < 32; ++k) cache.insert(k, img);
  EXPECT_EQ(cache.size(), 32u);
  // Key 5 is already held, so a full cache replaces it without being emptied.
  cache.insert(5, img);
  EXPECT_EQ(cache.size(), 32u);
  cache.insert(99, img);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(99), img);
  EXPECT_EQ(cache.find(5), nullptr);
}

TEST(PointerImage, CursorNamesBecomeCssKeywords) {
  EXPECT_EQ(css_keyword_for_cursor_name("left_ptr"), "default");
  EXPECT_EQ(css_keyword_for_cursor_name("xterm"), "text");
  EXPECT_EQ(css_keyword_for_cursor_name("hand2"), "pointer");
  EXPECT_EQ(css_keyword_for_cursor_name("sb_h_double_arrow"), "ew-resize");
  EXPECT_EQ(css_keyword_for_cursor_name("watch"), "wait");
  // An unknown name gives none rather than "default", so the caller can tell the two apart.
  EXPECT_FALSE(css_keyword_for_cursor_name("my-own-cursor"));
}

}  // namespace
}  // namespace tq::platform
