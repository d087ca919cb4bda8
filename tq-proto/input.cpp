/*
 * Turns the JSON text of the input channel into an InputEvent and an InputEvent back into JSON.
 * When reading, json::read_tagged finds the variant number and the payload, then
 * read_input_event_payload picks the record reader for that number, and the first fault ends the
 * read. When writing, the number comes from the index of the event's alternative. Both directions
 * therefore depend on one order shared by the InputEvent alternatives, the name table and the
 * switch cases, and a change to one must be made in all three.
 */
#include "tq-proto/input.hpp"

namespace tq::proto {

using json::Read;
using json::Value;

// Entry i names alternative i of InputEvent: the writer looks names up by event.index(), and the
// reader turns a found position into a switch case.
const std::string_view kInputVariantNames[kInputVariantCount] = {
    "MouseMove", "MouseDown", "MouseUp",    "MouseWheel",
    "KeyDown",   "KeyUp",     "SpecialKey", "ClipboardPaste"};

namespace {

// One shape per name, in the same order. All eight are records, so even a payload of a single text
// travels as an object with a named field.
constexpr json::VariantShape kShapes[kInputVariantCount] = {
    json::VariantShape::kRecord, json::VariantShape::kRecord, json::VariantShape::kRecord,
    json::VariantShape::kRecord, json::VariantShape::kRecord, json::VariantShape::kRecord,
    json::VariantShape::kRecord, json::VariantShape::kRecord};

const json::TaggedEnum kInputEnum{"InputEvent", kInputVariantNames, kShapes};

// The positions equal the values of MouseButton::Kind, which lets both reader and writer cast
// between them. Position 3, "other", is handled apart because it carries a number.
constexpr std::string_view kButtonNames[] = {"left", "right", "middle", "other"};

// Reads MouseDown and MouseUp, which have the same fields; the caller's expectation supplies the
// name used in a type error. Mask 0b1111 makes all four keys required, so a payload without
// "display_id" is refused rather than left at 0.
template <class Button>
Read<Button> read_button_event(const Value& payload, std::string_view expectation) {
  static constexpr std::string_view kKeys[] = {"button", "x", "y", "display_id"};
  Button out;
  TQ_TRY(json::read_record(payload, {expectation, kKeys, 0b1111},
                           [&](size_t i, const Value& v) -> Read<void> {
                             switch (i) {
                               case 0:
                                 return json::read_into(v, out.button, read_mouse_button);
                               case 1:
                                 return json::read_into(v, out.x, json::read_f64);
                               case 2:
                                 return json::read_into(v, out.y, json::read_f64);
                               default:
                                 return json::read_into(v, out.display_id, json::read_u32);
                             }
                           }));
  return out;
}

// Shared by KeyDown and KeyUp. "modifiers" is required along with the two texts, and its fault, if
// any, passes up unchanged through read_into.
template <class Key>
Read<Key> read_key_event(const Value& payload, std::string_view expectation) {
  static constexpr std::string_view kKeys[] = {"key", "code", "modifiers"};
  Key out;
  TQ_TRY(json::read_record(payload, {expectation, kKeys, 0b111},
                           [&](size_t i, const Value& v) -> Read<void> {
                             switch (i) {
                               case 0:
                                 return json::read_into(v, out.key, json::read_text);
                               case 1:
                                 return json::read_into(v, out.code, json::read_text);
                               default:
                                 return json::read_into(v, out.modifiers, read_key_modifiers);
                             }
                           }));
  return out;
}

// A record variant of one text field.
template <class T>
Read<T> read_text_event(const Value& payload, std::string_view expectation, std::string_view key,
                        std::string T::*field) {
  // A one-element array gives read_record the span it expects. The span points into this frame,
  // which is enough because the record is read before the function returns.
  const std::string_view keys[] = {key};
  T out;
  TQ_TRY(json::read_record(payload, {expectation, keys, 0b1}, [&](size_t, const Value& v) {
    return json::read_into(v, out.*field, json::read_text);
  }));
  return out;
}

// Kinds 0 to 2 become a plain string; kOther becomes an object around its number, so button 7
// gives {"other":7}. read_mouse_button takes both forms back.
void write_button(std::string& out, const MouseButton& b) {
  if (b.kind == MouseButton::Kind::kOther) {
    out += "{\"other\":";
    json::write_uint(out, b.other);
    out.push_back('}');
  } else {
    json::write_json_string(out, kButtonNames[static_cast<size_t>(b.kind)]);
  }
}

// The nested object gets its own ObjectWriter, as the comma state belongs to one object: "shift"
// must start without a comma although the outer object already has entries.
void write_modifiers(std::string& out, const KeyModifiers& m) {
  json::ObjectWriter obj(out);
  json::write_bool_entry(obj, "shift", m.shift);
  json::write_bool_entry(obj, "ctrl", m.ctrl);
  json::write_bool_entry(obj, "alt", m.alt);
  json::write_bool_entry(obj, "meta", m.meta);
  json::end_json_object(obj);
}

}  // namespace

std::optional<size_t> identify_input_variant(std::string_view name) {
  return json::find_key(kInputVariantNames, name);
}

// Takes an object or an array of the four flags in key order: [true,false,false,true] sets shift
// and meta. The required mask is checked for objects only, so the array minimum of 4 is what
// refuses a short array, and a longer one than the key list is refused too.
Read<KeyModifiers> read_key_modifiers(const Value& v) {
  static constexpr std::string_view kKeys[] = {"shift", "ctrl", "alt", "meta"};
  KeyModifiers m;
  // Must stay in the order of kKeys, since the key's position picks the target.
  bool* fields[] = {&m.shift, &m.ctrl, &m.alt, &m.meta};
  TQ_TRY(json::read_record(
      v, {"struct KeyModifiers", kKeys, 0b1111, true, 4},
      [&](size_t i, const Value& f) { return json::read_into(f, *fields[i], json::read_bool); }));
  return m;
}

Read<MouseButton> read_mouse_button(const Value& v) {
  if (v.is_string()) {
    auto i = json::find_key(kButtonNames, v.string());
    if (!i) return tq::Unexpected(json::unknown_variant(v, v.string(), kButtonNames));
    // The bare name "other" is known but lacks its number, so it gets a type error instead of an
    // unknown-variant error.
    if (*i == 3) return tq::Unexpected(json::invalid_type(v, "tuple variant MouseButton::other"));
    return MouseButton{static_cast<MouseButton::Kind>(*i), 0};
  }
  if (v.is_object()) {
    // Checked before the first member is taken, because an empty object has none.
    if (v.count() != 1) return tq::Unexpected(json::invalid_value(v, "map with a single key"));
    const json::Member m = *v.members().begin();
    auto i = json::find_key(kButtonNames, m.key);
    if (!i) return tq::Unexpected(json::unknown_variant(m.key_value, m.key, kButtonNames));
    if (*i == 3) {
      auto n = json::read_u8(m.value);
      if (!n) return tq::Unexpected(std::move(n).error());
      return MouseButton::other_button(*n);
    }
    // is_object() must come first: a token's count shares its storage with numbers, so it means
    // something only for containers and strings.
    const bool empty_object = m.value.is_object() && m.value.count() == 0;
    // {"left":null} is the same as "left". {"left":{}} passes only when the payload came before
    // "type".
    if (m.value.is_null() || (v.held_back() && empty_object)) {
      return MouseButton{static_cast<MouseButton::Kind>(*i), 0};
    }
    return tq::Unexpected(json::invalid_type(m.value, "unit variant"));
  }
  return tq::Unexpected(json::invalid_type(v, "enum MouseButton"));
}

// The variant must be 0 to 7, as found by the envelope; the default case takes 7 and would take
// any larger number as well.
Read<InputEvent> read_input_event_payload(size_t variant, const Value& payload) {
  switch (variant) {
    case 0: {
      static constexpr std::string_view kKeys[] = {"x", "y", "display_id"};
      input::MouseMove out;
      TQ_TRY(json::read_record(payload, {"struct variant InputEvent::MouseMove", kKeys, 0b111},
                               [&](size_t i, const Value& v) -> Read<void> {
                                 switch (i) {
                                   case 0:
                                     return json::read_into(v, out.x, json::read_f64);
                                   case 1:
                                     return json::read_into(v, out.y, json::read_f64);
                                   default:
                                     return json::read_into(v, out.display_id, json::read_u32);
                                 }
                               }));
      return InputEvent(out);
    }
    case 1: {
      auto r = read_button_event<input::MouseDown>(payload, "struct variant InputEvent::MouseDown");
      if (!r) return tq::Unexpected(std::move(r).error());
      return InputEvent(*r);
    }
    case 2: {
      auto r = read_button_event<input::MouseUp>(payload, "struct variant InputEvent::MouseUp");
      if (!r) return tq::Unexpected(std::move(r).error());
      return InputEvent(*r);
    }
    case 3: {
      static constexpr std::string_view kKeys[] = {"delta_x", "delta_y"};
      input::MouseWheel out;
      TQ_TRY(json::read_record(payload, {"struct variant InputEvent::MouseWheel", kKeys, 0b11},
                               [&](size_t i, const Value& v) -> Read<void> {
                                 // With two keys the position is 0 or 1, so the choice needs no
                                 // switch.
                                 return json::read_into(v, i == 0 ? out.delta_x : out.delta_y,
                                                        json::read_f64);
                               }));
      return InputEvent(out);
    }
    case 4: {
      auto r = read_key_event<input::KeyDown>(payload, "struct variant InputEvent::KeyDown");
      if (!r) return tq::Unexpected(std::move(r).error());
      return InputEvent(std::move(*r));
    }
    case 5: {
      auto r = read_key_event<input::KeyUp>(payload, "struct variant InputEvent::KeyUp");
      if (!r) return tq::Unexpected(std::move(r).error());
      return InputEvent(std::move(*r));
    }
    case 6: {
      auto r = read_text_event(payload, "struct variant InputEvent::SpecialKey", "combo",
                               &input::SpecialKey::combo);
      if (!r) return tq::Unexpected(std::move(r).error());
      return InputEvent(std::move(*r));
    }
    default: {
      auto r = read_text_event(payload, "struct variant InputEvent::ClipboardPaste", "text",
                               &input::ClipboardPaste::text);
      if (!r) return tq::Unexpected(std::move(r).error());
      return InputEvent(std::move(*r));
    }
  }
}

tq::Result<InputEvent, json::ReadError> parse_input_event(std::string_view bytes) {
  // The returned event owns its strings, so the bytes need to last only for the call.
  return json::read_tagged<InputEvent>(bytes, kInputEnum, read_input_event_payload);
}

tq::Result<InputEvent, json::ReadError> parse_input_event(std::span<const uint8_t> bytes) {
  // Views the same bytes as characters without copying them.
  return parse_input_event(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string input_event_to_json(const InputEvent& event) {
  std::string out;
  // Room for a typical short event; longer text still grows the string.
  out.reserve(96);
  // Leaves the text just after "payload":, so the ObjectWriter's opening brace must follow
  // directly.
  json::begin_tagged(out, kInputVariantNames[event.index()], false);
  json::ObjectWriter obj(out);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // The branches are chosen at compile time because each names fields that other
        // alternatives lack.
        if constexpr (std::is_same_v<T, input::MouseMove>) {
          json::write_float64_entry(obj, "x", e.x);
          json::write_float64_entry(obj, "y", e.y);
          json::write_uint32_entry(obj, "display_id", e.display_id);
        } else if constexpr (std::is_same_v<T, input::MouseDown> ||
                             std::is_same_v<T, input::MouseUp>) {
          // obj.key() writes the separator and key, then hands back the output string for the
          // nested value.
          write_button(obj.key("button"), e.button);
          json::write_float64_entry(obj, "x", e.x);
          json::write_float64_entry(obj, "y", e.y);
          json::write_uint32_entry(obj, "display_id", e.display_id);
        } else if constexpr (std::is_same_v<T, input::MouseWheel>) {
          json::write_float64_entry(obj, "delta_x", e.delta_x);
          json::write_float64_entry(obj, "delta_y", e.delta_y);
        } else if constexpr (std::is_same_v<T, input::KeyDown> || std::is_same_v<T, input::KeyUp>) {
          json::write_text_entry(obj, "key", e.key);
          json::write_text_entry(obj, "code", e.code);
          write_modifiers(obj.key("modifiers"), e.modifiers);
        } else if constexpr (std::is_same_v<T, input::SpecialKey>) {
          json::write_text_entry(obj, "combo", e.combo);
        } else {
          // Only ClipboardPaste reaches this branch; a new alternative without a text field would
          // fail to compile here.
          json::write_text_entry(obj, "text", e.text);
        }
      },
      event);
  // Two closings are needed: this one ends the payload, the next brace the envelope, as in
  // {"type":"SpecialKey","payload":{"combo":"ctrl+alt+del"}}.
  json::end_json_object(obj);
  out.push_back('}');
  return out;
}

}  // namespace tq::proto
