#include "tq-platform/still_tiles/png_writer.hpp"

#include <libdeflate.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The five filters' sums of one row (none, sub, up, average, Paeth, in that order), added to
// `sums`. `row` and `prev` point kBpp bytes into rows that start with kBpp zeros: the pixel
// left of the first one.
void row_sums_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::size_t from,
                     std::size_t n, std::uint64_t sums[5]) {
  for (std::size_t i = from; i < n; ++i) {
    const int x = row[i];
    const int a = row[i - kBpp];
    const int b = prev[i];
    const int c = prev[i - kBpp];
    sums[0] += weight(static_cast<std::uint8_t>(x));
    sums[1] += weight(static_cast<std::uint8_t>(x - a));
    sums[2] += weight(static_cast<std::uint8_t>(x - b));
    sums[3] += weight(static_cast<std::uint8_t>(x - (a + b) / 2));
    sums[4] += weight(static_cast<std::uint8_t>(x - paeth(a, b, c)));
  }
}

#if defined(__x86_64__)
// The Paeth predictor of 8 pixels' bytes in 16-bit lanes.
__attribute__((target("ssse3"))) inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i pa = _mm_abs_epi16(_mm_sub_epi16(b, c));
  const __m128i pb = _mm_abs_epi16(_mm_sub_epi16(a, c));
  const __m128i pc = _mm_abs_epi16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i take_c = _mm_and_si128(not_a, _mm_cmpgt_epi16(pb, pc));
  const __m128i take_b = _mm_andnot_si128(take_c, not_a);
  return _mm_or_si128(_mm_andnot_si128(not_a, a),
                      _mm_or_si128(_mm_and_si128(take_b, b), _mm_and_si128(take_c, c)));
}

// Sums of |v| with v read as signed bytes, into the two 64-bit lanes of acc.
__attribute__((target("ssse3"))) inline __m128i add_weights(__m128i acc, __m128i v) {
  return _mm_add_epi64(acc, _mm_sad_epu8(_mm_abs_epi8(v), _mm_setzero_si128()));
}

// The five predictions of 16 bytes from their left (a), upper (b) and upper-left (c) bytes.
struct Predictions {
  __m128i by_type[5];
};

__attribute__((target("ssse3"))) inline Predictions predict16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  // The rounded-up mean less the rounding: (a + b) / 2.
  const __m128i mean =
      _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
  const __m128i lo =
      paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  const __m128i hi =
      paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  return {{zero, a, b, mean, _mm_packus_epi16(lo, hi)}};
}

inline __m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("ssse3"))) std::size_t row_sums_ssse3(const std::uint8_t* row,
                                                            const std::uint8_t* prev, std::size_t n,
                                                            std::uint64_t sums[5]) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc[5] = {zero, zero, zero, zero, zero};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = load16(row + i);
    const Predictions p =
        predict16(load16(row + i - kBpp), load16(prev + i), load16(prev + i - kBpp));
    for (int k = 0; k < 5; ++k) acc[k] = add_weights(acc[k], _mm_sub_epi8(x, p.by_type[k]));
  }
  for (int k = 0; k < 5; ++k) {
    sums[k] += static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc[k])) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc[k], acc[k])));
  }
  return i;
}

// Writes the bytes of one filter type, 16 at a time; answers how many it wrote.
__attribute__((target("ssse3"))) std::size_t filter_row_ssse3(int type, const std::uint8_t* row,
                                                              const std::uint8_t* prev,
                                                              std::size_t n, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Predictions p =
        predict16(load16(row + i - kBpp), load16(prev + i), load16(prev + i - kBpp));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_sub_epi8(load16(row + i), p.by_type[type]));
  }
  return i;
}

bool have_ssse3() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
}
#endif

// The chosen filter's bytes; `row` and `prev` as for row_sums.
void write_filtered(int type, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                    std::uint8_t* out) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (have_ssse3()) done = filter_row_ssse3(type, row, prev, n, out);
#endif
  for (std::size_t i = done; i < n; ++i) {
    const int a = row[i - kBpp], b = prev[i], c = prev[i - kBpp];
    const int predicted[5] = {0, a, b, (a + b) / 2, paeth(a, b, c)};
    out[i] = static_cast<std::uint8_t>(row[i] - predicted[type]);
  }
}

void row_sums(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
              std::uint64_t sums[5]) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (have_ssse3()) done = row_sums_ssse3(row, prev, n, sums);
#endif
  row_sums_scalar(row, prev, done, n, sums);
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
  // Rows with the zero pixel left of the first one in front, so that every byte has its
  // left neighbour: the one being filtered and the one above it.
  padded_.assign(2 * (row_bytes + kBpp), 0);
  std::uint8_t* cur = padded_.data() + kBpp;
  std::uint8_t* above = cur + row_bytes + kBpp;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgb.data() + y * row_bytes;
    std::memcpy(cur, row, row_bytes);
    std::uint8_t* dst = filtered_.data() + y * line;
    std::uint64_t sums[5] = {0, 0, 0, 0, 0};
    row_sums(cur, above, row_bytes, sums);
    int best = 0;
    for (int type = 1; type <= 4; ++type) {
      if (sums[type] < sums[best]) best = type;
    }
    dst[0] = static_cast<std::uint8_t>(best);
    write_filtered(best, cur, above, row_bytes, dst + 1);
    std::swap(cur, above);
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
