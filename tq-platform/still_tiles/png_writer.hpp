#pragma once
// A PNG writer for the lossless tiles: 8-bit RGB, no interlace, one zlib stream at level 3 with
// the row filter chosen per row (smallest sum of absolute signed filtered bytes). It keeps one
// libdeflate compressor for its whole life, so that an encode sets up no compressor state.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tq-base/result.hpp"

namespace tq::platform {

class PngWriter {
 public:
  explicit PngWriter(int level = 3);
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Encodes `rgb` (width * 3 bytes a row, R, G, B) as one PNG file. A zero width or height is
  // an error.
  Result<std::vector<std::uint8_t>> encode_rgb(std::span<const std::uint8_t> rgb,
                                               std::uint32_t width, std::uint32_t height);

 private:
  struct Deflater;
  std::unique_ptr<Deflater> z_;
  std::vector<std::uint8_t> filtered_;    // filter byte and row, for every row
  std::vector<std::uint8_t> padded_;      // this row and the one above, each after a zero pixel
  std::vector<std::uint8_t> candidates_;  // this row under each of the five filters
  std::vector<std::uint8_t> packed_;      // the zlib stream, kept at its largest size so far
};

// BGRA pixels of a rectangle (`stride` bytes a row) to tightly packed RGB.
void bgra_to_rgb(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width,
                 std::uint32_t height, std::vector<std::uint8_t>& rgb);

}  // namespace tq::platform
