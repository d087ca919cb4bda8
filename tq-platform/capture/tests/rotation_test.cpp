#include "tq-platform/capture/rotation.hpp"

#include <gtest/gtest.h>

namespace tq::platform {
namespace {

// A w x h image whose pixel (x, y) holds x in byte 0 and y in byte 1.
BgraImage coordinates(std::uint32_t w, std::uint32_t h) {
  auto img = BgraImage::zeroed(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      img.bytes[y * img.stride + x * 4] = static_cast<std::uint8_t>(x);
      img.bytes[y * img.stride + x * 4 + 1] = static_cast<std::uint8_t>(y);
    }
  return img;
}

std::pair<int, int> at(const BgraImage& img, std::uint32_t x, std::uint32_t y) {
  return {img.bytes[y * img.stride + x * 4], img.bytes[y * img.stride + x * 4 + 1]};
}

TEST(Rotation, QuarterTurns) {
  const std::uint32_t w = 150, h = 70;  // more than one 64-pixel block each way
  auto src = coordinates(w, h);
  auto quarter = BgraImage::zeroed(h, w);
  ASSERT_TRUE(turn_upright(src.view(), 1, quarter));
  // The top row is the image's left column read from bottom to top.
  for (std::uint32_t x = 0; x < h; ++x)
    EXPECT_EQ(at(quarter, x, 0), (std::pair<int, int>(0, int(h - 1 - x))));
  auto three = BgraImage::zeroed(h, w);
  ASSERT_TRUE(turn_upright(src.view(), 3, three));
  // The top row is the image's right column read from top to bottom.
  for (std::uint32_t x = 0; x < h; ++x)
    EXPECT_EQ(at(three, x, 0), (std::pair<int, int>(int(w - 1), int(x))));
  auto half = BgraImage::zeroed(w, h);
  ASSERT_TRUE(turn_upright(src.view(), 2, half));
  EXPECT_EQ(at(half, 0, 0), (std::pair<int, int>(int(w - 1), int(h - 1))));
  EXPECT_EQ(at(half, w - 1, h - 1), (std::pair<int, int>(0, 0)));
  auto wrong = BgraImage::zeroed(w, h);
  auto r = turn_upright(src.view(), 1, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the desktop image (150x70) does not fit the frame");
}

}  // namespace
}  // namespace tq::platform
