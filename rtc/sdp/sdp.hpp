#pragma once
// Session descriptions (RFC 8866): the parsed form keeps every line it understands as fields
// and every attribute, known or not, in order, so a description survives a parse and write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/common/error.hpp"

namespace rtc::sdp {

struct Attribute {
  std::string key;
  std::optional<std::string> value;  // nullopt for a property attribute ("a=rtcp-mux")
  bool operator==(const Attribute&) const = default;
};

struct Origin {
  std::string username = "-";
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string unicast_address = "0.0.0.0";
  bool operator==(const Origin&) const = default;
};

struct Connection {
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string address = "0.0.0.0";
  bool operator==(const Connection&) const = default;
};

struct Bandwidth {
  std::string type;  // "AS", "TIAS", "CT", ...
  uint64_t value = 0;
  bool operator==(const Bandwidth&) const = default;
};

struct Timing {
  uint64_t start = 0;
  uint64_t stop = 0;
  std::vector<std::string> repeats;  // "r=" lines, kept as text
  bool operator==(const Timing&) const = default;
};

// Shared by the session level and media sections.
class AttributeList {
 public:
  std::vector<Attribute> attributes;

  bool has(std::string_view key) const;
  // Value of the first attribute with this key (empty text for a property attribute).
  std::optional<std::string> value(std::string_view key) const;
  std::vector<std::string> values(std::string_view key) const;
  void add(std::string key, std::optional<std::string> value = std::nullopt);
  void remove(std::string_view key);
  bool operator==(const AttributeList&) const = default;
};

struct MediaDescription : AttributeList {
  std::string media;  // "audio", "video", "application"
  uint16_t port = 9;
  std::optional<uint16_t> port_count;
  std::string protocol;  // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::vector<std::string> formats;
  std::optional<std::string> information;
  std::optional<Connection> connection;
  std::vector<Bandwidth> bandwidths;
  std::optional<std::string> encryption_key;

  std::optional<std::string> mid() const { return value("mid"); }
  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription : AttributeList {
  unsigned version = 0;
  Origin origin;
  std::string session_name = "-";
  std::optional<std::string> information;
  std::optional<std::string> uri;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::optional<Connection> connection;
  std::vector<Bandwidth> bandwidths;
  std::vector<Timing> timings{Timing{}};
  std::optional<std::string> time_zones;
  std::optional<std::string> encryption_key;
  std::vector<MediaDescription> media;

  // The text with CR LF line ends.
  std::string marshal() const;
  bool operator==(const SessionDescription&) const = default;
};

// Accepts CR LF or LF line ends. Errors have kind kInvalidSdp.
Result<SessionDescription> parse_sdp(std::string_view text);

}  // namespace rtc::sdp
