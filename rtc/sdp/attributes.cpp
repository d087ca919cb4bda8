/*
 * Turns the text values of SDP attributes into typed structs and back. The parse_ functions take
 * one value, cut it into fields and answer with a struct or a kInvalidSdp error; the to_value
 * overloads write such a struct out again. The plural readers run a parser over a whole attribute
 * list through collect, which drops failures, so a caller that needs to know why a value was
 * refused must call the parser itself. The ICE credential lookups at the end work on raw attribute
 * text across the session level and the media sections. No state is kept between calls, and the
 * structs own their strings, so they outlive the text they came from.
 */
#include "rtc/sdp/attributes.hpp"

#include "rtc/common/text.hpp"
#include "tq-base/log.hpp"
#include "tq-base/text.hpp"

namespace rtc::sdp {
namespace {

// Gives the value parsers one error kind and one message form. The value comes from the remote
// side, so it goes through peer_text before it enters the message.
tq::Unexpected<Error> bad(std::string_view what, std::string_view value) {
  return fail(ErrorKind::kInvalidSdp,
              "invalid " + std::string(what) + ": " + tq::base::peer_text(value, 80));
}

using text::split;

template <class T>
std::optional<T> number(std::string_view text) {
  return text::parse_unsigned<T>(text);
}

std::optional<uint8_t> payload_type(std::string_view text) {
  // Read as a wider type first, so that the 127 limit is an explicit check: RTP payload types have
  // seven bits. "96" passes, while "300" is read as a number and then refused.
  auto v = number<unsigned>(text);
  if (!v || *v > 127) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

// The parser may return a Result or an optional, since the loop needs just a truth test and a
// dereference. Attributes without a value never reach the parser, and the results keep the order
// of the list.
template <class T, class F>
std::vector<T> collect(const AttributeList& list, std::string_view key, F parse) {
  std::vector<T> out;
  for (const auto& a : list.attributes)
    if (a.key == key && a.value)
      if (auto v = parse(*a.value)) out.push_back(std::move(*v));
  return out;
}

}  // namespace

std::string_view to_string(Direction d) {
  switch (d) {
    case Direction::kSendRecv:
      return "sendrecv";
    case Direction::kSendOnly:
      return "sendonly";
    case Direction::kRecvOnly:
      return "recvonly";
    case Direction::kInactive:
      return "inactive";
  }
  // Reached just for a value outside the enumerators. The switch has no default case, so a
  // compiler can warn when a new enumerator is not handled.
  return "sendrecv";
}

// The match is exact and case-sensitive, and nullopt doubles as "not a direction": direction()
// relies on that to pick direction attributes out from among unrelated ones.
std::optional<Direction> parse_direction(std::string_view text) {
  if (text == "sendrecv") return Direction::kSendRecv;
  if (text == "sendonly") return Direction::kSendOnly;
  if (text == "recvonly") return Direction::kRecvOnly;
  if (text == "inactive") return Direction::kInactive;
  return std::nullopt;
}

std::string_view to_string(Setup s) {
  switch (s) {
    case Setup::kActPass:
      return "actpass";
    case Setup::kActive:
      return "active";
    case Setup::kPassive:
      return "passive";
    case Setup::kHoldConn:
      return "holdconn";
  }
  return "actpass";
}

std::optional<Setup> parse_setup(std::string_view text) {
  if (text == "actpass") return Setup::kActPass;
  if (text == "active") return Setup::kActive;
  if (text == "passive") return Setup::kPassive;
  if (text == "holdconn") return Setup::kHoldConn;
  return std::nullopt;
}

// Expects exactly an algorithm and a value. The algorithm is lowercased so that "SHA-256" and
// "sha-256" compare equal, while the value keeps its case. The loop checks characters alone, not
// length or grouping: "AB:CD" passes and "ZZ" does not.
Result<Fingerprint> parse_fingerprint(std::string_view value) {
  auto f = split(value);
  if (f.size() != 2) return bad("fingerprint", value);
  std::string algorithm = tq::base::ascii_lower(f[0]);
  // The cast matters because isxdigit has undefined behaviour for a negative char, which a byte
  // above 127 can be.
  for (char c : f[1])
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':') return bad("fingerprint", value);
  return Fingerprint{algorithm, std::string(f[1])};
}

// A group with semantics but no mids is accepted and gives an empty list.
Result<Group> parse_group(std::string_view value) {
  auto f = split(value);
  if (f.empty()) return bad("group", value);
  Group g{std::string(f[0]), {}};
  for (size_t i = 1; i < f.size(); ++i) g.mids.emplace_back(f[i]);
  return g;
}

// For "111 opus/48000/2" the first split gives "111" and "opus/48000/2", the second gives "opus",
// "48000" and "2". The channel part may be missing, the clock rate may not: "96 H264" is refused.
Result<RtpMap> parse_rtpmap(std::string_view value) {
  auto f = split(value);
  if (f.size() != 2) return bad("rtpmap", value);
  auto pt = payload_type(f[0]);
  auto parts = split(f[1], '/');
  if (!pt || parts.size() < 2 || parts.size() > 3) return bad("rtpmap", value);
  auto clock = number<uint32_t>(parts[1]);
  if (!clock) return bad("rtpmap", value);
  // Channels stay nullopt when the text has none, rather than becoming 1, so to_value writes the
  // same form back.
  RtpMap r{*pt, std::string(parts[0]), *clock, std::nullopt};
  if (parts.size() == 3) {
    auto ch = number<uint16_t>(parts[2]);
    if (!ch) return bad("rtpmap", value);
    r.channels = *ch;
  }
  return r;
}

// Cut at the first space instead of split into fields, so that spaces inside the parameters
// survive unchanged.
Result<Fmtp> parse_fmtp(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return bad("fmtp", value);
  auto pt = payload_type(value.substr(0, space));
  if (!pt) return bad("fmtp", value);
  return Fmtp{*pt, std::string(value.substr(space + 1))};
}

Result<RtcpFb> parse_rtcp_fb(std::string_view value) {
  auto f = split(value);
  if (f.size() < 2 || f.size() > 3) return bad("rtcp-fb", value);
  RtcpFb fb;
  // An empty payload_type means "*", so a number that fails to parse has to be an error here;
  // otherwise a bad value would pass for the wildcard.
  if (f[0] != "*") {
    fb.payload_type = payload_type(f[0]);
    if (!fb.payload_type) return bad("rtcp-fb", value);
  }
  fb.type = std::string(f[1]);
  if (f.size() == 3) fb.parameter = std::string(f[2]);
  return fb;
}

// In "4/recvonly urn:x:y ext" the first field holds the id and an optional direction, the second
// the URI, and what follows the URI is kept as one text. An unknown direction such as "1/sideways"
// fails the whole value.
Result<ExtMap> parse_extmap(std::string_view value) {
  auto f = split(value);
  if (f.size() < 2) return bad("extmap", value);
  ExtMap e;
  auto id_text = f[0];
  if (auto slash = id_text.find('/'); slash != std::string_view::npos) {
    e.direction = parse_direction(id_text.substr(slash + 1));
    if (!e.direction) return bad("extmap", value);
    id_text = id_text.substr(0, slash);
  }
  auto id = number<uint16_t>(id_text);
  // The id is read as 16 bits and then limited to 1 through 255, so 0 and 256 are both refused
  // here.
  if (!id || *id == 0 || *id > 255) return bad("extmap", value);
  e.id = *id;
  e.uri = std::string(f[1]);
  auto uri_end = value.find(f[1]) + f[1].size();
  // With nothing after the URI, uri_end equals the size and the attributes stay empty. The test
  // also keeps uri_end + 1 within the bounds that substr accepts.
  if (uri_end < value.size()) e.attributes = std::string(value.substr(uri_end + 1));
  return e;
}

// Cuts at the first space, then at the first colon after it: "1111 msid:stream1 track1" becomes
// ssrc 1111, attribute "msid" and value "stream1 track1". Without a colon the value stays nullopt,
// which to_value needs to leave the colon out.
Result<Ssrc> parse_ssrc(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return bad("ssrc", value);
  auto ssrc = number<uint32_t>(value.substr(0, space));
  if (!ssrc) return bad("ssrc", value);
  auto rest = value.substr(space + 1);
  Ssrc s{*ssrc, {}, std::nullopt};
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    s.attribute = std::string(rest.substr(0, colon));
    s.value = std::string(rest.substr(colon + 1));
  } else {
    s.attribute = std::string(rest);
  }
  // Catches an empty name, as in "42 " or "42 :x", which both get past the cuts above.
  if (s.attribute.empty()) return bad("ssrc", value);
  return s;
}

// Needs the semantics and at least one SSRC. A single bad number refuses the whole group, so a
// partial group is never returned.
Result<SsrcGroup> parse_ssrc_group(std::string_view value) {
  auto f = split(value);
  if (f.size() < 2) return bad("ssrc-group", value);
  SsrcGroup g{std::string(f[0]), {}};
  for (size_t i = 1; i < f.size(); ++i) {
    auto s = number<uint32_t>(f[i]);
    if (!s) return bad("ssrc-group", value);
    g.ssrcs.push_back(*s);
  }
  return g;
}

Result<Msid> parse_msid(std::string_view value) {
  auto f = split(value);
  if (f.empty() || f.size() > 2) return bad("msid", value);
  Msid m{std::string(f[0]), std::nullopt};
  if (f.size() == 2) m.track_id = std::string(f[1]);
  return m;
}

// The to_value overloads join fields with single spaces and do not check them; a field that is set
// by hand must already be valid for its place.
std::string to_value(const Fingerprint& f) { return f.algorithm + " " + f.value; }
std::string to_value(const Group& g) {
  std::string out = g.semantics;
  for (const auto& m : g.mids) out += " " + m;
  return out;
}
std::string to_value(const RtpMap& r) {
  std::string out =
      std::to_string(r.payload_type) + " " + r.encoding + "/" + std::to_string(r.clock_rate);
  if (r.channels) out += "/" + std::to_string(*r.channels);
  return out;
}
std::string to_value(const Fmtp& f) { return std::to_string(f.payload_type) + " " + f.parameters; }
std::string to_value(const RtcpFb& f) {
  std::string out = f.payload_type ? std::to_string(*f.payload_type) : "*";
  out += " " + f.type;
  // An empty parameter is left out together with its space, so "96 nack" does not gain a trailing
  // blank.
  if (!f.parameter.empty()) out += " " + f.parameter;
  return out;
}
std::string to_value(const ExtMap& e) {
  std::string out = std::to_string(e.id);
  if (e.direction) out += "/" + std::string(to_string(*e.direction));
  out += " " + e.uri;
  if (!e.attributes.empty()) out += " " + e.attributes;
  return out;
}
std::string to_value(const Ssrc& s) {
  std::string out = std::to_string(s.ssrc) + " " + s.attribute;
  if (s.value) out += ":" + *s.value;
  return out;
}
std::string to_value(const SsrcGroup& g) {
  std::string out = g.semantics;
  for (auto s : g.ssrcs) out += " " + std::to_string(s);
  return out;
}
std::string to_value(const Msid& m) {
  return m.track_id ? m.stream_id + " " + *m.track_id : m.stream_id;
}

// Directions are property attributes, so the key itself is parsed and entries with a value are
// passed over. The first match wins; nullopt means the section names none, and the choice of a
// default is left to the caller.
std::optional<Direction> direction(const MediaDescription& m) {
  for (const auto& a : m.attributes)
    if (!a.value)
      if (auto d = parse_direction(a.key)) return d;
  return std::nullopt;
}

// An absent attribute and an unknown setup value both give nullopt, so a caller cannot tell them
// apart here.
std::optional<Setup> setup(const MediaDescription& m) {
  auto v = m.value("setup");
  return v ? parse_setup(*v) : std::nullopt;
}

std::vector<Fingerprint> fingerprints(const AttributeList& list) {
  return collect<Fingerprint>(list, "fingerprint", parse_fingerprint);
}
std::vector<RtpMap> rtpmaps(const MediaDescription& m) {
  return collect<RtpMap>(m, "rtpmap", parse_rtpmap);
}
std::vector<Fmtp> fmtps(const MediaDescription& m) { return collect<Fmtp>(m, "fmtp", parse_fmtp); }
std::vector<RtcpFb> rtcp_fbs(const MediaDescription& m) {
  return collect<RtcpFb>(m, "rtcp-fb", parse_rtcp_fb);
}
std::vector<ExtMap> extmaps(const AttributeList& list) {
  return collect<ExtMap>(list, "extmap", parse_extmap);
}
std::vector<Ssrc> ssrcs(const MediaDescription& m) { return collect<Ssrc>(m, "ssrc", parse_ssrc); }
std::vector<SsrcGroup> ssrc_groups(const MediaDescription& m) {
  return collect<SsrcGroup>(m, "ssrc-group", parse_ssrc_group);
}
std::vector<Msid> msids(const MediaDescription& m) { return collect<Msid>(m, "msid", parse_msid); }
std::vector<Group> groups(const SessionDescription& sd) {
  return collect<Group>(sd, "group", parse_group);
}

std::optional<uint16_t> sctp_port(const MediaDescription& m) {
  auto v = m.value("sctp-port");
  return v ? number<uint16_t>(*v) : std::nullopt;
}

std::optional<uint64_t> max_message_size(const MediaDescription& m) {
  auto v = m.value("max-message-size");
  return v ? number<uint64_t>(*v) : std::nullopt;
}

std::vector<ice::Candidate> candidates(const MediaDescription& m) {
  return collect<ice::Candidate>(m, "candidate", [](const std::string& v) {
    auto c = ice::parse_candidate(v);
    return c ? std::optional<ice::Candidate>(std::move(*c)) : std::nullopt;
  });
}

bool end_of_candidates(const MediaDescription& m) { return m.has("end-of-candidates"); }

void add_candidate(MediaDescription& m, const ice::Candidate& c) {
  m.add("candidate", ice::to_sdp_value(c));
}

// Compares whole tokens: "trickle renomination" contains "trickle" but not "trick".
bool has_ice_option(const SessionDescription& sd, std::string_view option) {
  auto in = [&](const AttributeList& list) {
    // The vector returned by values() lives until the loop ends, which keeps the views made by
    // split valid while they are compared.
    for (const auto& v : list.values("ice-options"))
      for (auto token : split(v))
        if (token == option) return true;
    return false;
  };
  if (in(sd)) return true;
  for (const auto& m : sd.media)
    if (in(m)) return true;
  return false;
}

std::optional<IceCredentials> ice_credentials(const SessionDescription& sd) {
  // Runs once per key, so the ufrag may come from the session level and the pwd from a media
  // section. Inactive sections are searched in a second pass, after the others have yielded
  // nothing.
  auto find = [&](std::string_view key) -> std::optional<std::string> {
    if (auto v = sd.value(key)) return v;
    for (const auto& m : sd.media)
      if (!m.has("inactive"))
        if (auto v = m.value(key)) return v;
    for (const auto& m : sd.media)
      if (m.has("inactive"))
        if (auto v = m.value(key)) return v;
    return std::nullopt;
  };
  auto ufrag = find("ice-ufrag");
  auto pwd = find("ice-pwd");
  if (!ufrag || !pwd) return std::nullopt;
  return IceCredentials{*ufrag, *pwd};
}

// Stricter than ice_credentials: sections marked "inactive" count like the rest, and a
// disagreement is an error instead of being settled by order. Conflicts are found inside the loop,
// so they are reported ahead of a missing value.
Result<IceCredentials> remote_ice_credentials(const SessionDescription& sd) {
  std::optional<std::string> ufrag = sd.value("ice-ufrag");
  std::optional<std::string> pwd = sd.value("ice-pwd");
  for (const auto& m : sd.media) {
    if (auto u = m.value("ice-ufrag")) {
      if (ufrag && *ufrag != *u)
        return fail(ErrorKind::kInvalidSdp,
                    "set_remote_description called with multiple conflicting ice-ufrag values");
      // The value becomes the reference for the sections that follow. As the session-level value
      // is the first reference, a section that differs from it is also a conflict.
      ufrag = u;
    }
    if (auto p = m.value("ice-pwd")) {
      if (pwd && *pwd != *p)
        return fail(ErrorKind::kInvalidSdp,
                    "set_remote_description called with multiple conflicting ice-pwd values");
      pwd = p;
    }
  }
  // An attribute present without text reads as an empty string, and it counts as missing here.
  if (!ufrag || ufrag->empty())
    return fail(ErrorKind::kInvalidSdp, "set_remote_description called with no ice-ufrag");
  if (!pwd || pwd->empty())
    return fail(ErrorKind::kInvalidSdp, "set_remote_description called with no ice-pwd");
  return IceCredentials{*ufrag, *pwd};
}

}  // namespace rtc::sdp
