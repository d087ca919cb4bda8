// PNG encoding of lossless tiles: our writer as the tile worker runs it (one compressor for its
// life, level 3, adaptive filters) beside libpng at the same settings and libpng at its fastest,
// over the tiles of a text-and-UI screen picture (screen.png, rendered once from screen.html by
// headless Chromium). Passes alternate on one core; medians are compared.

#include <png.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tq-platform/still_tiles/png_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A region of the picture in pixels. The readers below index the picture with it unchecked, so x +
// w and y + h must stay within the picture's width and height.
struct Rect {
  std::uint32_t x, y, w, h;
};

// Both buffers hold the same pixels, with rows packed without padding. A width of 0 marks a
// picture that could not be loaded.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;   // width * 3 a row
  std::vector<std::uint8_t> bgra;  // width * 4 a row, as the capture hands it over
};

Picture load(const char* path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture p;
  if (!png_image_begin_read_from_file(&image, path)) return p;
  // The format is set between begin and finish: libpng then converts the file's pixels to 8-bit
  // RGB, and PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_RGB;
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return p;
  // The size is stored after the pixels are decoded, so either early return above leaves width at
  // 0, which main tests.
  p.width = image.width;
  p.height = image.height;
  p.bgra.resize(std::size_t{p.width} * p.height * 4);
  // Swaps red and blue and adds an opaque alpha: the red of pixel 10 moves from rgb[30] to
  // bgra[42].
  for (std::size_t i = 0; i < std::size_t{p.width} * p.height; ++i) {
    p.bgra[i * 4] = p.rgb[i * 3 + 2];
    p.bgra[i * 4 + 1] = p.rgb[i * 3 + 1];
    p.bgra[i * 4 + 2] = p.rgb[i * 3];
    p.bgra[i * 4 + 3] = 255;
  }
  return p;
}

// Compares the pixels with the top left one and stops at the first that differs, so a tile with
// content is usually settled early.
bool single_colour(const Picture& p, const Rect& r) {
  const std::uint8_t* first = p.rgb.data() + (std::size_t{r.y} * p.width + r.x) * 3;
  for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
    for (std::uint32_t x = r.x; x < r.x + r.w; ++x) {
      if (std::memcmp(p.rgb.data() + (std::size_t{y} * p.width + x) * 3, first, 3) != 0) {
        return false;
      }
    }
  }
  return true;
}

// Cuts the picture into squares row by row, clipping those at the right and bottom edges: with a
// height of 1080 and a side of 64 the last row starts at 1024 and is 56 high. A side of 0 would
// never advance.
std::vector<Rect> grid(const Picture& p, std::uint32_t side, bool skip_flat) {
  std::vector<Rect> out;
  for (std::uint32_t y = 0; y < p.height; y += side) {
    for (std::uint32_t x = 0; x < p.width; x += side) {
      Rect r{x, y, std::min(side, p.width - x), std::min(side, p.height - y)};
      if (!skip_flat || !single_colour(p, r)) out.push_back(r);
    }
  }
  return out;
}

// libpng into memory, a new context per image, as libpng works.
std::size_t libpng_encode(const Picture& p, const Rect& r, int level, int filters,
                          std::vector<std::uint8_t>& out) {
  // Clearing keeps the capacity, so later images reuse the memory of earlier ones.
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here; the image then counts as 0 bytes.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  png_set_write_fn(
      png, &out,
      [](png_structp s, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(s));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, r.w, r.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Level and filters have to be set before the first row is written, as compression starts with
  // it.
  png_set_compression_level(png, level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_write_info(png, info);
  for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
    // Rows are passed straight from the full picture; libpng reads r.w pixels from the pointer, as
    // the header declared.
    png_write_row(png, p.rgb.data() + (std::size_t{y} * p.width + r.x) * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

struct Pass {
  double seconds = 0;
  std::size_t bytes = 0;
};

using Encoder = std::function<std::size_t(const Rect&)>;

// Times the whole list rather than single tiles, so the clock reads add almost nothing. The
// encoder returns the size of its output, which is summed.
Pass run(const std::vector<Rect>& rects, const Encoder& encode) {
  Pass pass;
  const auto start = Clock::now();
  for (const Rect& r : rects) pass.bytes += encode(r);
  pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return pass;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; for nine
// values it returns v[4].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double us_per_tile, mb_per_s, bytes_per_tile;
};

// Both rects and encoders' times are divided or indexed below, so rects must not be empty and
// rounds must be at least 1.
std::vector<Figures> compare(const std::vector<Rect>& rects, const std::vector<Encoder>& encoders,
                             int rounds) {
  std::size_t pixels = 0;
  for (const Rect& r : rects) pixels += std::size_t{r.w} * r.h;
  std::vector<std::vector<double>> times(encoders.size());
  std::vector<std::size_t> bytes(encoders.size());
  for (const auto& e : encoders) run(rects, e);  // warm up
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < encoders.size(); ++i) {
      Pass p = run(rects, encoders[i]);
      times[i].push_back(p.seconds);
      // Overwritten rather than added up, so it stays the size of one pass.
      bytes[i] = p.bytes;
    }
  }
  std::vector<Figures> out;
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    const double t = median(times[i]);
    // MB/s counts raw RGB input at 3 bytes a pixel, not the output. 1000 full 64x64 tiles in a
    // median of 0.05 s give 50 us a tile and about 246 MB/s.
    out.push_back({t * 1e6 / static_cast<double>(rects.size()),
                   static_cast<double>(pixels) * 3 / t / 1e6,
                   static_cast<double>(bytes[i]) / static_cast<double>(rects.size())});
  }
  return out;
}

// Smaller is better for these figures: 30 against an anchor of 100 is a ratio of 0.30 and passes a
// target of 0.4.
void goal(const char* name, const char* unit, double ours, double anchor, double target) {
  const double ratio = ours / anchor;
  std::printf("goal %s: ours %.1f %s, anchor %.1f %s, ratio %.2f (target <= %.2f) %s\n", name, ours,
              unit, anchor, unit, ratio, target, ratio <= target ? "PASS" : "FAIL");
}

}  // namespace

int main() {
  // One core, so that passes compare like with like.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  const Picture pic = load(TQ_TILES_SCREEN);
  if (pic.width == 0) {
    std::fprintf(stderr, "cannot read %s\n", TQ_TILES_SCREEN);
    return 1;
  }
  tq::platform::PngWriter writer;
  std::vector<std::uint8_t> rgb, out;
  // The conversion from BGRA is inside the timed call, so our figure includes it, while the libpng
  // encoders start from ready RGB.
  const Encoder ours = [&](const Rect& r) -> std::size_t {
    const std::size_t stride = std::size_t{pic.width} * 4;
    tq::platform::bgra_to_rgb(pic.bgra.data() + r.y * stride + std::size_t{r.x} * 4, stride, r.w,
                              r.h, rgb);
    auto png = writer.encode_rgb(rgb, r.w, r.h);
    return png ? png->size() : 0;
  };
  const Encoder same = [&](const Rect& r) {
    return libpng_encode(pic, r, 3, PNG_ALL_FILTERS, out);
  };
  const Encoder fastest = [&](const Rect& r) {
    return libpng_encode(pic, r, 1, PNG_FILTER_NONE, out);
  };

  const char* names[] = {"ours (level 3, adaptive)", "libpng level 3, all filters",
                         "libpng level 1, no filter"};
  std::printf("%-14s %-28s %10s %10s %12s\n", "set", "encoder", "us/tile", "MB/s", "bytes/tile");
  std::vector<Figures> tiles64, rects256;
  // Each set writes its figures through a pointer to a named vector, which the goals read after
  // the loop. Flat tiles are left out of the small set but kept in the large one.
  struct Set {
    const char* name;
    std::vector<Rect> rects;
    std::vector<Figures>* figures;
  } sets[] = {{"64x64 tiles", grid(pic, 64, true), &tiles64},
              {"256x256 rects", grid(pic, 256, false), &rects256}};
  for (auto& s : sets) {
    *s.figures = compare(s.rects, {ours, same, fastest}, 9);
    // The index ties names to the encoder order given to compare: 0 ours, 1 libpng at the same
    // settings, 2 libpng at its fastest.
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& f = (*s.figures)[i];
      std::printf("%-14s %-28s %10.1f %10.1f %12.0f\n", s.name, names[i], f.us_per_tile, f.mb_per_s,
                  f.bytes_per_tile);
    }
  }
  std::printf("(%zu tiles of more than one colour, %zu rectangles)\n", sets[0].rects.size(),
              sets[1].rects.size());
  // The goals judge the 64x64 set; the 256x256 figures are printed for information.
  goal("tile_png", "us/tile", tiles64[0].us_per_tile, tiles64[1].us_per_tile, 0.4);
  goal("tile_png_size", "bytes/tile", tiles64[0].bytes_per_tile, tiles64[1].bytes_per_tile, 1.0);
  goal("tile_png_fastest", "us/tile", tiles64[0].us_per_tile, tiles64[2].us_per_tile, 0.75);
  return 0;
}
