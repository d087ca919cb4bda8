// Reading and writing signaling messages over the wire protocol's strict JSON machinery.

#include "tq-core/signaling/ice_server_json.hpp"
#include "tq-core/signaling/signaling_message.hpp"
#include "tq-proto/json.hpp"

namespace tq::core {

namespace json = tq::proto::json;
using json::Read;
using json::Value;

namespace {

// Entry i gives the shape of the variant at index i, in the order of kSignalingTypeNames. The two
// kUnit entries sit at 11 and 12, which are Ping and Pong, the messages without fields. A message
// type inserted into the variant needs its shape inserted at the same position, or every later
// type is paired with its neighbour's shape.
constexpr json::VariantShape kShapes[] = {
    json::VariantShape::kRecord, json::VariantShape::kRecord, json::VariantShape::kRecord,
    json::VariantShape::kRecord, json::VariantShape::kRecord, json::VariantShape::kRecord,
    json::VariantShape::kRecord, json::VariantShape::kRecord, json::VariantShape::kRecord,
    json::VariantShape::kRecord, json::VariantShape::kRecord, json::VariantShape::kUnit,
    json::VariantShape::kUnit,   json::VariantShape::kRecord};
constexpr json::TaggedEnum kSignalingEnum{"SignalingMessage", kSignalingTypeNames, kShapes};

// Turns a key's position in a `keys` array into its mask bit: bit(0) | bit(1) is 3 and marks the
// first two keys as required. `i` must stay within 0 to 63, since shifting a 64-bit value further
// is undefined.
constexpr uint64_t bit(int i) { return uint64_t{1} << i; }

// ---- reading ----

struct Payload {
  size_t variant;
  // Held by reference, so the Value must outlive the Payload; in read_payload both last for the
  // one call.
  const Value& value;
  std::string expectation() const {
    return json::record_variant_expectation(kSignalingEnum, variant);
  }
  // `f` receives a key's position in `keys` together with its value. The array, the `required`
  // mask and the caller's switch therefore have to agree on one order: moving a key means moving
  // its case and its bit as well.
  template <class F>
  Read<void> read(std::span<const std::string_view> keys, uint64_t required, F&& f) const {
    const std::string expected = expectation();  // RecordSpec only views it
    json::RecordSpec spec{expected, keys, required, false, 0};
    return json::read_record(value, spec, f);
  }
};

Read<void> text(const Value& v, std::string& out) {
  return json::read_into(v, out, json::read_text);
}
Read<void> opt_text(const Value& v, std::optional<std::string>& out) {
  return json::read_optional(v, out, json::read_text);
}
Read<void> boolean(const Value& v, bool& out) { return json::read_into(v, out, json::read_bool); }
// Lenient: never fails; no list unless the value is an array.
Read<void> ice_list(const Value& v, std::optional<std::vector<IceServer>>& out) {
  // A value that is not an array leaves `out` empty, so the message looks the same as one sent
  // without the field.
  out = ice_servers_from_value(v);
  return {};
}

// Builds the message for one variant index, the position of its name in kSignalingTypeNames. Each
// case fills a default-constructed struct, so a key that is neither required nor sent keeps the
// struct's default. The strings are copied into the message, which therefore does not depend on
// the parsed document afterwards.
Read<SignalingMessage> read_payload(size_t variant, const Value& v) {
  Payload p{variant, v};
  switch (variant) {
    case 0: {
      msg::RegisterHost m;
      static constexpr std::string_view keys[] = {
          "device_id", "pin",      "unattended_password", "device_key",
          "hostname",  "platform", "account_access"};
      // Only device_id is in the mask. A frame without `pin` is read with an empty pin, and one
      // without `account_access` with false, which is what the writer relies on when it leaves
      // that entry out.
      TQ_TRY(p.read(keys, bit(0), [&](size_t i, const Value& f) -> Read<void> {
        switch (i) {
          case 0:
            return text(f, m.device_id);
          case 1:
            return text(f, m.pin);
          case 2:
            return opt_text(f, m.unattended_password);
          case 3:
            return opt_text(f, m.device_key);
          case 4:
            return opt_text(f, m.hostname);
          case 5:
            return opt_text(f, m.platform);
          // Takes the last key, index 6. A key appended to the array without a case of its own
          // would land here and be read as the boolean.
          default:
            return boolean(f, m.account_access);
        }
      }));
      return SignalingMessage(std::move(m));
    }
    case 1: {
      msg::HostRegistered m;
      static constexpr std::string_view keys[] = {"device_id"};
      TQ_TRY(p.read(keys, bit(0), [&](size_t, const Value& f) { return text(f, m.device_id); }));
      return SignalingMessage(std::move(m));
    }
    case 2: {
      msg::ConnectToHost m;
      static constexpr std::string_view keys[] = {"target_id",   "pin",          "auth_kind",
                                                  "caller_name", "session_kind", "token"};
      TQ_TRY(p.read(keys, bit(0), [&](size_t i, const Value& f) -> Read<void> {
        switch (i) {
          case 0:
            return text(f, m.target_id);
          case 1:
            return text(f, m.pin);
          case 2:
            return opt_text(f, m.auth_kind);
          case 3:
            return opt_text(f, m.caller_name);
          case 4:
            return opt_text(f, m.session_kind);
          default:
            return opt_text(f, m.token);
        }
      }));
      return SignalingMessage(std::move(m));
    }
    case 3: {
      msg::IncomingConnectionRequest m;
      static constexpr std::string_view keys[] = {"viewer_id", "auth_type", "caller_name",
                                                  "session_kind", "ice_servers"};
      TQ_TRY(p.read(keys, bit(0), [&](size_t i, const Value& f) -> Read<void> {
        switch (i) {
          case 0:
            return text(f, m.viewer_id);
          case 1:
            return opt_text(f, m.auth_type);
          case 2:
            return opt_text(f, m.caller_name);
          case 3:
            return opt_text(f, m.session_kind);
          // The list is read leniently, so a malformed `ice_servers` does not refuse the whole
          // request.
          default:
            return ice_list(f, m.ice_servers);
        }
      }));
      return SignalingMessage(std::move(m));
    }
    case 4: {
      msg::ConnectionResponse m;
      static constexpr std::string_view keys[] = {"viewer_id", "accepted", "reason"};
      // Both viewer_id and accepted are required (mask 3), so an answer that omits `accepted` is
      // an error and is not taken for the struct's default of false.
      TQ_TRY(p.read(keys, bit(0) | bit(1), [&](size_t i, const Value& f) -> Read<void> {
        switch (i) {
          case 0:
            return text(f, m.viewer_id);
          case 1:
            return boolean(f, m.accepted);
          default:
            return opt_text(f, m.reason);
        }
      }));
      return SignalingMessage(std::move(m));
    }
    case 5: {
      msg::Offer m;
      static constexpr std::string_view keys[] = {"target_id", "sdp", "ice_servers"};
      TQ_TRY(p.read(keys, bit(0) | bit(1), [&](size_t i, const Value& f) -> Read<void> {
        switch (i) {
          case 0:
            return text(f, m.target_id);
          case 1:
            return text(f, m.sdp);
          default:
            return ice_list(f, m.ice_servers);
        }
      }));
      return SignalingMessage(std::move(m));
    }
    case 6: {
      msg::Answer m;
      static constexpr std::string_view keys[] = {"target_id", "sdp"};
      // With two keys `i` is 0 or 1, so the second branch can only mean `sdp`.
      TQ_TRY(p.read(keys, bit(0) | bit(1), [&](size_t i, const Value& f) {
        return i == 0 ? text(f, m.target_id) : text(f, m.sdp);
      }));
      return SignalingMessage(std::move(m));
    }
    case 7: {
      msg::IceCandidate m;
      static constexpr std::string_view keys[] = {"target_id", "candidate", "sdp_mid",
                                                  "sdp_mline_index"};
      TQ_TRY(p.read(keys, bit(0) | bit(1), [&](size_t i, const Value& f) -> Read<void> {
        switch (i) {
          case 0:
            return text(f, m.target_id);
          case 1:
            return text(f, m.candidate);
          case 2:
            return opt_text(f, m.sdp_mid);
          default:
            // Read as an unsigned 16-bit number, matching the field's type; absence stays distinct
            // from index 0.
            return json::read_optional(f, m.sdp_mline_index, json::read_u16);
        }
      }));
      return SignalingMessage(std::move(m));
    }
    case 8: {
      msg::EndSession m;
      static constexpr std::string_view keys[] = {"target_id", "reason"};
      TQ_TRY(p.read(keys, bit(0), [&](size_t i, const Value& f) {
        return i == 0 ? text(f, m.target_id) : opt_text(f, m.reason);
      }));
      return SignalingMessage(std::move(m));
    }
    case 9: {
      msg::IceRequest m;
      static constexpr std::string_view keys[] = {"target_id"};
      // An empty mask: a payload object without target_id is a valid request and leaves the field
      // unset.
      TQ_TRY(p.read(keys, 0, [&](size_t, const Value& f) { return opt_text(f, m.target_id); }));
      return SignalingMessage(std::move(m));
    }
    case 10: {
      msg::IceServers m;
      static constexpr std::string_view keys[] = {"ice_servers"};
      TQ_TRY(p.read(keys, 0, [&](size_t, const Value& f) -> Read<void> {
        // The field here is a plain vector, not an optional, so a value that is not an array
        // becomes an empty list instead of "no list".
        m.ice_servers = ice_servers_from_value(f).value_or(std::vector<IceServer>{});
        return {};
      }));
      return SignalingMessage(std::move(m));
    }
    // Ping and Pong have no fields, so the payload value is not looked at.
    case 11:
      return SignalingMessage(msg::Ping{});
    case 12:
      return SignalingMessage(msg::Pong{});
    // Index 13, Error, is read here, and so would be any higher index. A variant added after Error
    // needs its own case above this one.
    default: {
      msg::Error m;
      static constexpr std::string_view keys[] = {"code", "message"};
      TQ_TRY(p.read(keys, bit(0) | bit(1), [&](size_t i, const Value& f) {
        return i == 0 ? text(f, m.code) : text(f, m.message);
      }));
      return SignalingMessage(std::move(m));
    }
  }
}

// The byte offset of a line and column (both from 1) in `text`.
size_t offset_of(std::string_view text, uint32_t line, uint32_t column) {
  size_t at = 0;
  for (uint32_t l = 1; l < line && at < text.size(); ++at) {
    if (text[at] == '\n') ++l;
  }
  return std::min(text.size(), at + (column > 0 ? column - 1 : 0));
}

SignalingReadError read_error(std::string_view text, const json::ReadError& e,
                              SignalingErrorCategory category) {
  return SignalingReadError{category, e.describe(), offset_of(text, e.line, e.column)};
}

// ---- writing ----

void text_entry(json::ObjectWriter& o, std::string_view key, std::string_view value) {
  json::write_json_string(o.key(key), value);
}
// Written as null when absent.
void null_entry(json::ObjectWriter& o, std::string_view key, const std::optional<std::string>& v) {
  json::write_optional_text_entry(o, key, v);
}
// Left out when absent.
void omitted_entry(json::ObjectWriter& o, std::string_view key,
                   const std::optional<std::string>& v) {
  if (v) text_entry(o, key, *v);
}

// Writes the payload object, keys in the order of the struct's fields. Ping and Pong match no
// branch, and serialize_signaling_message does not call this for them. A new type with fields
// needs a branch here, because an unmatched type still compiles and writes no entries.
void write_payload(std::string& out, const SignalingMessage& message) {
  json::ObjectWriter o(out);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::RegisterHost>) {
          text_entry(o, "device_id", m.device_id);
          text_entry(o, "pin", m.pin);
          null_entry(o, "unattended_password", m.unattended_password);
          null_entry(o, "device_key", m.device_key);
          null_entry(o, "hostname", m.hostname);
          null_entry(o, "platform", m.platform);
          // Written only when true; the reader's default supplies false when the key is missing.
          if (m.account_access) json::write_bool_entry(o, "account_access", true);
        } else if constexpr (std::is_same_v<T, msg::HostRegistered>) {
          text_entry(o, "device_id", m.device_id);
        } else if constexpr (std::is_same_v<T, msg::ConnectToHost>) {
          text_entry(o, "target_id", m.target_id);
          text_entry(o, "pin", m.pin);
          null_entry(o, "auth_kind", m.auth_kind);
          null_entry(o, "caller_name", m.caller_name);
          null_entry(o, "session_kind", m.session_kind);
          // Unlike the optional fields above it, an absent token leaves no key at all in the
          // frame.
          omitted_entry(o, "token", m.token);
        } else if constexpr (std::is_same_v<T, msg::IncomingConnectionRequest>) {
          text_entry(o, "viewer_id", m.viewer_id);
          null_entry(o, "auth_type", m.auth_type);
          null_entry(o, "caller_name", m.caller_name);
          null_entry(o, "session_kind", m.session_kind);
          // Tests whether a list is present, not whether it has entries: an empty list is still
          // written, an absent one leaves out the key.
          if (m.ice_servers) write_ice_server_list(o.key("ice_servers"), *m.ice_servers);
        } else if constexpr (std::is_same_v<T, msg::ConnectionResponse>) {
          text_entry(o, "viewer_id", m.viewer_id);
          json::write_bool_entry(o, "accepted", m.accepted);
          null_entry(o, "reason", m.reason);
        } else if constexpr (std::is_same_v<T, msg::Offer>) {
          text_entry(o, "target_id", m.target_id);
          text_entry(o, "sdp", m.sdp);
          if (m.ice_servers) write_ice_server_list(o.key("ice_servers"), *m.ice_servers);
        } else if constexpr (std::is_same_v<T, msg::Answer>) {
          text_entry(o, "target_id", m.target_id);
          text_entry(o, "sdp", m.sdp);
        } else if constexpr (std::is_same_v<T, msg::IceCandidate>) {
          text_entry(o, "target_id", m.target_id);
          text_entry(o, "candidate", m.candidate);
          null_entry(o, "sdp_mid", m.sdp_mid);
          // `key` returns the output string positioned for the value, so exactly one value must be
          // appended next. The test is on the optional, so index 0 is written as 0 and only an
          // absent index as null.
          auto& v = o.key("sdp_mline_index");
          if (m.sdp_mline_index) {
            json::write_uint(v, *m.sdp_mline_index);
          } else {
            v += "null";
          }
        } else if constexpr (std::is_same_v<T, msg::EndSession>) {
          text_entry(o, "target_id", m.target_id);
          null_entry(o, "reason", m.reason);
        } else if constexpr (std::is_same_v<T, msg::IceRequest>) {
          omitted_entry(o, "target_id", m.target_id);
        } else if constexpr (std::is_same_v<T, msg::IceServers>) {
          write_ice_server_list(o.key("ice_servers"), m.ice_servers);
        } else if constexpr (std::is_same_v<T, msg::Error>) {
          text_entry(o, "code", m.code);
          text_entry(o, "message", m.message);
        }
      },
      message);
  // Closes the payload object only; the frame's outer brace is added by
  // serialize_signaling_message.
  json::end_json_object(o);
}

// The first "type" member of a well-formed JSON object, when it is a string.
std::optional<std::string> frame_type(std::string_view text) {
  json::DocumentLease doc;
  if (!doc->parse(text)) return std::nullopt;
  Value root = doc->root();
  if (!root.is_object()) return std::nullopt;
  for (const auto& m : root.members()) {
    if (m.key == "type") {
      // The first "type" decides. If it is not a string the search ends, even if a later duplicate
      // is one.
      if (!m.value.is_string()) return std::nullopt;
      return std::string(m.value.string());
    }
  }
  return std::nullopt;
}

}  // namespace

std::string serialize_signaling_message(const SignalingMessage& message) {
  std::string out;
  // Only a hint: approximate_size already includes 64, so a Ping reserves 128 bytes. Text that
  // grows through JSON escaping just makes the string reallocate.
  out.reserve(64 + approximate_size(message));
  bool unit =
      std::holds_alternative<msg::Ping>(message) || std::holds_alternative<msg::Pong>(message);
  // begin_tagged leaves the outer object open; a unit message gets no payload before the closing
  // brace.
  json::begin_tagged(out, signaling_type_name(message), unit);
  if (!unit) write_payload(out, message);
  out.push_back('}');
  return out;
}

// Works in three steps, each with its own error: the text is parsed as JSON, the envelope yields
// the variant and payload, then read_payload fills the message. `doc` must stay alive throughout,
// since the payload and the error positions are resolved through it.
tq::Result<SignalingMessage, SignalingReadError> parse_signaling_message(std::string_view text) {
  json::DocumentLease doc;
  if (auto lexed = doc->parse(text); !lexed) {
    const auto& e = lexed.error();
    // Truncated input is recognised by the start of the parser's error text, so this depends on
    // that wording; any other parse error counts as Syntax.
    bool eof = e.display().rfind("EOF while parsing", 0) == 0;
    return tq::Unexpected(read_error(
        text, e, eof ? SignalingErrorCategory::EndOfInput : SignalingErrorCategory::Syntax));
  }
  const Value root = doc->root();
  auto env = json::read_envelope(*doc, kSignalingEnum);
  if (!env) {
    // A third element of the array form counts as text after the value.
    auto category = root.is_array() && root.count() > 2 ? SignalingErrorCategory::Syntax
                                                        : SignalingErrorCategory::Data;
    return tq::Unexpected(
        read_error(text, doc->error_at(std::move(env.error().text), env.error().at), category));
  }
  auto m = read_payload(env->variant, env->payload);
  if (!m) {
    // The error normally points at the token where reading failed; for a held-back payload it
    // points at the type token instead.
    const uint32_t at = env->payload.held_back() ? env->type_token : m.error().at;
    return tq::Unexpected(read_error(text, doc->error_at(std::move(m.error().text), at),
                                     SignalingErrorCategory::Data));
  }
  return std::move(*m);
}

std::optional<std::string> match_signaling_type(std::string_view text) {
  auto type = frame_type(text);
  if (!type) return std::nullopt;
  // Whole UTF-8 characters (the lexer has checked the encoding); control characters of C0,
  // DEL and C1 are dropped, and at most 40 characters kept.
  std::string out;
  size_t kept = 0;
  const std::string& s = *type;
  for (size_t i = 0; i < s.size() && kept < 40;) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the character's length: 0x41 is 1, 0xC3 (>> 5 is 6) is 2, 0xE2 (>> 4 is
    // 14) is 3, and 0xF0 falls through to 4.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    // Keeps the append and the look at s[i + 1] within the string.
    n = std::min(n, s.size() - i);
    // C1 controls are encoded as 0xC2 followed by 0x80 to 0x9F, so the second byte decides: C2 85
    // is dropped, C2 A0 is kept.
    bool control = c < 0x20 || c == 0x7f ||
                   (c == 0xc2 && n == 2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f);
    if (!control) {
      out.append(s, i, n);
      // Dropped characters do not use up the limit. The result is at most 160 bytes, 40 characters
      // of 4, and is empty, not nullopt, when only control characters were present.
      ++kept;
    }
    i += n;
  }
  return out;
}

bool frame_type_is(std::string_view text, std::string_view type) {
  // Compares the type as sent, without the cleaning and shortening of match_signaling_type, so a
  // long or odd type cannot match by its trimmed form.
  auto t = frame_type(text);
  return t && *t == type;
}

}  // namespace tq::core
