#pragma once
// Pointer pictures for the viewer: pixel converters for the cursor formats, outline, crop and
// scale into a small PNG (stored deflate blocks), CSS keywords for named cursors, image ids
// and the shape cache.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tq-base/clock.hpp"

namespace tq::platform {

struct PointerImage {
  std::optional<std::vector<std::uint8_t>> png;  // none for a named cursor
  std::uint32_t width = 0, height = 0;
  std::uint32_t hot_x = 0, hot_y = 0;
  float scale = 1.0f;
  std::string keyword;   // CSS cursor keyword
  std::uint64_t id = 0;  // equal ids mean equal images
};
using SharedPointerImage = std::shared_ptr<const PointerImage>;

struct PointerPixel {
  enum Kind : std::uint8_t { kTransparent, kOpaque, kInvert } kind = kTransparent;
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// Straight-alpha BGRA rows: alpha 0 is transparent, anything else opaque as it is.
std::optional<std::vector<PointerPixel>> alpha_pointer_pixels(std::span<const std::uint8_t> bgra,
                                                              std::uint64_t stride,
                                                              std::uint32_t width,
                                                              std::uint32_t height);
// Premultiplied ARGB (XFixes cursor images), one 32-bit word a pixel, native order.
std::vector<PointerPixel> premultiplied_argb_pixels(std::span<const std::uint32_t> argb);
// A colour picture with an AND mask picture, both packed 32-bit BGRA.
std::optional<std::vector<PointerPixel>> masked_pointer_pixels(std::span<const std::uint8_t> colour,
                                                               std::span<const std::uint8_t> mask,
                                                               std::uint32_t width,
                                                               std::uint32_t height);
// 1-bit rows: the AND mask on top, the XOR mask below; `height` is the pointer's.
std::optional<std::vector<PointerPixel>> monochrome_pointer_pixels(
    std::span<const std::uint8_t> bits, std::uint64_t stride, std::uint32_t width,
    std::uint32_t height);

// Outlines inverting parts, crops, scales to at most 64 pixels (32 logical) and encodes PNG.
PointerImage scale_pointer_image(const std::vector<PointerPixel>& pixels, std::uint32_t width,
                                 std::uint32_t height, std::int32_t hot_x, std::int32_t hot_y,
                                 float scale);

// A named cursor's image.
PointerImage named_pointer_image(std::string keyword);

// The CSS keyword of an X cursor name (cursor-theme and core cursor names), or none.
std::optional<std::string> css_keyword_for_cursor_name(std::string_view name);

// 64-bit FNV-1a.
inline constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
std::uint64_t fnv1a(std::uint64_t state, std::span<const std::uint8_t> bytes);
std::uint64_t fnv1a_u32(std::uint64_t state, std::uint32_t value);  // little-endian

// RGBA rows (4 bytes a pixel) as an uncompressed PNG.
std::vector<std::uint8_t> encode_png_stored(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height);
void write_png_chunk(std::vector<std::uint8_t>& out, const char type[4],
                     std::span<const std::uint8_t> data);

// At most 32 shapes; the 33rd distinct one empties the cache first.
class PointerCache {
 public:
  SharedPointerImage find(std::uint64_t key) const;
  void insert(std::uint64_t key, SharedPointerImage image);
  std::size_t size() const { return map_.size(); }

 private:
  std::map<std::uint64_t, SharedPointerImage> map_;
};

}  // namespace tq::platform
