#include "tq-platform/still_tiles/png_writer.hpp"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace tq::platform {

struct PngWriter::Deflater {
  z_stream s{};
  bool ok = false;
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
  uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(4));
  // crc32 takes uInt lengths; a chunk may be larger than that in principle.
  for (std::size_t done = 0; done < len;) {
    const std::size_t n = std::min<std::size_t>(len - done, std::numeric_limits<uInt>::max());
    crc = crc32(crc, data + done, static_cast<uInt>(n));
    done += n;
  }
  put_u32(out, static_cast<std::uint32_t>(crc));
}

inline std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Filters `row` (with `prev` above it, or zeros) by `type` into `out`; returns the sum of the
// absolute values of the filtered bytes read as signed.
std::uint64_t filter_row(int type, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                         std::uint8_t* out) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int x = row[i];
    const int a = i >= kBpp ? row[i - kBpp] : 0;
    const int b = prev ? prev[i] : 0;
    const int c = (prev && i >= kBpp) ? prev[i - kBpp] : 0;
    int pred = 0;
    switch (type) {
      case 1:
        pred = a;
        break;
      case 2:
        pred = b;
        break;
      case 3:
        pred = (a + b) / 2;
        break;
      case 4:
        pred = paeth(a, b, c);
        break;
      default:
        break;
    }
    const auto v = static_cast<std::uint8_t>(x - pred);
    out[i] = v;
    sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v))));
  }
  return sum;
}

}  // namespace

PngWriter::PngWriter(int level) : z_(std::make_unique<Deflater>()) {
  z_->ok = deflateInit2(&z_->s, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

PngWriter::~PngWriter() {
  if (z_->ok) deflateEnd(&z_->s);
}

Result<std::vector<std::uint8_t>> PngWriter::encode_rgb(std::span<const std::uint8_t> rgb,
                                                        std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return fail("an empty rectangle");
  if (!z_->ok) return fail("the compressor could not be set up");
  const std::size_t row_bytes = std::size_t{width} * kBpp;
  if (rgb.size() < row_bytes * height) return fail("too few pixels for the rectangle");

  const std::size_t line = row_bytes + 1;
  filtered_.resize(line * height);
  trial_.resize(row_bytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgb.data() + y * row_bytes;
    const std::uint8_t* prev = y ? row - row_bytes : nullptr;
    std::uint8_t* dst = filtered_.data() + y * line;
    std::uint64_t best = filter_row(0, row, prev, row_bytes, dst + 1);
    dst[0] = 0;
    for (int type = 1; type <= 4; ++type) {
      const std::uint64_t sum = filter_row(type, row, prev, row_bytes, trial_.data());
      if (sum < best) {
        best = sum;
        dst[0] = static_cast<std::uint8_t>(type);
        std::memcpy(dst + 1, trial_.data(), row_bytes);
      }
    }
  }

  z_stream& s = z_->s;
  if (deflateReset(&s) != Z_OK) return fail("the compressor could not be reset");
  std::vector<std::uint8_t> idat(deflateBound(&s, static_cast<uLong>(filtered_.size())));
  s.next_in = filtered_.data();
  s.avail_in = static_cast<uInt>(filtered_.size());
  s.next_out = idat.data();
  s.avail_out = static_cast<uInt>(idat.size());
  const int rc = deflate(&s, Z_FINISH);
  if (rc != Z_STREAM_END) return fail("deflate failed (" + std::to_string(rc) + ")");
  idat.resize(s.total_out);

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
