/*
 * Turns cursor pictures from several raw layouts into one pixel form, and that form into a
 * PointerImage with a PNG, a hot spot, a scale and an id. The four pixel functions check or
 * convert their layout and give PointerPixel lists, which scale_pointer_image outlines, crops,
 * shrinks, hashes and encodes. A cursor known by name skips the pixels:
 * css_keyword_for_cursor_name gives a keyword and named_pointer_image builds an image from it. Ids
 * are FNV-1a hashes of the content, so equal content gives an equal id. PointerCache keeps a small
 * number of images by a key the caller picks.
 */
#include "tq-platform/pointer/pointer_image.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tq::platform {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
// Named and picture ids start from different states, so the same bytes hashed as either kind give
// different ids.
constexpr std::uint64_t kNamedState = 0x292665313d98767aull;
constexpr std::uint64_t kPictureState = 0xbbaa1dfa437367e0ull;

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

}  // namespace

// Takes and returns the running state, so a hash can be built up over several calls. The
// multiplication wraps modulo 2^64, as FNV expects.
std::uint64_t fnv1a(std::uint64_t state, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    state ^= b;
    state *= kFnvPrime;
  }
  return state;
}

// Fixes the byte order to low byte first, so the hash does not depend on the machine.
std::uint64_t fnv1a_u32(std::uint64_t state, std::uint32_t v) {
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v >> 16),
                              static_cast<std::uint8_t>(v >> 24)};
  return fnv1a(state, le);
}

std::optional<std::vector<PointerPixel>> alpha_pointer_pixels(std::span<const std::uint8_t> bgra,
                                                              std::uint64_t stride, std::uint32_t w,
                                                              std::uint32_t h) {
  // The last row needs only its pixels, not a whole stride: 2 by 3 pixels with a stride of 16 need
  // 8 + 32 = 40 bytes, not 48. The sums are in 64 bits so that w * 4 cannot wrap.
  if (w < 1 || h < 1 || stride < std::uint64_t{w} * 4 ||
      bgra.size() < std::uint64_t{w} * 4 + stride * (h - 1))
    return std::nullopt;
  std::vector<PointerPixel> out;
  out.reserve(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = bgra.data() + y * stride + x * 4;
      if (p[3] == 0)
        out.push_back({});
      else
        out.push_back({PointerPixel::kOpaque, p[2], p[1], p[0], p[3]});
    }
  return out;
}

std::vector<PointerPixel> premultiplied_argb_pixels(std::span<const std::uint32_t> argb) {
  std::vector<PointerPixel> out;
  out.reserve(argb.size());
  for (std::uint32_t v : argb) {
    std::uint32_t a = v >> 24;
    // Zero alpha carries no colour to recover, and would divide by zero below.
    if (a == 0) {
      out.push_back({});
      continue;
    }
    // Undoes the premultiplication with rounding: c = 64 at a = 128 gives (16320 + 64) / 128 =
    // 128. A channel larger than its alpha would pass 255, so it is capped.
    auto un = [&](std::uint32_t c) {
      return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    out.push_back({PointerPixel::kOpaque, un((v >> 16) & 0xFF), un((v >> 8) & 0xFF), un(v & 0xFF),
                   static_cast<std::uint8_t>(a)});
  }
  return out;
}

std::optional<std::vector<PointerPixel>> masked_pointer_pixels(std::span<const std::uint8_t> colour,
                                                               std::span<const std::uint8_t> mask,
                                                               std::uint32_t w, std::uint32_t h) {
  std::uint64_t need = std::uint64_t{w} * h * 4;
  if (h < 1 || colour.size() < need || mask.size() < need) return std::nullopt;
  std::vector<PointerPixel> out;
  out.reserve(std::size_t{w} * h);
  for (std::uint64_t i = 0; i < std::uint64_t{w} * h; ++i) {
    const std::uint8_t* m = mask.data() + i * 4;
    const std::uint8_t* c = colour.data() + i * 4;
    bool coloured = c[0] || c[1] || c[2];
    // Any non-zero mask byte means the screen shows through: a black colour leaves it unchanged,
    // any other colour inverts it. A zero mask gives the plain colour, fully opaque, and the
    // fourth colour byte is ignored.
    if (m[0] || m[1] || m[2])
      out.push_back(coloured ? PointerPixel{PointerPixel::kInvert} : PointerPixel{});
    else
      out.push_back({PointerPixel::kOpaque, c[2], c[1], c[0], 255});
  }
  return out;
}

std::optional<std::vector<PointerPixel>> monochrome_pointer_pixels(
    std::span<const std::uint8_t> bits, std::uint64_t stride, std::uint32_t w, std::uint32_t h) {
  // The buffer holds two bitmaps of h rows one after the other, hence twice the rows.
  if (w < 1 || h < 1 || stride * 8 < w || bits.size() < stride * 2 * h) return std::nullopt;
  auto bit = [&](std::uint64_t row, std::uint32_t x) {
    // The leftmost pixel is the highest bit: x = 10 is bit 5 of the row's second byte.
    return (bits[row * stride + x / 8] >> (7 - x % 8)) & 1;
  };
  std::vector<PointerPixel> out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The second bitmap's row y lies h rows further down. The pairs mean 0,0 black, 0,1 white,
      // 1,0 transparent and 1,1 inverted.
      int a = bit(y, x), xr = bit(y + h, x);
      if (!a && !xr)
        out.push_back({PointerPixel::kOpaque, 0, 0, 0, 255});
      else if (!a && xr)
        out.push_back({PointerPixel::kOpaque, 255, 255, 255, 255});
      else if (a && !xr)
        out.push_back({});
      else
        out.push_back({PointerPixel::kInvert});
    }
  return out;
}

void write_png_chunk(std::vector<std::uint8_t>& out, const char type[4],
                     std::span<const std::uint8_t> data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so its start is taken after the
  // length is written.
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_be32(out, static_cast<std::uint32_t>(crc));
}

// Writes the pixels uncompressed, in stored deflate blocks, so zlib is needed only for the two
// checksums. rgba must hold w * h * 4 bytes, as it is read without a check.
std::vector<std::uint8_t> encode_png_stored(std::span<const std::uint8_t> rgba, std::uint32_t w,
                                            std::uint32_t h) {
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  // Eight bits per channel, colour type 6 (RGBA), and no interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  write_png_chunk(png, "IHDR", ihdr);
  std::vector<std::uint8_t> lines;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Each PNG row starts with a filter byte, 0 for unfiltered, so a row of 2 pixels takes 9
    // bytes.
    lines.push_back(0);
    lines.insert(lines.end(), rgba.begin() + std::ptrdiff_t{y} * w * 4,
                 rgba.begin() + std::ptrdiff_t{y + 1} * w * 4);
  }
  std::vector<std::uint8_t> z{0x78, 0x01};
  std::size_t at = 0;
  do {
    // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465. Only the
    // last block sets the final bit, and the loop runs once even for empty data, since the stream
    // needs a final block.
    std::size_t n = std::min<std::size_t>(65535, lines.size() - at);
    bool last = at + n == lines.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    // The format repeats the length with its bits inverted, low byte first, unlike the big-endian
    // numbers of PNG itself.
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), lines.begin() + static_cast<std::ptrdiff_t>(at),
             lines.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < lines.size());
  put_be32(z,
           static_cast<std::uint32_t>(adler32(1, lines.data(), static_cast<uInt>(lines.size()))));
  write_png_chunk(png, "IDAT", z);
  write_png_chunk(png, "IEND", {});
  return png;
}

PointerImage named_pointer_image(std::string keyword) {
  PointerImage img;
  // The id has to be computed before the keyword is moved away.
  img.id =
      fnv1a(kNamedState, {reinterpret_cast<const std::uint8_t*>(keyword.data()), keyword.size()});
  img.keyword = std::move(keyword);
  return img;
}

// px must hold width * height pixels, row by row, as it is indexed without a check. The result is
// never larger than the cropped picture, and its longer side is at most 64.
PointerImage scale_pointer_image(const std::vector<PointerPixel>& px, std::uint32_t width,
                                 std::uint32_t height, std::int32_t hot_x, std::int32_t hot_y,
                                 float scale) {
  // A border of one empty pixel on each side leaves room for the outline around inverted pixels at
  // the edge, which is why positions shift by one below.
  const std::uint32_t cw = width + 2, ch = height + 2;
  std::vector<Rgba> canvas(std::size_t{cw} * ch);
  std::vector<bool> marked(canvas.size(), false);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const PointerPixel& p = px[std::size_t{y} * width + x];
      std::size_t i = std::size_t{y + 1} * cw + x + 1;
      if (p.kind == PointerPixel::kOpaque)
        canvas[i] = {p.r, p.g, p.b, p.a};
      else if (p.kind == PointerPixel::kInvert) {
        // A PNG cannot invert the screen behind it, so such pixels become black with a white
        // outline that shows on dark and light backgrounds.
        canvas[i] = {0, 0, 0, 255};
        marked[i] = true;
      }
    }
  for (std::uint32_t y = 0; y < ch; ++y)
    for (std::uint32_t x = 0; x < cw; ++x) {
      std::size_t i = std::size_t{y} * cw + x;
      if (canvas[i].a != 0 || marked[i]) continue;
      // Looks at marked and not at the canvas, so freshly drawn outline pixels do not grow an
      // outline of their own.
      bool near = (x > 0 && marked[i - 1]) || (x + 1 < cw && marked[i + 1]) ||
                  (y > 0 && marked[i - cw]) || (y + 1 < ch && marked[i + cw]);
      if (near) canvas[i] = {255, 255, 255, 255};
    }
  std::int64_t hx = std::clamp<std::int64_t>(std::int64_t{hot_x} + 1, 0, cw - 1);
  std::int64_t hy = std::clamp<std::int64_t>(std::int64_t{hot_y} + 1, 0, ch - 1);
  std::int64_t x0 = cw, y0 = ch, x1 = -1, y1 = -1;
  for (std::uint32_t y = 0; y < ch; ++y)
    for (std::uint32_t x = 0; x < cw; ++x)
      if (canvas[std::size_t{y} * cw + x].a != 0) {
        x0 = std::min<std::int64_t>(x0, x);
        y0 = std::min<std::int64_t>(y0, y);
        x1 = std::max<std::int64_t>(x1, x);
        y1 = std::max<std::int64_t>(y1, y);
      }
  // x1 is still -1 when no pixel had any alpha.
  if (x1 < 0) return named_pointer_image("none");
  // The crop is widened to take in the hot spot. With drawn columns 5 to 10 and the hot spot at 2,
  // it spans 2 to 10 and the hot spot becomes 0, so the subtractions below cannot go negative.
  x0 = std::min(x0, hx);
  y0 = std::min(y0, hy);
  x1 = std::max(x1, hx);
  y1 = std::max(y1, hy);
  const std::uint32_t n = static_cast<std::uint32_t>(x1 - x0 + 1),
                      o = static_cast<std::uint32_t>(y1 - y0 + 1);
  std::vector<Rgba> crop(std::size_t{n} * o);
  for (std::uint32_t y = 0; y < o; ++y)
    for (std::uint32_t x = 0; x < n; ++x)
      crop[std::size_t{y} * n + x] = canvas[std::size_t(y0 + y) * cw + std::size_t(x0 + x)];
  std::uint32_t hot_cx = static_cast<std::uint32_t>(hx - x0),
                hot_cy = static_cast<std::uint32_t>(hy - y0);

  // Not-a-number would pass through clamp unchanged, so it is replaced first.
  float u = std::isfinite(scale) ? scale : 1.0f;
  u = std::clamp(u, 1.0f, 4.0f);
  const std::uint32_t p = std::max(n, o);
  // l is the longer side in unscaled units, at most 32, and r is that side in output pixels. With
  // p = 96 and u = 2, l is 32 and r is 64. With u = 4, l is 24 and r is cut from 96 to 64.
  const float l = std::min(static_cast<float>(p) / u, 32.0f);
  std::uint32_t r =
      static_cast<std::uint32_t>(std::min({std::round(u * l), static_cast<float>(p), 64.0f}));
  r = std::max(r, 1u);
  std::uint32_t s = n, m = o;
  std::vector<Rgba> out = crop;
  if (p > r) {
    // Keeps the proportions: 100 by 50 with r = 32 gives 32 by 16. A very thin picture would round
    // to 0, so each side is at least 1.
    s = std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(
               std::round(static_cast<float>(n) * static_cast<float>(r) / static_cast<float>(p))));
    m = std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(
               std::round(static_cast<float>(o) * static_cast<float>(r) / static_cast<float>(p))));
    out.assign(std::size_t{s} * m, Rgba{});
    // Each output pixel averages the source area it covers. From 96 to 64 columns sx is 1.5, so
    // output column 1 takes half of source column 1 and all of column 2.
    const double sx = static_cast<double>(n) / s, sy = static_cast<double>(o) / m;
    for (std::uint32_t j = 0; j < m; ++j)
      for (std::uint32_t i = 0; i < s; ++i) {
        double ax = i * sx, bx = (i + 1) * sx, ay = j * sy, by = (j + 1) * sy;
        double sw = 0, sa = 0, sr = 0, sg = 0, sb = 0;
        for (std::uint32_t y = static_cast<std::uint32_t>(ay); y < o && y < by; ++y)
          for (std::uint32_t x = static_cast<std::uint32_t>(ax); x < n && x < bx; ++x) {
            double w = (std::min<double>(x + 1, bx) - std::max<double>(x, ax)) *
                       (std::min<double>(y + 1, by) - std::max<double>(y, ay));
            if (w <= 0) continue;
            const Rgba& c = crop[std::size_t{y} * n + x];
            // Colours are weighted by alpha so that transparent neighbours do not darken edges:
            // equal parts of opaque red and nothing give full red at alpha 128.
            double a = c.a * w;
            sw += w;
            sa += a;
            sr += c.r * a;
            sg += c.g * a;
            sb += c.b * a;
          }
        // Nothing visible was covered, so the pixel stays transparent and the divisions by sa are
        // skipped.
        if (sa == 0) continue;
        auto q = [](double v) {
          return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
        };
        out[std::size_t{j} * s + i] = {q(sr / sa), q(sg / sa), q(sb / sa),
                                       q(sa / std::max(sw, std::ldexp(1.0, -52)))};
      }
    // The hot spot shrinks by the same ratio and is cut to a whole pixel: 95 of 96 columns becomes
    // 63 of 64.
    hot_cx =
        std::min(s - 1, static_cast<std::uint32_t>(static_cast<float>(hot_cx) *
                                                   static_cast<float>(s) / static_cast<float>(n)));
    hot_cy =
        std::min(m - 1, static_cast<std::uint32_t>(static_cast<float>(hot_cy) *
                                                   static_cast<float>(m) / static_cast<float>(o)));
  }
  std::vector<std::uint8_t> rgba;
  rgba.reserve(out.size() * 4);
  for (const auto& c : out) rgba.insert(rgba.end(), {c.r, c.g, c.b, c.a});
  PointerImage img;
  img.width = s;
  img.height = m;
  img.hot_x = hot_cx;
  img.hot_y = hot_cy;
  // Taken from the final size and not from the requested scale, since r may have been capped: 64 /
  // 24 is about 2.67 where 4 was asked for.
  img.scale = static_cast<float>(r) / l;
  img.keyword = "default";
  // Size, hot spot and scale go into the id with the pixels, so the same picture with another hot
  // spot gets a new id.
  std::uint64_t id = kPictureState;
  for (std::uint32_t v : {s, m, hot_cx, hot_cy}) id = fnv1a_u32(id, v);
  std::uint32_t bits;
  std::memcpy(&bits, &img.scale, 4);
  id = fnv1a_u32(id, bits);
  img.id = fnv1a(id, rgba);
  img.png = encode_png_stored(rgba, s, m);
  return img;
}

// Several cursor names fold into one keyword, so left_side and col-resize both give ew-resize. The
// match is exact, and an unknown name gives nullopt.
std::optional<std::string> css_keyword_for_cursor_name(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"left_ptr", "default"},
      {"default", "default"},
      {"arrow", "default"},
      {"top_left_arrow", "default"},
      {"xterm", "text"},
      {"text", "text"},
      {"ibeam", "text"},
      {"hand1", "pointer"},
      {"hand2", "pointer"},
      {"pointer", "pointer"},
      {"pointing_hand", "pointer"},
      {"sb_h_double_arrow", "ew-resize"},
      {"ew-resize", "ew-resize"},
      {"h_double_arrow", "ew-resize"},
      {"col-resize", "ew-resize"},
      {"left_side", "ew-resize"},
      {"right_side", "ew-resize"},
      {"sb_v_double_arrow", "ns-resize"},
      {"ns-resize", "ns-resize"},
      {"v_double_arrow", "ns-resize"},
      {"row-resize", "ns-resize"},
      {"top_side", "ns-resize"},
      {"bottom_side", "ns-resize"},
      {"bottom_right_corner", "nwse-resize"},
      {"top_left_corner", "nwse-resize"},
      {"nwse-resize", "nwse-resize"},
      {"size_fdiag", "nwse-resize"},
      {"bottom_left_corner", "nesw-resize"},
      {"top_right_corner", "nesw-resize"},
      {"nesw-resize", "nesw-resize"},
      {"size_bdiag", "nesw-resize"},
      {"fleur", "move"},
      {"move", "move"},
      {"all-scroll", "move"},
      {"size_all", "move"},
      {"watch", "wait"},
      {"wait", "wait"},
      {"left_ptr_watch", "progress"},
      {"progress", "progress"},
      {"not-allowed", "not-allowed"},
      {"crossed_circle", "not-allowed"},
      {"forbidden", "not-allowed"},
      {"circle", "not-allowed"},
      {"crosshair", "crosshair"},
      {"cross", "crosshair"},
      {"tcross", "crosshair"},
      {"question_arrow", "help"},
      {"help", "help"},
      {"whats_this", "help"},
  };
  auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return std::string(it->second);
}

SharedPointerImage PointerCache::find(std::uint64_t key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

void PointerCache::insert(std::uint64_t key, SharedPointerImage image) {
  // A new key arriving at 32 entries empties the whole map, leaving just that key, while replacing
  // an existing key never does.
  if (map_.size() >= 32 && !map_.count(key)) map_.clear();
  map_[key] = std::move(image);
}

}  // namespace tq::platform
