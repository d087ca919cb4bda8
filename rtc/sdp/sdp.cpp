/*
 * Reads a session description from text into structs and writes it back. parse_sdp walks the text
 * line by line; lines go to the session until the first "m=" and from then on to the newest media
 * section, and the first malformed line ends the parse with an error. Attributes are merely cut
 * into key and value here, so unknown ones pass through in their order. marshal writes the fields
 * in a fixed sequence, which means that lines given in another order come back rearranged. The
 * AttributeList methods serve both levels, since the session and the media sections derive from
 * it.
 */
#include "rtc/sdp/sdp.hpp"

#include "rtc/common/text.hpp"
#include "tq-base/log.hpp"

namespace rtc::sdp {
namespace {

// Quotes the offending line in the message after passing it through peer_text, because the text
// comes from the other side.
tq::Unexpected<Error> bad(std::string_view what, std::string_view line) {
  return fail(ErrorKind::kInvalidSdp, std::string(what) + ": " + tq::base::peer_text(line, 80));
}

std::vector<std::string_view> fields(std::string_view text) { return text::split(text); }

template <class T>
std::optional<T> number(std::string_view text) {
  return text::parse_unsigned<T>(text);
}

// Exactly three fields are needed, so "IN IP4" without an address gives nullopt, which the caller
// turns into an error.
std::optional<Connection> parse_connection(std::string_view v) {
  auto f = fields(v);
  if (f.size() != 3) return std::nullopt;
  return Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

std::optional<Bandwidth> parse_bandwidth(std::string_view v) {
  auto colon = v.find(':');
  // A colon at position 0 would mean an empty type. For "AS:2500" the colon is at 2, the type is
  // "AS" and the value 2500.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto value = number<uint64_t>(v.substr(colon + 1));
  if (!value) return std::nullopt;
  return Bandwidth{std::string(v.substr(0, colon)), *value};
}

// Just the first colon separates, so a value such as "sha-256 D2:FA" keeps its own colons. "mid:"
// gives an empty value and "mid" gives nullopt; write_attributes needs that difference to put the
// colon back.
Attribute parse_attribute(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return Attribute{std::string(v), std::nullopt};
  return Attribute{std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
}

void write_connection(std::string& out, const Connection& c) {
  out += "c=" + c.network_type + " " + c.address_type + " " + c.address + "\r\n";
}

void write_attributes(std::string& out, const AttributeList& list) {
  for (const auto& a : list.attributes) {
    out += "a=" + a.key;
    if (a.value) out += ":" + *a.value;
    out += "\r\n";
  }
}

}  // namespace

bool AttributeList::has(std::string_view key) const {
  for (const auto& a : attributes)
    if (a.key == key) return true;
  return false;
}

std::optional<std::string> AttributeList::value(std::string_view key) const {
  for (const auto& a : attributes)
    if (a.key == key) return a.value.value_or("");
  return std::nullopt;
}

// Gives one entry per occurrence, in list order, with empty text for those without a value. Copies
// are returned, so the result stays valid when the list changes.
std::vector<std::string> AttributeList::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& a : attributes)
    if (a.key == key) out.push_back(a.value.value_or(""));
  return out;
}

void AttributeList::add(std::string key, std::optional<std::string> value) {
  attributes.push_back(Attribute{std::move(key), std::move(value)});
}

// Removes every attribute with the key, not just the first, and keeps the order of the rest.
void AttributeList::remove(std::string_view key) {
  std::erase_if(attributes, [&](const Attribute& a) { return a.key == key; });
}

Result<SessionDescription> parse_sdp(std::string_view text) {
  SessionDescription sd;
  // A new description starts with one default timing. Without this clear, the parsed "t=" lines
  // would be added after it.
  sd.timings.clear();
  // Marks the level: null while session lines are read, then the newest media section. It is never
  // reset to null, so there is no way back to the session level.
  MediaDescription* m = nullptr;
  bool seen_version = false, seen_origin = false, seen_name = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a line end. Then end is the text size, pos becomes one past it and
    // the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped wherever they occur, so a text made up of nothing else ends as
    // "empty SDP" below.
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return bad("invalid SDP line", line);
    char type = line[0];
    std::string_view v = line.substr(2);
    // Nothing may come before "v=0". Neither switch has a case for 'v', so a second version line
    // is refused further down.
    if (!seen_version) {
      if (type != 'v') return bad("SDP must begin with v=", line);
      if (v != "0") return bad("unsupported SDP version", line);
      seen_version = true;
      continue;
    }
    if (m == nullptr) {
      switch (type) {
        case 'o': {
          auto f = fields(v);
          // The field count is tested before indexing, and a wrong count becomes nullopt, so one
          // check covers both the count and the numbers.
          auto id = f.size() == 6 ? number<uint64_t>(f[1]) : std::nullopt;
          auto version = f.size() == 6 ? number<uint64_t>(f[2]) : std::nullopt;
          if (!id || !version) return bad("invalid origin", line);
          sd.origin = Origin{std::string(f[0]), *id, *version, std::string(f[3]), std::string(f[4]),
                             std::string(f[5])};
          seen_origin = true;
          break;
        }
        // Lines stored in a single field, such as "s=", "i=" or "u=", overwrite an earlier one:
        // the last wins.
        case 's':
          sd.session_name = std::string(v);
          seen_name = true;
          break;
        case 'i':
          sd.information = std::string(v);
          break;
        case 'u':
          sd.uri = std::string(v);
          break;
        case 'e':
          sd.emails.emplace_back(v);
          break;
        case 'p':
          sd.phones.emplace_back(v);
          break;
        case 'c': {
          auto c = parse_connection(v);
          if (!c) return bad("invalid connection", line);
          sd.connection = *c;
          break;
        }
        case 'b': {
          auto b = parse_bandwidth(v);
          if (!b) return bad("invalid bandwidth", line);
          sd.bandwidths.push_back(*b);
          break;
        }
        case 't': {
          auto f = fields(v);
          auto start = f.size() == 2 ? number<uint64_t>(f[0]) : std::nullopt;
          auto stop = f.size() == 2 ? number<uint64_t>(f[1]) : std::nullopt;
          if (!start || !stop) return bad("invalid timing", line);
          sd.timings.push_back(Timing{*start, *stop, {}});
          break;
        }
        case 'r':
          // A repeat belongs to the timing just before it. This check also keeps back() from being
          // called on an empty vector, which is undefined.
          if (sd.timings.empty()) return bad("repeat without timing", line);
          sd.timings.back().repeats.emplace_back(v);
          break;
        case 'z':
          sd.time_zones = std::string(v);
          break;
        case 'k':
          sd.encryption_key = std::string(v);
          break;
        case 'a':
          sd.attributes.push_back(parse_attribute(v));
          break;
        // Accepted here without work, so that the line drops through to the second switch, which
        // creates the section. The other session lines stop at the continue below.
        case 'm':
          break;
        default:
          return bad("unknown SDP line type", line);
      }
      if (type != 'm') continue;
    }
    switch (type) {
      case 'm': {
        auto f = fields(v);
        // Media, port and protocol are required, while the format list may be empty.
        if (f.size() < 3) return bad("invalid media line", line);
        MediaDescription md;
        md.media = std::string(f[0]);
        auto port_text = f[1];
        // The port may carry a count: "9/2" gives port 9 and port_count 2. The count stays nullopt
        // when there is no slash, so marshal can leave it out.
        if (auto slash = port_text.find('/'); slash != std::string_view::npos) {
          auto count = number<uint16_t>(port_text.substr(slash + 1));
          if (!count) return bad("invalid media port", line);
          md.port_count = *count;
          port_text = port_text.substr(0, slash);
        }
        auto port = number<uint16_t>(port_text);
        if (!port) return bad("invalid media port", line);
        md.port = *port;
        md.protocol = std::string(f[2]);
        for (size_t i = 3; i < f.size(); ++i) md.formats.emplace_back(f[i]);
        sd.media.push_back(std::move(md));
        // Taken again after each push_back, because the vector may move its elements and leave the
        // old pointer dangling. Code that adds to sd.media elsewhere in this loop would have to do
        // the same.
        m = &sd.media.back();
        break;
      }
      case 'i':
        m->information = std::string(v);
        break;
      case 'c': {
        auto c = parse_connection(v);
        if (!c) return bad("invalid connection", line);
        m->connection = *c;
        break;
      }
      case 'b': {
        auto b = parse_bandwidth(v);
        if (!b) return bad("invalid bandwidth", line);
        m->bandwidths.push_back(*b);
        break;
      }
      case 'k':
        m->encryption_key = std::string(v);
        break;
      case 'a':
        m->attributes.push_back(parse_attribute(v));
        break;
      // Session-level types such as "s=" or "t=" are errors once a media section has begun.
      default:
        return bad("unexpected SDP line in media section", line);
    }
  }
  // These checks wait until the end because the order of the "o=" and "s=" lines is not enforced.
  // The first is reached with the flag unset just when no line had content.
  if (!seen_version) return fail(ErrorKind::kInvalidSdp, "empty SDP");
  if (!seen_origin) return fail(ErrorKind::kInvalidSdp, "SDP without origin line");
  if (!seen_name) return fail(ErrorKind::kInvalidSdp, "SDP without session name line");
  // Puts back the default timing when the text had none, so such a description is written with an
  // added "t=0 0".
  if (sd.timings.empty()) sd.timings.push_back(Timing{});
  return sd;
}

// Writes the fields as they are, without checking them; a line break inside a string would start a
// new line in the output.
std::string SessionDescription::marshal() const {
  std::string out;
  out += "v=" + std::to_string(version) + "\r\n";
  out += "o=" + origin.username + " " + std::to_string(origin.session_id) + " " +
         std::to_string(origin.session_version) + " " + origin.network_type + " " +
         origin.address_type + " " + origin.unicast_address + "\r\n";
  out += "s=" + session_name + "\r\n";
  if (information) out += "i=" + *information + "\r\n";
  if (uri) out += "u=" + *uri + "\r\n";
  for (const auto& e : emails) out += "e=" + e + "\r\n";
  for (const auto& p : phones) out += "p=" + p + "\r\n";
  if (connection) write_connection(out, *connection);
  for (const auto& b : bandwidths) out += "b=" + b.type + ":" + std::to_string(b.value) + "\r\n";
  for (const auto& t : timings) {
    out += "t=" + std::to_string(t.start) + " " + std::to_string(t.stop) + "\r\n";
    for (const auto& r : t.repeats) out += "r=" + r + "\r\n";
  }
  if (time_zones) out += "z=" + *time_zones + "\r\n";
  if (encryption_key) out += "k=" + *encryption_key + "\r\n";
  // Passes the session as its AttributeList base, so just the session's own attributes are
  // written; those of the sections follow with each section.
  write_attributes(out, *this);
  for (const auto& m : media) {
    out += "m=" + m.media + " " + std::to_string(m.port);
    if (m.port_count) out += "/" + std::to_string(*m.port_count);
    out += " " + m.protocol;
    for (const auto& f : m.formats) out += " " + f;
    out += "\r\n";
    if (m.information) out += "i=" + *m.information + "\r\n";
    if (m.connection) write_connection(out, *m.connection);
    for (const auto& b : m.bandwidths)
      out += "b=" + b.type + ":" + std::to_string(b.value) + "\r\n";
    if (m.encryption_key) out += "k=" + *m.encryption_key + "\r\n";
    write_attributes(out, m);
  }
  return out;
}

}  // namespace rtc::sdp
