/*
 * Encodes packed RGB rows as a PNG and converts BGRA rows to that layout. For each row, encode_rgb
 * tries the five PNG filters through row_filters, keeps the one with the smallest sum of byte
 * magnitudes, compresses the filtered rows as one zlib stream with libdeflate and wraps it in
 * chunks. On x86-64, AVX2 and SSSE3 versions chosen at run time take the bulk of a row and the
 * scalar code finishes it, with the same results. The working buffers belong to the PngWriter and
 * are reused between images, so one writer must not encode on two threads at once.
 */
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

// Owns nothing by itself: the PngWriter destructor frees `c`, which stays null when libdeflate
// could not set up a compressor.
struct PngWriter::Deflater {
  libdeflate_compressor* c = nullptr;
};

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// PNG limits a chunk's length to 2^31 - 1 bytes, so longer data is split over several IDAT chunks.
constexpr std::size_t kMaxChunk = 2147483647;
// Bytes per RGB pixel. Filters look this far back for the left neighbour, and the row buffers have
// this much zero padding.
constexpr std::size_t kBpp = 3;

// PNG integers are big-endian: 0x01020304 is appended as 01 02 03 04.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends the length, type, data and CRC. The length counts the data alone, while the CRC covers
// type and data. `data` must not point into `out`, which may reallocate as it grows.
void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t len) {
  put_u32(out, static_cast<std::uint32_t>(len));
  // An index and not a pointer, because the inserts below can move the buffer.
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (len) out.insert(out.end(), data, data + len);
  std::uint32_t crc = libdeflate_crc32(0, out.data() + type_at, 4);
  // Skipped for empty data: given a null pointer, libdeflate_crc32 returns its start value and
  // would lose the CRC of the type.
  if (len) crc = libdeflate_crc32(crc, data, len);
  put_u32(out, crc);
}

// Picks whichever of left (a), above (b) and upper left (c) is nearest to a + b - c. Ties go to a,
// then b, an order the PNG decoder relies on. With a=10, b=20, c=12 the estimate is 18, the
// distances are 8, 2 and 6, and the answer is 20.
inline int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Magnitude of a filtered byte read as signed, so 255 counts as 1 and 128 as 128. Small sums
// suggest a row that compresses well.
inline std::uint64_t weight(std::uint8_t v) {
  return static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v))));
}

// The five filter types: none, sub, up, average, Paeth, in that order.
constexpr int kFilters = 5;

// Filters bytes [from, n) of one row every way, writing each type's bytes to `out[type]` and
// adding their weights to `sums`. `row` and `prev` point kBpp bytes into rows that start with
// kBpp zeros: the pixel left of the first one.
void row_filters_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::size_t from,
                        std::size_t n, std::uint64_t sums[kFilters],
                        std::uint8_t* const out[kFilters]) {
  for (std::size_t i = from; i < n; ++i) {
    const int x = row[i];
    const int a = row[i - kBpp];
    const int b = prev[i];
    const int c = prev[i - kBpp];
    const int predicted[kFilters] = {0, a, b, (a + b) / 2, paeth(a, b, c)};
    for (int k = 0; k < kFilters; ++k) {
      // The difference wraps modulo 256, as PNG defines it: 5 less a prediction of 10 is stored as
      // 251 and weighs 5.
      const auto v = static_cast<std::uint8_t>(x - predicted[k]);
      out[k][i] = v;
      sums[k] += weight(v);
    }
  }
}

#if defined(__x86_64__)
// The Paeth predictor of 8 pixels' bytes in 16-bit lanes.
__attribute__((target("ssse3"))) inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  // With p = a + b - c, the distances reduce to |b - c|, |a - c| and |a + b - 2c|. The last can
  // reach 510, which is why the bytes are widened to 16 bits.
  const __m128i pa = _mm_abs_epi16(_mm_sub_epi16(b, c));
  const __m128i pb = _mm_abs_epi16(_mm_sub_epi16(a, c));
  const __m128i pc = _mm_abs_epi16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
  // Strict comparisons keep the scalar tie order: a stays unless something is strictly nearer, and
  // c replaces b only when strictly nearer. Exactly one choice holds in a lane, so the masked
  // values can be ORed together.
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i take_c = _mm_and_si128(not_a, _mm_cmpgt_epi16(pb, pc));
  const __m128i take_b = _mm_andnot_si128(take_c, not_a);
  return _mm_or_si128(_mm_andnot_si128(not_a, a),
                      _mm_or_si128(_mm_and_si128(take_b, b), _mm_and_si128(take_c, c)));
}

inline __m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// 16 bytes at a time from `from`; answers where it stopped.
__attribute__((target("ssse3"))) std::size_t row_filters_ssse3(const std::uint8_t* row,
                                                               const std::uint8_t* prev,
                                                               std::size_t from, std::size_t n,
                                                               std::uint64_t sums[kFilters],
                                                               std::uint8_t* const out[kFilters]) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc[kFilters] = {zero, zero, zero, zero, zero};
  std::size_t i = from;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = load16(row + i);
    const __m128i a = load16(row + i - kBpp);
    const __m128i b = load16(prev + i);
    const __m128i c = load16(prev + i - kBpp);
    // (a + b) / 2: the rounded-up mean less the rounding.
    const __m128i mean =
        _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
    const __m128i lo =
        paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i hi =
        paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    // The predictions are already within 0 to 255, so the saturating pack changes none of them.
    const __m128i predicted[kFilters] = {zero, a, b, mean, _mm_packus_epi16(lo, hi)};
    for (int k = 0; k < kFilters; ++k) {
      const __m128i v = _mm_sub_epi8(x, predicted[k]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + i), v);
      // The sum against zero adds the magnitudes into two 64-bit lanes. The absolute value of -128
      // stays 0x80, which is read unsigned as 128 and so agrees with weight().
      acc[k] = _mm_add_epi64(acc[k], _mm_sad_epu8(_mm_abs_epi8(v), zero));
    }
  }
  for (int k = 0; k < kFilters; ++k) {
    sums[k] += static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc[k])) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc[k], acc[k])));
  }
  // The first byte not filtered yet; fewer than 16 are left for the scalar loop.
  return i;
}

// The same selection as paeth16 over 16 lanes; the two must keep the same tie order.
__attribute__((target("avx2"))) inline __m256i paeth16_avx2(__m256i a, __m256i b, __m256i c) {
  const __m256i pa = _mm256_abs_epi16(_mm256_sub_epi16(b, c));
  const __m256i pb = _mm256_abs_epi16(_mm256_sub_epi16(a, c));
  const __m256i pc =
      _mm256_abs_epi16(_mm256_sub_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(c, c)));
  const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
  const __m256i take_c = _mm256_and_si256(not_a, _mm256_cmpgt_epi16(pb, pc));
  const __m256i take_b = _mm256_andnot_si256(take_c, not_a);
  return _mm256_or_si256(_mm256_andnot_si256(not_a, a),
                         _mm256_or_si256(_mm256_and_si256(take_b, b), _mm256_and_si256(take_c, c)));
}

// The Paeth predictions of 32 bytes, widened to 16 bits within each half.
__attribute__((target("avx2"))) inline __m256i paeth32(__m256i a, __m256i b, __m256i c) {
  // `lo` holds the first 16 bytes and `hi` the last 16. Packing yields quarters in the order lo,
  // hi, lo, hi, and 0xd8 swaps the middle two back.
  const __m256i lo = paeth16_avx2(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(a)),
                                  _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b)),
                                  _mm256_cvtepu8_epi16(_mm256_castsi256_si128(c)));
  const __m256i hi = paeth16_avx2(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(a, 1)),
                                  _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b, 1)),
                                  _mm256_cvtepu8_epi16(_mm256_extracti128_si256(c, 1)));
  // packus interleaves the halves by 128-bit lane; put the quarters back in order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xd8);
}

__attribute__((target("avx2"))) inline __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) std::size_t row_filters_avx2(const std::uint8_t* row,
                                                             const std::uint8_t* prev,
                                                             std::size_t n,
                                                             std::uint64_t sums[kFilters],
                                                             std::uint8_t* const out[kFilters]) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc[kFilters] = {zero, zero, zero, zero, zero};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = load32(row + i);
    const __m256i a = load32(row + i - kBpp);
    const __m256i b = load32(prev + i);
    const __m256i c = load32(prev + i - kBpp);
    // The average instruction rounds up, so one is taken off when a + b is odd: 3 and 4 average to
    // 4, their lowest bits differ, and the result is 3 as in the scalar code.
    const __m256i mean = _mm256_sub_epi8(
        _mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
    const __m256i predicted[kFilters] = {zero, a, b, mean, paeth32(a, b, c)};
    for (int k = 0; k < kFilters; ++k) {
      const __m256i v = _mm256_sub_epi8(x, predicted[k]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k] + i), v);
      acc[k] = _mm256_add_epi64(acc[k], _mm256_sad_epu8(_mm256_abs_epi8(v), zero));
    }
  }
  for (int k = 0; k < kFilters; ++k) {
    // The aligned store below faults on an address that is not a multiple of 32.
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[k]);
    sums[k] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  return i;
}

struct Isa {
  bool ssse3 = false, avx2 = false;
};

// Asks the CPU once and keeps the answer. The functions with a target attribute may run only after
// this check, since an older CPU would stop on their instructions.
const Isa& isa() {
  static const Isa have = [] {
    __builtin_cpu_init();
    return Isa{__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("avx2") != 0};
  }();
  return have;
}
#endif

// Each stage starts where the one before stopped. For a row of 150 bytes, AVX2 does 0 to 127,
// SSSE3 128 to 143 and the scalar loop 144 to 149; without either extension `done` stays 0 and the
// scalar loop does it all.
void row_filters(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                 std::uint64_t sums[kFilters], std::uint8_t* const out[kFilters]) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (isa().avx2) done = row_filters_avx2(row, prev, n, sums, out);
  if (isa().ssse3) done = row_filters_ssse3(row, prev, done, n, sums, out);
#endif
  row_filters_scalar(row, prev, done, n, sums, out);
}

#if defined(__x86_64__)
// Four BGRA pixels to twelve RGB bytes per step; answers the pixels it converted.
__attribute__((target("ssse3"))) std::uint32_t bgra_row_ssse3(const std::uint8_t* p,
                                                              std::uint32_t width,
                                                              std::uint8_t* o) {
  // Swaps blue and red and drops alpha. The -1 entries write four zero bytes, which later pixels
  // of the row overwrite.
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::uint32_t x = 0;
  // Each store writes 16 bytes of which 12 count, so stop while 4 more are still to come.
  for (; x + 6 <= width; x += 4, p += 16, o += 12) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(load16(p), order));
  }
  // A multiple of four. The store reaches into the sixth pixel, so at width 10 the steps at 0 and
  // 4 run and two pixels remain for the caller; below width 6 nothing is converted here.
  return x;
}
#endif

}  // namespace

PngWriter::PngWriter(int level) : z_(std::make_unique<Deflater>()) {
  // Gives null for a level libdeflate does not accept or when memory runs out; encode_rgb then
  // reports the failure.
  z_->c = libdeflate_alloc_compressor(level);
}

PngWriter::~PngWriter() {
  if (z_->c) libdeflate_free_compressor(z_->c);
}

// Expects rows packed without gaps, as bgra_to_rgb writes them; bytes beyond the rectangle are
// ignored.
Result<std::vector<std::uint8_t>> PngWriter::encode_rgb(std::span<const std::uint8_t> rgb,
                                                        std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return fail("an empty rectangle");
  if (!z_->c) return fail("the compressor could not be set up");
  const std::size_t row_bytes = std::size_t{width} * kBpp;
  if (rgb.size() < row_bytes * height) return fail("too few pixels for the rectangle");

  // Each PNG row is preceded by one byte naming its filter.
  const std::size_t line = row_bytes + 1;
  filtered_.resize(line * height);
  // Rows with the zero pixel left of the first one in front, so that every byte has its
  // left neighbour: the one being filtered and the one above it.
  padded_.assign(2 * (row_bytes + kBpp), 0);
  candidates_.resize(kFilters * row_bytes);
  std::uint8_t* const rows[kFilters] = {
      candidates_.data(), candidates_.data() + row_bytes, candidates_.data() + 2 * row_bytes,
      candidates_.data() + 3 * row_bytes, candidates_.data() + 4 * row_bytes};
  // Both rows were just cleared, including what the last image left, so the first row sees zeros
  // above it as PNG requires. The copy in the loop starts after the padding and leaves it zero.
  std::uint8_t* cur = padded_.data() + kBpp;
  std::uint8_t* above = cur + row_bytes + kBpp;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgb.data() + y * row_bytes;
    std::memcpy(cur, row, row_bytes);
    std::uint8_t* dst = filtered_.data() + y * line;
    std::uint64_t sums[kFilters] = {0, 0, 0, 0, 0};
    row_filters(cur, above, row_bytes, sums, rows);
    int best = 0;
    for (int type = 1; type < kFilters; ++type) {
      // A strict comparison, so ties go to the lower type: an all-zero row under a zero row sums
      // to 0 five times and keeps type 0.
      if (sums[type] < sums[best]) best = type;
    }
    dst[0] = static_cast<std::uint8_t>(best);
    std::memcpy(dst + 1, rows[best], row_bytes);
    // Filters predict from unfiltered bytes, so the raw row just used becomes the row above and
    // the older one is overwritten next.
    std::swap(cur, above);
  }

  // The compressor writes into a buffer kept between images: sizing a fresh one would clear
  // (and for large rectangles map) its bound's worth of memory every time.
  const std::size_t bound = libdeflate_zlib_compress_bound(z_->c, filtered_.size());
  // Grows and never shrinks, so the size of the result is `packed` and not the buffer's size.
  if (packed_.size() < bound) packed_.resize(bound);
  const std::size_t packed = libdeflate_zlib_compress(z_->c, filtered_.data(), filtered_.size(),
                                                      packed_.data(), packed_.size());
  if (packed == 0) return fail("deflate found no room for the image");
  const std::size_t idat_chunks = (packed + kMaxChunk - 1) / kMaxChunk;

  std::vector<std::uint8_t> out;
  // IHDR takes 25 bytes (12 of framing and 13 of data), each IDAT adds 12 to its data, and IEND is
  // 12.
  out.reserve(kSignature.size() + 25 + 12 * idat_chunks + packed + 12);
  out.insert(out.end(), kSignature.begin(), kSignature.end());
  std::uint8_t ihdr[13];
  // 8 bits a channel, RGB without alpha, then the standard compression, the standard filter set
  // and no interlacing.
  const std::uint8_t tail[5] = {8, 2, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    ihdr[k] = static_cast<std::uint8_t>(width >> (24 - 8 * k));
    ihdr[4 + k] = static_cast<std::uint8_t>(height >> (24 - 8 * k));
  }
  std::memcpy(ihdr + 8, tail, sizeof tail);
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  // Decoders join the IDAT chunks into one stream, so it can be cut at any byte.
  for (std::size_t off = 0; off < packed; off += kMaxChunk) {
    put_chunk(out, "IDAT", packed_.data() + off, std::min(kMaxChunk, packed - off));
  }
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

// Drops alpha without blending. `stride` is the distance in bytes between source rows and may
// exceed width * 4.
void bgra_to_rgb(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                 std::uint32_t height, std::vector<std::uint8_t>& rgb) {
  rgb.resize(std::size_t{width} * height * 3);
  std::uint8_t* o = rgb.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* p = bgra + y * stride;
    std::uint32_t x = 0;
#if defined(__x86_64__)
    if (isa().ssse3) {
      x = bgra_row_ssse3(p, width, o);
      p += std::size_t{x} * 4;
      o += std::size_t{x} * 3;
    }
#endif
    // Finishes the pixels the vector loop left, or the whole row without it. `o` runs on from row
    // to row because the output has no gaps, while `p` restarts from the stride.
    for (; x < width; ++x, p += 4, o += 3) {
      o[0] = p[2];
      o[1] = p[1];
      o[2] = p[0];
    }
  }
}

}  // namespace tq::platform
