#pragma once
// Strict JSON reading and compact JSON writing for the session's data-channel messages.
//
// Reading happens in two stages. The text is lexed once by Boost.JSON's basic_parser into a
// flat token list (`Document`): strings and keys unescaped, integer and float literals kept
// apart, nesting limited to kMaxDepth levels by the lexer's own explicit stack. Readers then
// walk the tokens through `Value` views; skipping a value is one jump, so no reader recurses
// deeper than the schema it reads. A payload that arrives before "type" is not copied into a
// tree: it is the same token range, read through Values whose `held_back()` flag is set, so
// one reader serves both paths and only the few rules that differ look at the flag.
//
// Writing appends to one std::string, "type" first, with the exact escapes and number forms
// of the wire; no intermediate tree.
//
// A tagged enum of records (a message type) declares a `TaggedEnum` table of variant names
// and shapes and one payload reader; `read_tagged` applies the envelope rules around it:
//
//   constexpr std::string_view kNames[] = {"Ping", "Join"};
//   constexpr VariantShape kShapes[] = {VariantShape::kUnit, VariantShape::kRecord};
//   const TaggedEnum kEnum{"Message", kNames, kShapes};
//   Read<Message> read_payload(size_t variant, const Value& payload) {
//     if (variant == 0) return Message(Ping{});
//     static constexpr std::string_view kKeys[] = {"room", "name"};
//     Join j;
//     TQ_TRY(read_record(payload, {"struct variant Message::Join", kKeys, 0b01},
//                        [&](size_t i, const Value& v) {
//                          return i == 0 ? read_into(v, j.room, read_u32)
//                                        : read_optional(v, j.name, read_text);
//                        }));
//     return Message(std::move(j));
//   }
//   auto message = read_tagged<Message>(text, kEnum, read_payload);
//
// and writes with begin_tagged, ObjectWriter and the entry writers, closing with "}".

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tq-base/result.hpp"
#include "tq-proto/records.hpp"

namespace tq::proto::json {

// Arrays and objects nested deeper than this (the message's own object is level 1) are refused.
inline constexpr size_t kMaxDepth = 127;

// A reading failure: the text, and the line and column (from 1) where reading stopped.
struct ReadError : tq::Error {
  uint32_t line = 1;
  uint32_t column = 1;
  ReadError() = default;
  ReadError(std::string text, uint32_t l, uint32_t c)
      : tq::Error(std::move(text)), line(l), column(c) {}
  // "<text> at line <l> column <c>"
  std::string describe() const;
};

enum class TokenKind : uint8_t {
  kNull,
  kFalse,
  kTrue,
  kUint,    // an integer literal >= 0 that fits 64 bits
  kInt,     // a negative integer literal that fits 64 bits
  kDouble,  // a literal with a fraction or exponent, or an integer out of range
  kString,
  kKey,
  kArrayBegin,
  kArrayEnd,
  kObjectBegin,
  kObjectEnd,
};

// 16 bytes: a message's tokens are its largest cost, so the fields of strings and containers
// share the room of the number.
struct Token {
  struct Span {
    uint32_t a;  // string: start; begin: index of the matching end token
    uint32_t b;  // string: length; begin: number of elements or members
  };
  TokenKind kind = TokenKind::kNull;
  bool in_arena = false;  // string bytes live in the document's arena, else in the input text
  uint32_t offset = 0;    // byte offset in the text where the token ends (nearest known)
  union {
    Span span;
    uint64_t u;
    int64_t i;
    double d;
  };
  Token() : u(0) {}
};
static_assert(sizeof(Token) == 16);

// What reading one message may cost, in bytes of tokens and of the values the readers build,
// is bounded by its size: kCostPerByte for every byte of text plus kCostBase. Beyond it the
// read fails with kTooCostly, so a hostile message of a few bytes per value cannot make the
// reader take many times its size. Ordinary messages stay below (a file listing costs about
// four times its text); values of two or three bytes each are what it refuses.
inline constexpr size_t kCostPerByte = 6;
inline constexpr size_t kCostBase = 64 * 1024;
inline constexpr std::string_view kTooCostly = "message holds more values than its size allows";

class Value;
struct Member;

// The lexed form of one message text. The text must outlive the document's use.
class Document {
 public:
  // Lexes `text` whole: exactly one JSON value with only white space around it.
  tq::Result<void, ReadError> parse(std::string_view text);

  Value root() const;
  const Token& token(uint32_t index) const { return tokens_[index]; }
  size_t size() const { return tokens_.size(); }
  std::string_view text() const { return text_; }
  std::string_view string_of(const Token& t) const {
    return t.in_arena ? std::string_view(arena_).substr(t.span.a, t.span.b)
                      : text_.substr(t.span.a, t.span.b);
  }
  // The error for a fault found at a token, with its line and column.
  ReadError error_at(std::string text, uint32_t token_index) const;
  ReadError error_at_offset(std::string text, size_t offset) const;

  // Counts `bytes` that a reader is about to spend on this message's values; false (and nothing
  // counted) when that would pass the message's budget. The lexer's tokens are counted too.
  bool charge(size_t bytes) const {
    if (bytes > budget_ - spent_) return false;
    spent_ += bytes;
    return true;
  }

  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

 private:
  friend class DocumentLease;
  class Handler;  // the lexer's handler, which fills the fields below
  struct Lexer;   // the Boost.JSON parser, kept for reuse
  std::unique_ptr<Lexer> lexer_;
  uint32_t last_offset_ = 0;
  bool part_pending_ = false;  // a string or key is being assembled in the arena
  uint32_t part_start_ = 0;
  std::vector<Token> tokens_;
  std::vector<uint32_t> open_;  // indices of the open begin tokens
  std::string arena_;
  std::string number_;  // a number literal split over parts
  std::string fault_;   // the handler's own refusal, if any
  std::string_view text_;
  size_t budget_ = kCostBase;  // kCostPerByte * text size + kCostBase
  mutable size_t spent_ = 0;   // tokens, then what the readers charged
};

// Borrows a reusable Document of this thread for one read (reentrant: nested reads get their
// own). Keeps the token and arena buffers warm across messages.
class DocumentLease {
 public:
  DocumentLease();
  ~DocumentLease();
  DocumentLease(const DocumentLease&) = delete;
  DocumentLease& operator=(const DocumentLease&) = delete;
  Document& operator*() { return *doc_; }
  Document* operator->() { return doc_.get(); }

 private:
  std::unique_ptr<Document> doc_;
};

// A fault met while reading a value: its text and the token it was found at.
struct Fault {
  std::string text;
  uint32_t at = 0;
};
template <class T>
using Read = tq::Result<T, Fault>;

// A view of one value in a Document. `held_back()` says that the value is part of a payload
// that came before "type"; the few rules that differ for such a payload test it.
class Value {
 public:
  Value() = default;
  Value(const Document* doc, uint32_t index, bool held_back)
      : doc_(doc), index_(index), held_back_(held_back) {}

  bool present() const { return doc_ != nullptr; }
  const Document& document() const { return *doc_; }
  uint32_t index() const { return index_; }
  bool held_back() const { return held_back_; }
  const Token& token() const { return doc_->token(index_); }
  TokenKind kind() const { return token().kind; }

  bool is_null() const { return kind() == TokenKind::kNull; }
  bool is_bool() const { return kind() == TokenKind::kTrue || kind() == TokenKind::kFalse; }
  bool is_string() const { return kind() == TokenKind::kString; }
  bool is_object() const { return kind() == TokenKind::kObjectBegin; }
  bool is_array() const { return kind() == TokenKind::kArrayBegin; }
  bool is_integer() const { return kind() == TokenKind::kUint || kind() == TokenKind::kInt; }
  bool is_number() const { return is_integer() || kind() == TokenKind::kDouble; }
  std::string_view string() const { return doc_->string_of(token()); }
  // Members of an object or elements of an array.
  uint32_t count() const { return token().span.b; }
  // The index of the token after this value.
  uint32_t end_index() const { return is_object() || is_array() ? token().span.a + 1 : index_ + 1; }

  // "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
  // "sequence": how a found value is named in errors.
  std::string describe() const;

  Fault fault(std::string text) const { return Fault{std::move(text), index_}; }

  // Iterates an object's members in text order, repeats included. The ranges hold the value
  // by copy, so iterating the members of a temporary is safe.
  class MemberIterator {
   public:
    MemberIterator(const Document* doc, uint32_t at, bool held_back)
        : doc_(doc), at_(at), held_back_(held_back) {}
    Member operator*() const;
    MemberIterator& operator++() {
      at_ = Value(doc_, at_ + 1, false).end_index();
      return *this;
    }
    bool operator!=(const MemberIterator& o) const { return at_ != o.at_; }

   private:
    const Document* doc_;
    uint32_t at_;
    bool held_back_;
  };
  struct Members {
    const Document* doc;
    uint32_t first, last;
    bool held_back;
    MemberIterator begin() const { return {doc, first, held_back}; }
    MemberIterator end() const { return {doc, last, held_back}; }
  };
  Members members() const { return Members{doc_, index_ + 1, token().span.a, held_back_}; }

  class ElementIterator {
   public:
    ElementIterator(const Document* doc, uint32_t at, bool held_back)
        : doc_(doc), at_(at), held_back_(held_back) {}
    Value operator*() const { return Value(doc_, at_, held_back_); }
    ElementIterator& operator++() {
      at_ = Value(doc_, at_, false).end_index();
      return *this;
    }
    bool operator!=(const ElementIterator& o) const { return at_ != o.at_; }

   private:
    const Document* doc_;
    uint32_t at_;
    bool held_back_;
  };
  struct Elements {
    const Document* doc;
    uint32_t first, last;
    bool held_back;
    ElementIterator begin() const { return {doc, first, held_back}; }
    ElementIterator end() const { return {doc, last, held_back}; }
  };
  Elements elements() const { return Elements{doc_, index_ + 1, token().span.a, held_back_}; }

 private:
  const Document* doc_ = nullptr;
  uint32_t index_ = 0;
  bool held_back_ = false;
};

// One member of an object.
struct Member {
  std::string_view key;
  Value key_value;  // the key token, for errors
  Value value;
};

// ---- error texts (the wording follows the common JSON-mapping conventions) ----
Fault invalid_type(const Value& found, std::string_view expected);
Fault invalid_value(const Value& found, std::string_view expected);
Fault invalid_length(const Value& at, size_t n, std::string_view expected);
Fault missing_field(const Value& at, std::string_view field);
Fault duplicate_field(const Value& at, std::string_view field);
Fault unknown_variant(const Value& at, std::string_view name,
                      std::span<const std::string_view> names);

// ---- primitive readers ----
Read<bool> read_bool(const Value& v);
Read<uint8_t> read_u8(const Value& v);
Read<uint16_t> read_u16(const Value& v);
Read<uint32_t> read_u32(const Value& v);
Read<uint64_t> read_u64(const Value& v);
Read<double> read_f64(const Value& v);
// The nearest single-precision value; beyond its range an infinity of the number's sign.
Read<float> read_f32(const Value& v);
Read<std::string> read_text(const Value& v);
Read<std::string_view> read_text_view(const Value& v);
// Any JSON value, as the generic value (built without recursion).
Read<JsonValue> read_json_value(const Value& v);

// An optional field: null is absent, anything else is read by `read`.
template <class T, class F>
Read<void> read_optional(const Value& v, std::optional<T>& out, F&& read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = read(v);
  if (!r) return tq::Unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}
template <class T, class F>
Read<void> read_into(const Value& v, T& out, F&& read) {
  auto r = read(v);
  if (!r) return tq::Unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

// A list: a JSON array whose every element is read by `read_one` (Read<T>(const Value&)).
template <class T, class F>
Read<std::vector<T>> read_array(const Value& v, F&& read_one) {
  if (!v.is_array()) return tq::Unexpected(invalid_type(v, "a sequence"));
  // The room for every element is taken at once, so it is charged at once.
  if (!v.document().charge(size_t{v.count()} * sizeof(T))) {
    return tq::Unexpected(v.fault(std::string(kTooCostly)));
  }
  std::vector<T> out;
  out.reserve(v.count());
  for (Value e : v.elements()) {
    auto item = read_one(e);
    if (!item) return tq::Unexpected(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

// ---- records ----
// How a record is read from an object (and, where allowed, from an array of its fields).
struct RecordSpec {
  std::string_view expectation;            // "struct MonitorInfo", "struct variant X::Y"
  std::span<const std::string_view> keys;  // field names in declaration order (at most 64)
  uint64_t required = 0;                   // bit i set: field i must be present (~0: all)
  bool array_form = false;                 // also read from an array of the fields in order
  size_t array_min = 0;                    // fewest elements the array form takes
};

// Reads the members (or array elements) of a record, calling `field(index, value)` once per
// field found. Unknown keys are skipped, a repeated field is refused (also when its first
// value was null), and at the end the first missing required field is refused.
template <class F>
Read<void> read_record(const Value& v, const RecordSpec& spec, F&& field);

// The variant number of a key among `keys`, or nullopt.
std::optional<size_t> find_key(std::span<const std::string_view> keys, std::string_view key);

// An enumeration without data: the name as a string, or an object with exactly that one key
// whose value is null (or, in a held-back payload, an empty object).
Read<size_t> read_unit_enum(const Value& v, std::string_view expectation,
                            std::span<const std::string_view> names);

// ---- the tagged envelope ----
enum class VariantShape : uint8_t {
  kUnit,      // no fields: "payload" absent or null
  kRecord,    // named fields: "payload" an object
  kWrapping,  // one record as the whole payload, read by the payload reader
};

struct TaggedEnum {
  std::string_view name;  // "ControlMessage": errors say "adjacently tagged enum <name>"
  std::span<const std::string_view> variants;
  std::span<const VariantShape> shapes;
};

// Where the envelope found the variant and its payload. For a unit variant `payload` is not
// present (or is the null). For a record variant it is an object.
struct Envelope {
  size_t variant = 0;
  Value payload;
  uint32_t type_token = 0;  // the variant name's token: faults of a held-back payload go here
};

// Applies the envelope rules to a lexed document: the object form with "type" and "payload"
// in either order (other members skipped, repeats refused, a payload before "type" held back),
// and the array form [name, payload].
Read<Envelope> read_envelope(const Document& doc, const TaggedEnum& spec);

// "struct variant <enum>::<Name>", the expectation for a record variant's payload.
std::string record_variant_expectation(const TaggedEnum& spec, size_t variant);

// Lexes `text`, applies the envelope and calls `read_payload(variant, payload)` for
// `Read<Message>`. A fault in a held-back payload is reported just after the "type" value.
template <class Message, class F>
tq::Result<Message, ReadError> read_tagged(std::string_view text, const TaggedEnum& spec,
                                           F&& read_payload) {
  DocumentLease doc;
  if (auto lexed = doc->parse(text); !lexed) return tq::Unexpected(std::move(lexed).error());
  auto env = read_envelope(*doc, spec);
  if (!env) return tq::Unexpected(doc->error_at(std::move(env.error().text), env.error().at));
  Read<Message> msg = read_payload(env->variant, env->payload);
  if (!msg) {
    const uint32_t at = env->payload.held_back() ? env->type_token : msg.error().at;
    return tq::Unexpected(doc->error_at(std::move(msg.error().text), at));
  }
  return std::move(*msg);
}

// Lexes `text` (one whole JSON value) and reads its root with `read` for `Read<T>`: for records
// that travel alone rather than in the envelope.
template <class T, class F>
tq::Result<T, ReadError> parse_value(std::string_view text, F&& read) {
  DocumentLease doc;
  if (auto lexed = doc->parse(text); !lexed) return tq::Unexpected(std::move(lexed).error());
  Read<T> r = read(doc->root());
  if (!r) return tq::Unexpected(doc->error_at(std::move(r.error().text), r.error().at));
  return std::move(*r);
}

// ---- writing ----
// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx
// (lower-case hex), every other byte unchanged.
void write_json_string(std::string& out, std::string_view text);
void write_uint(std::string& out, uint64_t value);
void write_int(std::string& out, int64_t value);
// Shortest text that reads back to the same value at the type's width; plain notation with a
// decimal point for ordinary magnitudes (1.0, 0.5), exponent form (1e+16, 1.5e-7) beyond;
// null when not finite.
void write_float64(std::string& out, double value);
void write_float32(std::string& out, float value);
// The generic value: objects in key order, no white space (built without recursion).
void write_json_value(std::string& out, const JsonValue& value);
std::string json_value_to_text(const JsonValue& value);

// An object being written: the entry writers put "," before every entry but the first.
class ObjectWriter {
 public:
  // Appends "{".
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  std::string& out() { return out_; }
  // Appends the separator, the key and ":", ready for the value.
  std::string& key(std::string_view k) {
    if (has_entry_) out_.push_back(',');
    has_entry_ = true;
    write_json_string(out_, k);
    out_.push_back(':');
    return out_;
  }
  bool has_entry() const { return has_entry_; }

 private:
  std::string& out_;
  bool has_entry_ = false;
};

void write_uint32_entry(ObjectWriter& obj, std::string_view key, uint32_t value);
void write_uint64_entry(ObjectWriter& obj, std::string_view key, uint64_t value);
void write_optional_uint32_entry(ObjectWriter& obj, std::string_view key,
                                 std::optional<uint32_t> value);
void write_bool_entry(ObjectWriter& obj, std::string_view key, bool value);
void write_float32_entry(ObjectWriter& obj, std::string_view key, float value);
void write_float64_entry(ObjectWriter& obj, std::string_view key, double value);
void write_text_entry(ObjectWriter& obj, std::string_view key, std::string_view value);
void write_optional_text_entry(ObjectWriter& obj, std::string_view key,
                               const std::optional<std::string>& value);
void write_json_value_entry(ObjectWriter& obj, std::string_view key, const JsonValue& value);
// Appends "}".
void end_json_object(ObjectWriter& obj);
// The file-transfer writer's names for the same operations.
inline void write_bool_member(ObjectWriter& obj, std::string_view key, bool value) {
  write_bool_entry(obj, key, value);
}
inline void write_optional_text_member(ObjectWriter& obj, std::string_view key,
                                       const std::optional<std::string>& value) {
  write_optional_text_entry(obj, key, value);
}

// Starts a tagged message: {"type":"<name>" and, unless `unit`, ,"payload": ready for the
// payload. The caller writes the payload and then the closing "}".
void begin_tagged(std::string& out, std::string_view variant_name, bool unit);

// ---- template definitions ----
template <class F>
Read<void> read_record(const Value& v, const RecordSpec& spec, F&& field) {
  if (v.is_object()) {
    uint64_t seen = 0;
    size_t next = 0;  // keys usually come in declaration order: try the next one first
    for (const auto& m : v.members()) {
      std::optional<size_t> idx;
      if (next < spec.keys.size() && spec.keys[next] == m.key) {
        idx = next;
      } else {
        idx = find_key(spec.keys, m.key);
        if (!idx) continue;
      }
      next = *idx + 1;
      const uint64_t bit = uint64_t{1} << *idx;
      if (seen & bit) return tq::Unexpected(duplicate_field(m.key_value, spec.keys[*idx]));
      seen |= bit;
      if (auto r = field(*idx, m.value); !r) return r;
    }
    const uint64_t all =
        spec.keys.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << spec.keys.size()) - 1;
    const uint64_t missing = spec.required & all & ~seen;
    if (missing != 0) {
      size_t first = 0;
      while (!(missing & (uint64_t{1} << first))) ++first;
      return tq::Unexpected(
          missing_field(Value(&v.document(), v.end_index() - 1, false), spec.keys[first]));
    }
    return {};
  }
  if (v.is_array() && spec.array_form) {
    const size_t n = v.count();
    if (n < spec.array_min) {
      return tq::Unexpected(invalid_length(v, n,
                                           std::string(spec.expectation) + " with " +
                                               std::to_string(spec.keys.size()) + " elements"));
    }
    if (n > spec.keys.size()) {
      return tq::Unexpected(invalid_length(v, n, "fewer elements in array"));
    }
    size_t i = 0;
    for (Value e : v.elements()) {
      if (auto r = field(i++, e); !r) return r;
    }
    return {};
  }
  return tq::Unexpected(invalid_type(v, spec.expectation));
}

}  // namespace tq::proto::json
