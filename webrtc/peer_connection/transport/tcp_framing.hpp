#pragma once
// The two framings of the driver's TCP streams, as pure reassembly buffers: ICE-TCP's two-byte
// length prefix (RFC 4571) and TURN over TCP, where STUN messages and ChannelData follow each
// other with only their own headers to delimit them (RFC 8656 section 12.5).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace webrtc {

class IceTcpUnframer {
 public:
  void append(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  // Every complete frame in the buffer, in order; a partial one stays.
  std::vector<std::vector<uint8_t>> take_frames();
  size_t buffered() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

struct TurnStreamFramingError {
  enum class Kind : uint8_t { FirstByte, NoMagicCookie, StunLength };
  Kind kind = Kind::FirstByte;
  uint8_t first_byte = 0;
  uint16_t stun_length = 0;
  std::string text() const;
};

class TurnStreamUnframer {
 public:
  void append(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  struct Output {
    std::vector<std::vector<uint8_t>> messages;  // those before a framing error too
    std::optional<TurnStreamFramingError> error;
  };
  Output take_messages();
  size_t buffered() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

// The two-byte length and the payload, or nothing when the payload does not fit the prefix.
std::optional<std::vector<uint8_t>> frame_ice_tcp(std::span<const uint8_t> payload);

}  // namespace webrtc
