// Value views, the primitive and record readers, and the tagged envelope.

#include <cmath>
#include <limits>

#include "tq-proto/json.hpp"

namespace tq::proto::json {

// Turns a parsed document's tokens into C++ values, or into a Fault that says what was found and
// what was expected. The primitive readers look at one token, read_json_value walks a token range
// into a generic tree, and read_envelope picks the variant and payload out of the root, handing
// the payload back as a view for the caller to read. The held_back mark travels with the views:
// read_envelope sets it on a payload met before its type, member iteration copies it to keys and
// values, and read_unit_enum then accepts an extra form.
Member Value::MemberIterator::operator*() const {
  Value key(doc_, at_, held_back_);
  // A member's value starts at the token right after its key, whether it is a scalar or a
  // container.
  return Member{key.string(), key, Value(doc_, at_ + 1, held_back_)};
}

// Gives the "found" half of the messages from invalid_type and invalid_value. Strings go through
// write_json_string, so quotes and control characters in the input come out escaped.
std::string Value::describe() const {
  switch (kind()) {
    case TokenKind::kNull:
      return "null";
    case TokenKind::kTrue:
      return "boolean `true`";
    case TokenKind::kFalse:
      return "boolean `false`";
    case TokenKind::kUint:
      return "integer `" + std::to_string(token().u) + "`";
    case TokenKind::kInt:
      return "integer `" + std::to_string(token().i) + "`";
    case TokenKind::kDouble: {
      std::string s = "floating point `";
      write_float64(s, token().d);
      return s + "`";
    }
    case TokenKind::kString:
    case TokenKind::kKey: {
      std::string s = "string ";
      write_json_string(s, string());
      return s;
    }
    case TokenKind::kObjectBegin:
      return "map";
    case TokenKind::kArrayBegin:
      return "sequence";
    default:
      return "end of container";
  }
}

Fault invalid_type(const Value& found, std::string_view expected) {
  return found.fault("invalid type: " + found.describe() + ", expected " + std::string(expected));
}
Fault invalid_value(const Value& found, std::string_view expected) {
  return found.fault("invalid value: " + found.describe() + ", expected " + std::string(expected));
}
Fault invalid_length(const Value& at, size_t n, std::string_view expected) {
  return at.fault("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}
Fault missing_field(const Value& at, std::string_view field) {
  return at.fault("missing field `" + std::string(field) + "`");
}
Fault duplicate_field(const Value& at, std::string_view field) {
  return at.fault("duplicate field `" + std::string(field) + "`");
}
Fault unknown_variant(const Value& at, std::string_view name,
                      std::span<const std::string_view> names) {
  std::string text = "unknown variant ";
  text += '`';
  text += name;
  text += "`, expected ";
  if (names.empty()) {
    text += "nothing";
  } else {
    text += names.size() == 1 ? "" : "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ", ";
      text += '`';
      text += names[i];
      text += '`';
    }
  }
  return at.fault(std::move(text));
}

Read<bool> read_bool(const Value& v) {
  if (v.kind() == TokenKind::kTrue) return true;
  if (v.kind() == TokenKind::kFalse) return false;
  return tq::Unexpected(invalid_type(v, "a boolean"));
}

namespace {
// Reads an integer token that must fit T. A number out of range has the right type but a wrong
// value, so 256 or -1 for u8 gives invalid_value, while a double token, even a whole one, gives
// invalid_type.
template <class T>
Read<T> read_unsigned(const Value& v, const char* name) {
  switch (v.kind()) {
    case TokenKind::kUint:
      // Compared in 64 bits before the cast; casting first would turn 256 into a u8 of 0 that
      // looks valid.
      if (v.token().u <= std::numeric_limits<T>::max()) return static_cast<T>(v.token().u);
      return tq::Unexpected(invalid_value(v, name));
    case TokenKind::kInt:
      return tq::Unexpected(invalid_value(v, name));
    default:
      return tq::Unexpected(invalid_type(v, name));
  }
}
}  // namespace

Read<uint8_t> read_u8(const Value& v) { return read_unsigned<uint8_t>(v, "u8"); }
Read<uint16_t> read_u16(const Value& v) { return read_unsigned<uint16_t>(v, "u16"); }
Read<uint32_t> read_u32(const Value& v) { return read_unsigned<uint32_t>(v, "u32"); }
Read<uint64_t> read_u64(const Value& v) { return read_unsigned<uint64_t>(v, "u64"); }

// Accepts the three number kinds. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
Read<double> read_f64(const Value& v) {
  switch (v.kind()) {
    case TokenKind::kUint:
      return static_cast<double>(v.token().u);
    case TokenKind::kInt:
      return static_cast<double>(v.token().i);
    case TokenKind::kDouble:
      return v.token().d;
    default:
      return tq::Unexpected(invalid_type(v, "f64"));
  }
}

Read<float> read_f32(const Value& v) {
  auto d = read_f64(v);
  // The fault is built anew, since the one from read_f64 names f64 as the expected type.
  if (!d) return tq::Unexpected(invalid_type(v, "f32"));
  const double x = *d;
  constexpr double kMax = std::numeric_limits<float>::max();
  // Beyond the largest float by half a unit in the last place, round-to-nearest gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // Converting a double outside float's range is undefined in C++, so the result of rounding is
  // chosen by hand: 3.4028235e38 lies between the two limits and becomes the largest float, 1e39
  // becomes infinity.
  if (std::fabs(x) > kMax) {
    const float edge = std::fabs(x) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                 : std::numeric_limits<float>::max();
    return x < 0 ? -edge : edge;
  }
  return static_cast<float>(x);
}

// Makes no copy, so the view is good only while the storage behind v.string() lives; read_text
// returns an owned string instead.
Read<std::string_view> read_text_view(const Value& v) {
  if (v.is_string()) return v.string();
  return tq::Unexpected(invalid_type(v, "a string"));
}

Read<std::string> read_text(const Value& v) {
  if (v.is_string()) return std::string(v.string());
  return tq::Unexpected(invalid_type(v, "a string"));
}

namespace {
// What the generic value costs beyond its counted elements: a string's own heap room past the
// inline size, and an object member's tree node (the key, the value and the node's links).
constexpr size_t kInlineString = 15;
constexpr size_t kMemberCost = sizeof(std::pair<const std::string, JsonValue>) + 4 * sizeof(void*);
}  // namespace

// Walks the tokens in one loop with its own stack in place of recursion, so deep nesting does not
// use up the call stack. For {"a":[1]} it places and pushes the object, notes the key, places and
// pushes the array, appends 1, then pops twice.
Read<JsonValue> read_json_value(const Value& v) {
  const Document& doc = v.document();
  JsonValue root;
  // Containers under construction, innermost last; each element of a container is appended
  // only while it is innermost, so the pointers stay valid.
  struct Frame {
    JsonValue* container;
    std::string_view key;
  };
  std::vector<Frame> stack;
  const uint32_t end = v.end_index();
  for (uint32_t i = v.index(); i < end; ++i) {
    const Token& t = doc.token(i);
    if (t.kind == TokenKind::kKey) {
      // A key builds nothing yet; it waits in the frame until the next value is placed.
      stack.back().key = doc.string_of(t);
      continue;
    }
    if (t.kind == TokenKind::kArrayEnd || t.kind == TokenKind::kObjectEnd) {
      stack.pop_back();
      continue;
    }
    // Each value costs far more than its text: charge it (the array's elements when the array
    // takes their room, a member with its tree node, a string beyond the inline size).
    size_t cost = 0;
    // For an array span.b is the element count, so [1,2,3] pays for three values here and its
    // numbers then add nothing. For a string the same field is the length.
    if (t.kind == TokenKind::kArrayBegin) cost += size_t{t.span.b} * sizeof(JsonValue);
    if (t.kind == TokenKind::kString && t.span.b > kInlineString) cost += t.span.b;
    if (!stack.empty() && stack.back().container->is<JsonValue::Object>()) {
      cost += kMemberCost + (stack.back().key.size() > kInlineString ? stack.back().key.size() : 0);
    }
    // Charged before anything is built, so a document over its budget stops ahead of the reserve
    // or copy it could not pay for.
    if (!doc.charge(cost)) return tq::Unexpected(Fault{std::string(kTooCostly), i});
    JsonValue item;
    switch (t.kind) {
      case TokenKind::kNull:
        break;
      case TokenKind::kTrue:
        item = JsonValue(true);
        break;
      case TokenKind::kFalse:
        item = JsonValue(false);
        break;
      case TokenKind::kUint:
        item = JsonValue(t.u);
        break;
      case TokenKind::kInt:
        item = JsonValue(t.i);
        break;
      case TokenKind::kDouble:
        item = JsonValue(t.d);
        break;
      case TokenKind::kString:
        item = JsonValue(std::string(doc.string_of(t)));
        break;
      case TokenKind::kArrayBegin: {
        JsonValue::Array a;
        a.reserve(t.span.b);
        item = JsonValue(std::move(a));
        break;
      }
      case TokenKind::kObjectBegin:
        item = JsonValue(JsonValue::Object{});
        break;
      default:
        break;
    }
    JsonValue* placed = nullptr;
    if (stack.empty()) {
      root = std::move(item);
      placed = &root;
    } else if (auto* arr = std::get_if<JsonValue::Array>(&stack.back().container->storage())) {
      placed = &arr->emplace_back(std::move(item));
    } else {
      auto& obj = stack.back().container->get<JsonValue::Object>();
      // A repeated key replaces the earlier value: {"a":1,"a":2} keeps 2. Map nodes do not move on
      // insertion, so pointers held by the frames stay good.
      auto [it, inserted] = obj.insert_or_assign(std::string(stack.back().key), std::move(item));
      placed = &it->second;
    }
    if (t.kind == TokenKind::kArrayBegin || t.kind == TokenKind::kObjectBegin) {
      // Pushed only once the item is in its final place, as the frame must point at the stored
      // container and not at the local.
      stack.push_back(Frame{placed, {}});
    }
  }
  return root;
}

// Callers use the index as an enumerator or variant number, so the order of the keys matters.
std::optional<size_t> find_key(std::span<const std::string_view> keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

// Takes "name" or {"name":null} and returns the position of the name in the table.
Read<size_t> read_unit_enum(const Value& v, std::string_view expectation,
                            std::span<const std::string_view> names) {
  if (v.is_string()) {
    if (auto i = find_key(names, v.string())) return *i;
    return tq::Unexpected(unknown_variant(v, v.string(), names));
  }
  if (v.is_object()) {
    // Tested before begin() is dereferenced, since an empty object has no first member.
    if (v.count() != 1) return tq::Unexpected(invalid_value(v, "map with a single key"));
    const auto m = *v.members().begin();
    auto i = find_key(names, m.key);
    if (!i) return tq::Unexpected(unknown_variant(m.key_value, m.key, names));
    const bool empty_object = m.value.is_object() && m.value.count() == 0;
    // In a held-back value an empty object counts as null too, so {"loss":{}} passes only there.
    if (m.value.is_null() || (v.held_back() && empty_object)) return *i;
    return tq::Unexpected(invalid_type(m.value, "unit variant"));
  }
  return tq::Unexpected(invalid_type(v, expectation));
}

std::string record_variant_expectation(const TaggedEnum& spec, size_t variant) {
  return "struct variant " + std::string(spec.name) + "::" + std::string(spec.variants[variant]);
}

namespace {

std::string enum_expectation(const TaggedEnum& spec) {
  return "adjacently tagged enum " + std::string(spec.name);
}

// The "type" value: the name as a string or, in the object form, {"Name": null}.
Read<size_t> read_variant_name(const Value& v, const TaggedEnum& spec, bool object_form) {
  if (v.is_string()) {
    if (auto i = find_key(spec.variants, v.string())) return *i;
    return tq::Unexpected(unknown_variant(v, v.string(), spec.variants));
  }
  // The array envelope passes object_form as false, so there {"Name":null} is an invalid type. An
  // object with no member or several ends in the same fault.
  if (object_form && v.is_object() && v.count() == 1) {
    const auto m = *v.members().begin();
    auto i = find_key(spec.variants, m.key);
    if (!i) return tq::Unexpected(unknown_variant(m.key_value, m.key, spec.variants));
    if (!m.value.is_null()) return tq::Unexpected(invalid_type(m.value, "unit variant"));
    return *i;
  }
  return tq::Unexpected(invalid_type(v, "variant identifier"));
}

// Tests only the outer shape; the contents are left to whoever reads the payload. A unit variant
// allows an absent or null payload, a record needs an object, and a wrapping variant takes
// whatever is present, null included. A missing payload is reported at at_end.
Read<void> check_shape(const TaggedEnum& spec, size_t variant, const Value& payload,
                       const Value& at_end) {
  switch (spec.shapes[variant]) {
    case VariantShape::kUnit:
      if (payload.present() && !payload.is_null()) {
        return tq::Unexpected(invalid_type(
            payload,
            "unit variant " + std::string(spec.name) + "::" + std::string(spec.variants[variant])));
      }
      return {};
    case VariantShape::kRecord:
      if (!payload.present()) return tq::Unexpected(missing_field(at_end, "payload"));
      if (!payload.is_object()) {
        return tq::Unexpected(invalid_type(payload, record_variant_expectation(spec, variant)));
      }
      return {};
    case VariantShape::kWrapping:
      if (!payload.present()) return tq::Unexpected(missing_field(at_end, "payload"));
      return {};
  }
  return {};
}

}  // namespace

// Accepts ["Name", payload] or an object with "type" and "payload" in either order; other members
// of the object are skipped.
Read<Envelope> read_envelope(const Document& doc, const TaggedEnum& spec) {
  const Value root = doc.root();
  if (root.is_array()) {
    const size_t n = root.count();
    if (n < 2) return tq::Unexpected(invalid_length(root, n, enum_expectation(spec)));
    if (n > 2) return tq::Unexpected(root.fault("trailing characters"));
    auto it = root.elements().begin();
    const Value name = *it;
    ++it;
    const Value payload = *it;
    auto variant = read_variant_name(name, spec, false);
    if (!variant) return tq::Unexpected(std::move(variant).error());
    // With exactly two elements the payload is present, so at_end is not used for a fault here.
    TQ_TRY(check_shape(spec, *variant, payload, payload));
    return Envelope{*variant, payload, name.index()};
  }
  if (!root.is_object()) return tq::Unexpected(invalid_type(root, enum_expectation(spec)));

  std::optional<size_t> variant;
  Value type_value;
  Value payload;
  bool payload_first = false;
  for (const auto& m : root.members()) {
    if (m.key == "type") {
      if (variant) return tq::Unexpected(duplicate_field(m.key_value, "type"));
      // The name is resolved as soon as it is met, so an unknown name is reported ahead of faults
      // later in the object.
      auto v = read_variant_name(m.value, spec, true);
      if (!v) return tq::Unexpected(std::move(v).error());
      variant = *v;
      type_value = m.value;
    } else if (m.key == "payload") {
      if (payload.present()) return tq::Unexpected(duplicate_field(m.key_value, "payload"));
      payload = m.value;
      payload_first = !variant.has_value();
    }
  }
  // The last token of the root is its closing brace, which is where missing fields are reported.
  const Value at_end(&doc, root.end_index() - 1, false);
  if (!variant) return tq::Unexpected(missing_field(at_end, "type"));
  // Makes a new view of the same token with held_back set, for the readers that accept more forms
  // in that case.
  if (payload_first) payload = Value(&doc, payload.index(), true);
  // Has to wait until the loop is done, because the payload may come before the type that decides
  // its shape.
  TQ_TRY(check_shape(spec, *variant, payload, at_end));
  return Envelope{*variant, payload, type_value.index()};
}

}  // namespace tq::proto::json
