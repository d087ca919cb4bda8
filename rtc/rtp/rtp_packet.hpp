#pragma once
// RTP packets (RFC 3550) with RFC 8285 header extensions. A parsed packet owns its bytes, so
// it can be queued, kept for retransmission and written again unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtc/common/error.hpp"
#include "tq-base/strong_id.hpp"

namespace rtc::rtp {

struct SsrcTag;
struct PayloadTypeTag;
using Ssrc = tq::base::StrongId<SsrcTag, uint32_t>;
using PayloadType = tq::base::StrongId<PayloadTypeTag, uint8_t>;

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint16_t kOneByteProfile = 0xBEDE;  // RFC 8285 section 4.2
inline constexpr uint16_t kTwoByteProfile = 0x1000;  // RFC 8285 section 4.3, low 4 bits: appbits

// One element of the extension block. Under a profile other than the two RFC 8285 forms the
// whole block is kept as a single element with id 0.
struct Extension {
  uint8_t id = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Extension&) const = default;
};

struct Header {
  bool padding = false;
  bool marker = false;
  PayloadType payload_type{};
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  Ssrc ssrc{};
  std::vector<uint32_t> csrc;  // at most 15 are written
  bool extension = false;
  uint16_t extension_profile = 0;
  std::vector<Extension> extensions;
  // Padding bytes found inside the extension block when it was parsed (RFC 8285 allows them
  // between elements and at the end); written back so that a packet's size is kept.
  size_t extension_padding = 0;

  // The payload of the element with this id, if any.
  std::optional<std::span<const uint8_t>> get_extension(uint8_t id) const;
  // Sets or adds an element. Ids and lengths are checked against the block's profile; a
  // header without extensions takes the one-byte form when the element fits in it.
  Result<void> set_extension(uint8_t id, std::span<const uint8_t> payload);
  void remove_extension(uint8_t id);

  // Bytes of the extension block after its 4-byte head, before rounding up to 4.
  size_t extension_block_length() const;
  size_t marshal_size() const;
  void marshal_to(std::vector<uint8_t>& out) const;

  bool operator==(const Header&) const = default;
};

struct Packet {
  Header header;
  std::vector<uint8_t> payload;
  uint8_t padding_size = 0;  // RFC 3550 padding after the payload, including its count byte

  static Result<Packet> parse(std::span<const uint8_t> data);
  size_t marshal_size() const;
  std::vector<uint8_t> marshal() const;
  void marshal_to(std::vector<uint8_t>& out) const;

  bool operator==(const Packet&) const = default;
};

// Quick classification of a datagram already known to be RTP or RTCP (RFC 5761 section 4):
// payload types 64 to 95 in the second byte are RTCP packet types 192 to 223.
bool is_rtcp(std::span<const uint8_t> data);

}  // namespace rtc::rtp
