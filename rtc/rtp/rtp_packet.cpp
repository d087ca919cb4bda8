/*
 * Reads RTP packets from bytes into owned fields and writes them back. Parsing goes through the
 * fixed header, the CSRC list, the extension block and the trailing padding in that order, since
 * each part starts where the one before it ends. Writing follows the same order and appends to the
 * caller's buffer. The size methods must use the same limits and rounding as the writers, because
 * the extension length field and the buffer reservation are computed from them.
 */
#include "rtc/rtp/rtp_packet.hpp"

#include <algorithm>

#include "tq-base/bytes.hpp"

namespace rtc::rtp {
namespace {

Result<void> parse_extensions(Header& h, std::span<const uint8_t> block) {
  if (h.extension_profile == kOneByteProfile) {
    size_t i = 0;
    while (i < block.size()) {
      uint8_t b = block[i];
      if (b == 0) {  // padding
        ++h.extension_padding;
        ++i;
        continue;
      }
      uint8_t id = b >> 4;
      // The low four bits hold the length minus one, so 0x12 is id 1 with 3 bytes and an empty
      // element cannot be expressed.
      size_t len = (b & 0x0F) + 1u;
      if (id == 15) {  // RFC 8285 4.2: stop parsing, the rest is ignored
        // The unread tail counts as padding, so the block keeps its length when written, with
        // zeros in that place.
        h.extension_padding += block.size() - i;
        break;
      }
      if (i + 1 + len > block.size())
        return fail(ErrorKind::kProtocol, "RTP header extension too short");
      h.extensions.push_back({id,
                              {block.begin() + static_cast<long>(i + 1),
                               block.begin() + static_cast<long>(i + 1 + len)}});
      i += 1 + len;
    }
  } else if ((h.extension_profile & 0xFFF0) == kTwoByteProfile) {
    // The low four profile bits are masked out of the test above but stay in the stored profile,
    // so they survive rewriting.
    size_t i = 0;
    while (i < block.size()) {
      uint8_t id = block[i];
      if (id == 0) {
        ++h.extension_padding;
        ++i;
        continue;
      }
      // The length byte must be known to exist before it is read; an id may be the last byte of
      // the block.
      if (i + 2 > block.size()) return fail(ErrorKind::kProtocol, "RTP header extension too short");
      size_t len = block[i + 1];
      if (i + 2 + len > block.size())
        return fail(ErrorKind::kProtocol, "RTP header extension too short");
      h.extensions.push_back({id,
                              {block.begin() + static_cast<long>(i + 2),
                               block.begin() + static_cast<long>(i + 2 + len)}});
      i += 2 + len;
    }
  } else {
    h.extensions.push_back({0, {block.begin(), block.end()}});
  }
  return {};
}

}  // namespace

// The returned span points into this header's storage, so changing or removing the element can
// leave it dangling. With duplicate ids the first element wins.
std::optional<std::span<const uint8_t>> Header::get_extension(uint8_t id) const {
  if (!extension) return std::nullopt;
  for (const auto& e : extensions)
    if (e.id == id) return std::span<const uint8_t>(e.payload);
  return std::nullopt;
}

Result<void> Header::set_extension(uint8_t id, std::span<const uint8_t> payload) {
  if (!extension) {
    extension = true;
    // The profile is chosen only here. Later calls must fit it: once a block is one-byte, a
    // 17-byte payload is refused rather than the block being converted.
    extension_profile =
        (id <= 14 && !payload.empty() && payload.size() <= 16) ? kOneByteProfile : kTwoByteProfile;
  }
  if (extension_profile == kOneByteProfile) {
    if (id < 1 || id > 14)
      return fail(ErrorKind::kInvalidParameter,
                  "header extension id must be between 1 and 14 for RFC 5285 one byte extensions");
    if (payload.empty() || payload.size() > 16)
      return fail(
          ErrorKind::kInvalidParameter,
          "header extension payload must be 16bytes or less for RFC 5285 one byte extensions");
  } else if ((extension_profile & 0xFFF0) == kTwoByteProfile) {
    if (id < 1)
      return fail(ErrorKind::kInvalidParameter,
                  "header extension id must be between 1 and 255 for RFC 5285 two byte extensions");
    if (payload.size() > 255)
      return fail(
          ErrorKind::kInvalidParameter,
          "header extension payload must be 255bytes or less for RFC 5285 two byte extensions");
  } else if (id != 0) {
    return fail(ErrorKind::kInvalidParameter, "extension id must be 0 for non-RFC 5285 extensions");
  }
  for (auto& e : extensions) {
    if (e.id == id) {
      e.payload.assign(payload.begin(), payload.end());
      return {};
    }
  }
  extensions.push_back({id, {payload.begin(), payload.end()}});
  return {};
}

// Removes every element with this id. The extension flag and profile stay set, so a header that
// loses its last element still writes the 4-byte extension head.
void Header::remove_extension(uint8_t id) {
  std::erase_if(extensions, [id](const Extension& e) { return e.id == id; });
}

size_t Header::extension_block_length() const {
  size_t n = extension_padding;
  // Bytes in front of each payload: a shared id and length byte, separate id and length bytes, or
  // nothing for a foreign profile.
  size_t per = extension_profile == kOneByteProfile              ? 1
               : (extension_profile & 0xFFF0) == kTwoByteProfile ? 2
                                                                 : 0;
  for (const auto& e : extensions) n += per + e.payload.size();
  return n;
}

size_t Header::marshal_size() const {
  size_t n = kHeaderSize + 4 * std::min<size_t>(csrc.size(), 15);
  // The block is padded to whole 32-bit words: 5 bytes of elements take 8, plus 4 for the profile
  // and word count.
  if (extension) n += 4 + (extension_block_length() + 3) / 4 * 4;
  return n;
}

void Header::marshal_to(std::vector<uint8_t>& out) const {
  tq::base::ByteWriter w(out);
  w.u8(static_cast<uint8_t>(2u << 6 | (padding ? 0x20u : 0u) | (extension ? 0x10u : 0u) |
                            std::min<size_t>(csrc.size(), 15)));
  w.u8(static_cast<uint8_t>((marker ? 0x80u : 0u) | (payload_type.value() & 0x7F)));
  w.u16(sequence_number);
  w.u32(timestamp);
  w.u32(ssrc.value());
  for (size_t i = 0; i < csrc.size() && i < 15; ++i) w.u32(csrc[i]);
  if (!extension) return;
  size_t block = extension_block_length();
  size_t words = (block + 3) / 4;
  w.u16(extension_profile);
  w.u16(static_cast<uint16_t>(words));
  size_t start = w.size();
  for (const auto& e : extensions) {
    if (extension_profile == kOneByteProfile) {
      // Stores length minus one, which relies on the 1 to 16 byte limit checked by
      // set_extension().
      w.u8(static_cast<uint8_t>(e.id << 4 | ((e.payload.size() - 1) & 0x0F)));
    } else if ((extension_profile & 0xFFF0) == kTwoByteProfile) {
      w.u8(e.id);
      w.u8(static_cast<uint8_t>(e.payload.size()));
    }
    w.bytes(e.payload);
  }
  // Fills up to the announced word count. This covers both the recorded padding and the rounding,
  // so padding once found between elements ends up after them.
  w.zeros(words * 4 - (w.size() - start));
}

Result<Packet> Packet::parse(std::span<const uint8_t> data) {
  tq::base::ByteReader r(data);
  // This check is what allows the fixed-header reads below to be dereferenced without testing each
  // one.
  if (data.size() < kHeaderSize) return fail(ErrorKind::kProtocol, "RTP header size insufficient");
  uint8_t b0 = *r.u8();
  uint8_t b1 = *r.u8();
  if (b0 >> 6 != 2) return fail(ErrorKind::kProtocol, "RTP version must be 2");
  Packet p;
  Header& h = p.header;
  h.padding = (b0 & 0x20) != 0;
  h.extension = (b0 & 0x10) != 0;
  h.marker = (b1 & 0x80) != 0;
  h.payload_type = PayloadType(b1 & 0x7F);
  h.sequence_number = *r.u16();
  h.timestamp = *r.u32();
  h.ssrc = Ssrc(*r.u32());
  for (int i = 0; i < (b0 & 0x0F); ++i) {
    auto c = r.u32();
    if (!c) return fail(ErrorKind::kProtocol, "RTP header size insufficient for CSRC list");
    h.csrc.push_back(*c);
  }
  if (h.extension) {
    auto profile = r.u16();
    auto words = r.u16();
    if (!profile || !words)
      return fail(ErrorKind::kProtocol, "RTP header size insufficient for extension");
    auto block = r.bytes(size_t{*words} * 4);
    if (!block) return fail(ErrorKind::kProtocol, "RTP header size insufficient for extension");
    h.extension_profile = *profile;
    TQ_TRY(parse_extensions(h, *block));
  }
  auto rest = r.rest();
  if (h.padding) {
    if (rest.empty()) return fail(ErrorKind::kProtocol, "RTP padding size insufficient");
    // The last byte counts the padding including itself, so 0 is impossible and the count may at
    // most equal what remains, leaving an empty payload.
    p.padding_size = rest.back();
    if (p.padding_size == 0 || p.padding_size > rest.size())
      return fail(ErrorKind::kProtocol, "RTP padding size invalid");
    rest = rest.first(rest.size() - p.padding_size);
  }
  p.payload.assign(rest.begin(), rest.end());
  return p;
}

size_t Packet::marshal_size() const {
  return header.marshal_size() + payload.size() + (header.padding ? padding_size : 0);
}

void Packet::marshal_to(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + marshal_size());
  size_t start = out.size();
  header.marshal_to(out);
  bool padded = header.padding && padding_size > 0;
  // A padding bit without padding bytes would make a reader take the last payload byte as a count.
  // The index is start because the buffer may already hold other data.
  if (!padded) out[start] &= static_cast<uint8_t>(~0x20u);
  out.insert(out.end(), payload.begin(), payload.end());
  if (padded) {
    // A padding size of 3 is written as 00 00 03.
    out.insert(out.end(), padding_size - 1u, 0);
    out.push_back(padding_size);
  }
}

std::vector<uint8_t> Packet::marshal() const {
  std::vector<uint8_t> out;
  marshal_to(out);
  return out;
}

// The marker bit is part of the compared byte: marker with payload type 72 gives 200 and counts as
// RTCP, while marker with type 96 gives 224 and does not.
bool is_rtcp(std::span<const uint8_t> data) {
  return data.size() >= 2 && data[1] >= 192 && data[1] <= 223;
}

}  // namespace rtc::rtp
