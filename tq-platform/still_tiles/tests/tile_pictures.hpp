#pragma once
// Synthetic BGRA pictures for the still-tile tests, and a libpng decoder to check every PNG.

#include <png.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "tq-platform/capture/convert.hpp"
#include "tq-proto/tiles.hpp"

namespace tq::platform::testing {

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::uint64_t stride = 0;
  std::vector<std::uint8_t> bytes;

  // `pad` extra bytes a row, so that stride and width differ.
  Picture(std::uint32_t w, std::uint32_t h, std::uint32_t pad = 8)
      : width(w), height(h), stride(std::uint64_t{w} * 4 + pad), bytes(stride * h, 0) {}

  BgraView view() const { return {bytes, stride, width, height}; }
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return bytes.data() + y * stride + x * 4; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return bytes.data() + y * stride + x * 4;
  }
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto* p = at(x, y);
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  }
  template <class F>
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, F colour) {
    for (std::uint32_t y = y0; y < y0 + h && y < height; ++y) {
      for (std::uint32_t x = x0; x < x0 + w && x < width; ++x) {
        auto [r, g, b] = colour(x, y);
        set(x, y, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
            static_cast<std::uint8_t>(b));
      }
    }
  }
  // Text-like: dark strokes on white, many sharp edges.
  void text(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
            std::uint8_t ink = 0) {
    fill(x0, y0, w, h, [ink](std::uint32_t x, std::uint32_t y) {
      bool on = (x % 7 < 2) || (y % 11 == 3);
      return std::tuple<int, int, int>{on ? ink : 255, on ? ink : 250, on ? ink : 245};
    });
  }
  // A smooth gradient: no sharp steps and few equal neighbours (steps of 1 or 2, no wrap).
  void gradient(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    fill(x0, y0, w, h, [x0, y0](std::uint32_t x, std::uint32_t y) {
      const int lx = static_cast<int>((x - x0) % 128), ly = static_cast<int>((y - y0) % 128);
      return std::tuple<int, int, int>{lx * 2 % 256, ly * 2 % 256, (lx + ly) % 256};
    });
  }
  void noise(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    fill(x0, y0, w, h, [&](std::uint32_t, std::uint32_t) {
      return std::tuple<int, int, int>{static_cast<int>(rng() & 255), static_cast<int>(rng() & 255),
                                       static_cast<int>(rng() & 255)};
    });
  }
};

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// Decodes with libpng's own reader; nothing when libpng refuses the file.
inline std::optional<Decoded> decode_png(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Decoded out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// Whether `png` decodes to exactly the picture's pixels inside `rect`.
inline bool png_matches(const std::vector<std::uint8_t>& png, const Picture& pic,
                        const proto::TileRect& rect) {
  auto d = decode_png(png);
  if (!d || d->width != rect.w || d->height != rect.h) return false;
  for (std::uint32_t y = 0; y < rect.h; ++y) {
    for (std::uint32_t x = 0; x < rect.w; ++x) {
      const std::uint8_t* p = pic.at(rect.x + x, rect.y + y);
      const std::uint8_t* q = d->rgb.data() + (std::size_t{y} * rect.w + x) * 3;
      if (q[0] != p[2] || q[1] != p[1] || q[2] != p[0]) return false;
    }
  }
  return true;
}

}  // namespace tq::platform::testing
