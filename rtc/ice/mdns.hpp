#pragma once
// The small part of multicast DNS (RFC 6762) that ICE needs: asking for the address behind a
// ".local" candidate name and reading the answers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/common/net.hpp"

namespace rtc::ice {

inline const SocketAddress kMdnsGroupV4 = SocketAddress::v4({224, 0, 0, 251}, 5353);
inline const SocketAddress kMdnsGroupV6 =
    SocketAddress::v6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}, 5353);

struct MdnsRecord {
  std::string name;       // lower case, without the trailing dot
  SocketAddress address;  // port 0
  uint32_t ttl = 0;
  bool operator==(const MdnsRecord&) const = default;
};

// One query with questions for A and AAAA of `name` (QU bit clear: answers go to the group).
std::vector<uint8_t> build_mdns_query(std::string_view name);
// An answer carrying address records (used by tests and a responder).
std::vector<uint8_t> build_mdns_answer(std::span<const MdnsRecord> records);
// The A and AAAA records of a response; nullopt for a query or a malformed message.
std::optional<std::vector<MdnsRecord>> parse_mdns_response(std::span<const uint8_t> data);

}  // namespace rtc::ice
