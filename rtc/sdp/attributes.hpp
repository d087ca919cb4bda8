#pragma once
// The WebRTC attributes of a description, read from and written to the generic attribute list:
// ICE (RFC 8839), DTLS (RFC 8122, 4145), BUNDLE (RFC 9143), RTP (RFC 8866, 4585, 8285, 5576,
// 8830) and SCTP (RFC 8841).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/sdp/sdp.hpp"

namespace rtc::sdp {

enum class Direction : uint8_t { kSendRecv, kSendOnly, kRecvOnly, kInactive };
enum class Setup : uint8_t { kActPass, kActive, kPassive, kHoldConn };

std::string_view to_string(Direction d);
std::optional<Direction> parse_direction(std::string_view text);
std::string_view to_string(Setup s);
std::optional<Setup> parse_setup(std::string_view text);

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AB:CD:..."
  bool operator==(const Fingerprint&) const = default;
};

struct Group {
  std::string semantics;  // "BUNDLE"
  std::vector<std::string> mids;
  bool operator==(const Group&) const = default;
};

struct RtpMap {
  uint8_t payload_type = 0;
  std::string encoding;
  uint32_t clock_rate = 0;
  std::optional<uint16_t> channels;
  bool operator==(const RtpMap&) const = default;
};

struct Fmtp {
  uint8_t payload_type = 0;
  std::string parameters;  // "level-asymmetry-allowed=1;packetization-mode=1;..."
  bool operator==(const Fmtp&) const = default;
};

struct RtcpFb {
  std::optional<uint8_t> payload_type;  // nullopt for "*"
  std::string type;                     // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;                // "pli", "fir", or empty
  bool operator==(const RtcpFb&) const = default;
};

struct ExtMap {
  uint16_t id = 0;
  std::optional<Direction> direction;
  std::string uri;
  std::string attributes;
  bool operator==(const ExtMap&) const = default;
};

struct Ssrc {
  uint32_t ssrc = 0;
  std::string attribute;  // "cname", "msid", ...
  std::optional<std::string> value;
  bool operator==(const Ssrc&) const = default;
};

struct SsrcGroup {
  std::string semantics;  // "FID", "SIM"
  std::vector<uint32_t> ssrcs;
  bool operator==(const SsrcGroup&) const = default;
};

struct Msid {
  std::string stream_id;
  std::optional<std::string> track_id;
  bool operator==(const Msid&) const = default;
};

// Parsers of single attribute values (the text after "a=key:").
Result<Fingerprint> parse_fingerprint(std::string_view value);
Result<Group> parse_group(std::string_view value);
Result<RtpMap> parse_rtpmap(std::string_view value);
Result<Fmtp> parse_fmtp(std::string_view value);
Result<RtcpFb> parse_rtcp_fb(std::string_view value);
Result<ExtMap> parse_extmap(std::string_view value);
Result<Ssrc> parse_ssrc(std::string_view value);
Result<SsrcGroup> parse_ssrc_group(std::string_view value);
Result<Msid> parse_msid(std::string_view value);

std::string to_value(const Fingerprint& f);
std::string to_value(const Group& g);
std::string to_value(const RtpMap& r);
std::string to_value(const Fmtp& f);
std::string to_value(const RtcpFb& f);
std::string to_value(const ExtMap& e);
std::string to_value(const Ssrc& s);
std::string to_value(const SsrcGroup& g);
std::string to_value(const Msid& m);

// Readers over a media section; attributes that do not parse are skipped (kept as text).
std::optional<Direction> direction(const MediaDescription& m);
std::optional<Setup> setup(const MediaDescription& m);
std::vector<Fingerprint> fingerprints(const AttributeList& list);
std::vector<RtpMap> rtpmaps(const MediaDescription& m);
std::vector<Fmtp> fmtps(const MediaDescription& m);
std::vector<RtcpFb> rtcp_fbs(const MediaDescription& m);
std::vector<ExtMap> extmaps(const AttributeList& list);
std::vector<Ssrc> ssrcs(const MediaDescription& m);
std::vector<SsrcGroup> ssrc_groups(const MediaDescription& m);
std::vector<Msid> msids(const MediaDescription& m);
std::vector<Group> groups(const SessionDescription& sd);
std::optional<uint16_t> sctp_port(const MediaDescription& m);
std::optional<uint64_t> max_message_size(const MediaDescription& m);
inline bool rtcp_mux(const MediaDescription& m) { return m.has("rtcp-mux"); }
inline bool rtcp_rsize(const MediaDescription& m) { return m.has("rtcp-rsize"); }
// Candidate lines of a section, parsed; lines that do not parse are skipped.
std::vector<ice::Candidate> candidates(const MediaDescription& m);
bool end_of_candidates(const MediaDescription& m);
void add_candidate(MediaDescription& m, const ice::Candidate& c);

// "trickle" among the whitespace-separated tokens of an "ice-options" attribute at session
// level or in any media section.
bool has_ice_option(const SessionDescription& sd, std::string_view option);

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const IceCredentials&) const = default;
};

// The session-level value, else the first media section without "inactive" that carries one,
// else the first "inactive" one; ufrag and pwd are looked up independently. Nullopt unless both
// are found.
std::optional<IceCredentials> ice_credentials(const SessionDescription& sd);

// The remote credentials set_remote_description adopts: every media section (or the session
// level) must agree. Errors, word for word:
//   "set_remote_description called with no ice-ufrag"
//   "set_remote_description called with no ice-pwd"
//   "set_remote_description called with multiple conflicting ice-ufrag values"
//   "set_remote_description called with multiple conflicting ice-pwd values"
Result<IceCredentials> remote_ice_credentials(const SessionDescription& sd);

}  // namespace rtc::sdp
