/*
 * Cuts TCP byte streams back into messages and, for ICE-TCP, adds the length prefix on the way
 * out. Both unframers work alike: the caller appends what a read delivered, then takes; a cursor
 * passes over whole messages, and one erase at the end keeps the unfinished tail for the next
 * read. On a TURN stream the first byte decides how a message's length is found.
 */
#include "webrtc/peer_connection/transport/tcp_framing.hpp"

#include <fmt/format.h>

namespace webrtc {

namespace {
uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
}  // namespace

std::vector<std::vector<uint8_t>> IceTcpUnframer::take_frames() {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  while (buf_.size() - at >= 2) {
    size_t len = be16(buf_, at);
    // With 00 03 a b c 00 buffered, the first frame ends at 5; the lone 00 is half a prefix and
    // waits.
    if (buf_.size() - at < len + 2) break;
    out.emplace_back(buf_.begin() + static_cast<ptrdiff_t>(at + 2),
                     buf_.begin() + static_cast<ptrdiff_t>(at + 2 + len));
    at += len + 2;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(at));
  return out;
}

std::string TurnStreamFramingError::text() const {
  switch (kind) {
    case Kind::FirstByte:
      return fmt::format("TURN stream lost framing (first byte {:#04x})", first_byte);
    case Kind::NoMagicCookie:
      return "TURN stream lost framing (no STUN magic cookie)";
    case Kind::StunLength:
      return fmt::format("TURN stream lost framing (STUN length {} not a multiple of 4)",
                         stun_length);
  }
  return {};
}

TurnStreamUnframer::Output TurnStreamUnframer::take_messages() {
  Output out;
  size_t at = 0;
  while (at < buf_.size()) {
    size_t have = buf_.size() - at;
    uint8_t first = buf_[at];
    size_t need = 0;
    if (first >= 0x40 && first <= 0x7F) {
      // A length field of 5 rounds up to 8, so need is 12; the padding stays in the message handed
      // out.
      if (have < 4) break;
      // ChannelData over TCP is padded to a multiple of 4 (RFC 8656 section 12.5).
      need = 4 + ((static_cast<size_t>(be16(buf_, at + 2)) + 3) & ~size_t{3});
    } else if (first >= 0x80) {
      out.error = TurnStreamFramingError{TurnStreamFramingError::Kind::FirstByte, first, 0};
      break;
    } else {
      // Checked as soon as eight bytes are there, so a lost stream is reported without waiting for
      // a bogus length to fill.
      if (have >= 8 &&
          !std::equal(kCookie, kCookie + 4, buf_.begin() + static_cast<ptrdiff_t>(at + 4))) {
        out.error = TurnStreamFramingError{TurnStreamFramingError::Kind::NoMagicCookie, first, 0};
        break;
      }
      if (have < 4) break;
      uint16_t len = be16(buf_, at + 2);
      if (len % 4 != 0) {
        out.error = TurnStreamFramingError{TurnStreamFramingError::Kind::StunLength, first, len};
        break;
      }
      need = 20 + static_cast<size_t>(len);
    }
    if (have < need) break;
    out.messages.emplace_back(buf_.begin() + static_cast<ptrdiff_t>(at),
                              buf_.begin() + static_cast<ptrdiff_t>(at + need));
    at += need;
  }
  // After an error the offending bytes stay in front, so the stream cannot be resumed from this
  // buffer.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(at));
  return out;
}

std::optional<std::vector<uint8_t>> frame_ice_tcp(std::span<const uint8_t> payload) {
  if (payload.size() > 0xFFFF) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 2);
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace webrtc
