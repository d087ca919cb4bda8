#include "tq-platform/still_tiles/png_writer.hpp"

#include <libdeflate.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace tq::platform {

struct PngWriter::Deflater {
  libdeflate_compressor* c = nullptr;
};

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t kMaxChunk = 2147483647;
constexpr std::size_t kBpp = 3;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t len) {
  put_u32(out, static_cast<std::uint32_t>(len));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (len) out.insert(out.end(), data, data + len);
  std::uint32_t crc = libdeflate_crc32(0, out.data() + type_at, 4);
  if (len) crc = libdeflate_crc32(crc, data, len);
  put_u32(out, crc);
}

inline int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

inline std::uint64_t weight(std::uint8_t v) {
  return static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v))));
}

// Each filter in its own loop; answers the sum of the absolute values of the filtered bytes
// read as signed. `prev` is the row above (zeros for the first row).
template <class Predict>
std::uint64_t filter_with(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                          std::uint8_t* out, Predict predict) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBpp && i < n; ++i) {
    const auto v = static_cast<std::uint8_t>(row[i] - predict(0, prev[i], 0));
    out[i] = v;
    sum += weight(v);
  }
  for (std::size_t i = kBpp; i < n; ++i) {
    const auto v =
        static_cast<std::uint8_t>(row[i] - predict(row[i - kBpp], prev[i], prev[i - kBpp]));
    out[i] = v;
    sum += weight(v);
  }
  return sum;
}

std::uint64_t filter_row(int type, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                         std::uint8_t* out) {
  switch (type) {
    case 1:
      return filter_with(row, prev, n, out, [](int a, int, int) { return a; });
    case 2:
      return filter_with(row, prev, n, out, [](int, int b, int) { return b; });
    case 3:
      return filter_with(row, prev, n, out, [](int a, int b, int) { return (a + b) / 2; });
    case 4:
      return filter_with(row, prev, n, out, [](int a, int b, int c) { return paeth(a, b, c); });
    default:
      return filter_with(row, prev, n, out, [](int, int, int) { return 0; });
  }
}

}  // namespace

PngWriter::PngWriter(int level) : z_(std::make_unique<Deflater>()) {
  z_->c = libdeflate_alloc_compressor(level);
}

PngWriter::~PngWriter() {
  if (z_->c) libdeflate_free_compressor(z_->c);
}

Result<std::vector<std::uint8_t>> PngWriter::encode_rgb(std::span<const std::uint8_t> rgb,
                                                        std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return fail("an empty rectangle");
  if (!z_->c) return fail("the compressor could not be set up");
  const std::size_t row_bytes = std::size_t{width} * kBpp;
  if (rgb.size() < row_bytes * height) return fail("too few pixels for the rectangle");

  const std::size_t line = row_bytes + 1;
  filtered_.resize(line * height);
  zeros_.assign(row_bytes, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgb.data() + y * row_bytes;
    const std::uint8_t* prev = y ? row - row_bytes : zeros_.data();
    std::uint8_t* dst = filtered_.data() + y * line;
    // The five sums in one pass; only the chosen filter is written out.
    std::uint64_t sums[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int x = row[i];
      const int a = i >= kBpp ? row[i - kBpp] : 0;
      const int b = prev[i];
      const int c = i >= kBpp ? prev[i - kBpp] : 0;
      sums[0] += weight(static_cast<std::uint8_t>(x));
      sums[1] += weight(static_cast<std::uint8_t>(x - a));
      sums[2] += weight(static_cast<std::uint8_t>(x - b));
      sums[3] += weight(static_cast<std::uint8_t>(x - (a + b) / 2));
      sums[4] += weight(static_cast<std::uint8_t>(x - paeth(a, b, c)));
    }
    int best = 0;
    for (int type = 1; type <= 4; ++type) {
      if (sums[type] < sums[best]) best = type;
    }
    dst[0] = static_cast<std::uint8_t>(best);
    filter_row(best, row, prev, row_bytes, dst + 1);
  }

  std::vector<std::uint8_t> idat(libdeflate_zlib_compress_bound(z_->c, filtered_.size()));
  const std::size_t packed =
      libdeflate_zlib_compress(z_->c, filtered_.data(), filtered_.size(), idat.data(), idat.size());
  if (packed == 0) return fail("deflate found no room for the image");
  idat.resize(packed);

  std::vector<std::uint8_t> out;
  out.reserve(idat.size() + 64);
  out.insert(out.end(), kSignature.begin(), kSignature.end());
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  for (std::size_t off = 0; off < idat.size(); off += kMaxChunk) {
    put_chunk(out, "IDAT", idat.data() + off, std::min(kMaxChunk, idat.size() - off));
  }
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

void bgra_to_rgb(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                 std::uint32_t height, std::vector<std::uint8_t>& rgb) {
  rgb.resize(std::size_t{width} * height * 3);
  std::uint8_t* o = rgb.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* p = bgra + y * stride;
    for (std::uint32_t x = 0; x < width; ++x, p += 4, o += 3) {
      o[0] = p[2];
      o[1] = p[1];
      o[2] = p[0];
    }
  }
}

}  // namespace tq::platform
