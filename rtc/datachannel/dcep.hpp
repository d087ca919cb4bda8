#pragma once
// The Data Channel Establishment Protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK,
// carried on the channel's own stream with PPID 50.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace rtc::datachannel {

enum class Reliability : uint8_t { kReliable, kMaxRetransmits, kMaxLifetime };

struct DcepOpen {
  bool ordered = true;
  Reliability reliability = Reliability::kReliable;
  uint32_t reliability_parameter = 0;  // retransmissions, or lifetime in milliseconds
  uint16_t priority = 0;
  std::string label;
  std::string protocol;
  bool operator==(const DcepOpen&) const = default;
};

struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// nullopt for an unknown message or channel type, or lengths that do not match the bytes.
std::optional<DcepMessage> parse_dcep(std::span<const uint8_t> data);
// Label and protocol must be at most 65,535 bytes each.
std::vector<uint8_t> serialize_dcep(const DcepMessage& message);

}  // namespace rtc::datachannel
