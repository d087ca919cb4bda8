/*
 * Turns DCEP messages into bytes and back. An OPEN is a 12-byte header followed by label and
 * protocol, and an ACK is a single byte. Parsing is strict about length and type, and both
 * directions write a zero parameter for reliable channels.
 */
#include "rtc/datachannel/dcep.hpp"

#include "tq-base/bytes.hpp"

namespace rtc::datachannel {
namespace {

constexpr uint8_t kOpen = 0x03;
constexpr uint8_t kAck = 0x02;
constexpr uint8_t kUnorderedBit = 0x80;

}  // namespace

std::optional<DcepMessage> parse_dcep(std::span<const uint8_t> data) {
  tq::base::ByteReader r(data);
  auto type = r.u8();
  if (!type) return std::nullopt;
  if (*type == kAck) {
    if (!r.empty()) return std::nullopt;
    return DcepAck{};
  }
  if (*type != kOpen) return std::nullopt;
  auto channel_type = r.u8();
  auto priority = r.u16();
  auto parameter = r.u32();
  auto label_len = r.u16();
  auto protocol_len = r.u16();
  // Testing the last field covers them all: the two lengths need four bytes together, so if an
  // earlier read had run short, this one would have too.
  if (!protocol_len) return std::nullopt;
  DcepOpen open;
  open.ordered = (*channel_type & kUnorderedBit) == 0;
  // The top bit carries only the ordering, so it is masked off first: 0x81 is unordered with
  // limited retransmissions, 0x01 the same but ordered.
  switch (*channel_type & ~kUnorderedBit) {
    case 0x00:
      open.reliability = Reliability::kReliable;
      break;
    case 0x01:
      open.reliability = Reliability::kMaxRetransmits;
      break;
    case 0x02:
      open.reliability = Reliability::kMaxLifetime;
      break;
    default:
      return std::nullopt;
  }
  open.priority = *priority;
  open.reliability_parameter = open.reliability == Reliability::kReliable ? 0 : *parameter;
  auto label = r.bytes(*label_len);
  auto protocol = r.bytes(*protocol_len);
  // The lengths must use up the message exactly: a label of 3 and a protocol of 2 need 12 + 3 + 2
  // = 17 bytes, and an 18th makes it invalid.
  if (!label || !protocol || !r.empty()) return std::nullopt;
  open.label.assign(label->begin(), label->end());
  open.protocol.assign(protocol->begin(), protocol->end());
  return open;
}

std::vector<uint8_t> serialize_dcep(const DcepMessage& message) {
  std::vector<uint8_t> out;
  tq::base::ByteWriter w(out);
  if (std::holds_alternative<DcepAck>(message)) {
    w.u8(kAck);
    return out;
  }
  const auto& open = std::get<DcepOpen>(message);
  uint8_t type = open.reliability == Reliability::kReliable         ? 0x00
                 : open.reliability == Reliability::kMaxRetransmits ? 0x01
                                                                    : 0x02;
  if (!open.ordered) type |= kUnorderedBit;
  w.u8(kOpen);
  w.u8(type);
  w.u16(open.priority);
  w.u32(open.reliability == Reliability::kReliable ? 0 : open.reliability_parameter);
  // The cast keeps just the low 16 bits, so the length matches the bytes written below only within
  // the limit the header sets.
  w.u16(static_cast<uint16_t>(open.label.size()));
  w.u16(static_cast<uint16_t>(open.protocol.size()));
  w.bytes({reinterpret_cast<const uint8_t*>(open.label.data()), open.label.size()});
  w.bytes({reinterpret_cast<const uint8_t*>(open.protocol.data()), open.protocol.size()});
  return out;
}

}  // namespace rtc::datachannel
