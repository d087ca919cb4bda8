/*
 * Reads and writes integers of 8 to 64 bits in big-endian order. The reader walks a borrowed view
 * with a position that moves only on success, while the writer appends to a vector owned by the
 * caller. The free functions at the end work on raw pointers and leave bounds to their caller.
 */
#pragma once
// Big-endian (network order) reading and writing for the binary wire formats.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace tq::base {

// Reads from a borrowed buffer; every read checks the remaining length and fails as nullopt,
// leaving the position where it was.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<uint16_t> u16() {
    if (remaining() < 2) return std::nullopt;
    // The bytes 0x12 0x34 give 0x1234.
    uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::optional<uint32_t> u24() {
    if (remaining() < 3) return std::nullopt;
    uint32_t v = uint32_t{data_[pos_]} << 16 | uint32_t{data_[pos_ + 1]} << 8 | data_[pos_ + 2];
    pos_ += 3;
    return v;
  }
  std::optional<uint32_t> u32() {
    if (remaining() < 4) return std::nullopt;
    // Widening to unsigned before the shift keeps a high top byte out of the sign bit of int.
    uint32_t v = uint32_t{data_[pos_]} << 24 | uint32_t{data_[pos_ + 1]} << 16 |
                 uint32_t{data_[pos_ + 2]} << 8 | data_[pos_ + 3];
    pos_ += 4;
    return v;
  }
  std::optional<uint64_t> u64() {
    // Checking all eight bytes first makes both reads below succeed, so a short buffer never loses
    // its first half.
    if (remaining() < 8) return std::nullopt;
    uint64_t hi = *u32();
    uint64_t lo = *u32();
    return hi << 32 | lo;
  }
  // The result points into the borrowed buffer and is valid only as long as that is. Comparing `n`
  // with what remains, not adding it to the position, avoids overflow for a huge `n`.
  std::optional<std::span<const uint8_t>> bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Does not move the position.
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  // Never exceeds the size of `data_`, so `remaining()` cannot wrap around.
  size_t pos_ = 0;
};

// Appends to a growing buffer.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  // The top eight bits of `v` are dropped.
  void u24(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 16));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  size_t size() const { return out_.size(); }
  // Overwrites a big-endian u16 written earlier (lengths known only at the end).
  void patch_u16(size_t at, uint16_t v) {
    // `at` counts from the start of the vector, including bytes there before this writer was made.
    // Both bytes must already exist, as there is no check.
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

 private:
  // The vector must outlive the writer.
  std::vector<uint8_t>& out_;
};

// The caller guarantees two bytes at `p`, or four for the 32-bit forms; no alignment is needed.
inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace tq::base
