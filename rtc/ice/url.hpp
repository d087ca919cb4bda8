#pragma once
// ICE server URLs: stun, stuns (RFC 7064), turn, turns with "?transport=" (RFC 7065).

#include <cstdint>
#include <string>
#include <string_view>

#include "rtc/common/error.hpp"

namespace rtc::ice {

enum class SchemeType : uint8_t { kStun, kStuns, kTurn, kTurns };
enum class ProtoType : uint8_t { kUdp, kTcp, kUnknown };

struct Url {
  SchemeType scheme = SchemeType::kStun;
  std::string host;  // without brackets for IPv6
  uint16_t port = 3478;
  ProtoType proto = ProtoType::kUdp;
  std::string transport_text;  // the "?transport=" value as given, empty when absent
  std::string username;
  std::string password;

  bool is_secure() const { return scheme == SchemeType::kStuns || scheme == SchemeType::kTurns; }
  // "turn:host:port?transport=tcp"; IPv6 hosts in brackets.
  std::string to_string() const;
  bool operator==(const Url&) const = default;
};

// Parses one URL; the user name and credential belong to the server entry and are copied in.
// This is the one check of ICE server URLs, for records from outside too: schemes in any
// letter case, a host (reg-name, IPv4 or bracketed IPv6) and an optional port; TURN may add
// "?transport=" and a name; a STUN URL's '?' part is ignored; any "//" is refused.
Result<Url> parse_url(std::string_view text, std::string_view username = {},
                      std::string_view password = {});

}  // namespace rtc::ice
