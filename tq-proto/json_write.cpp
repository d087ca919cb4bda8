// The compact JSON writers: escaped strings, number forms and the generic value.

#include <charconv>
#include <cmath>
#include <cstring>

#include "tq-proto/json.hpp"

namespace tq::proto::json {

namespace {

// 0: copied unchanged; otherwise the letter after the backslash ('u' for \u00xx).
constexpr auto kEscapes = [] {
  // Entries start at 0. The loop runs first so that the short forms below can replace the 'u' it
  // gives to \b, \t, \n, \f and \r. Bytes from 0x80 up stay 0, so UTF-8 text passes through
  // unchanged.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

// Lays out the shortest digits of a float in our plain or exponent form. `sci` is the text
// that std::to_chars gives in scientific form: [-]d[.ddd]e(+|-)xx.
void lay_out_float(std::string& out, std::string_view sci) {
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars does not accept a leading plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  char digits[32];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  // The plain form covers 1e-5 up to just below 1e16: 1e15 gives 1000000000000000.0, but 1e16
  // gives 1e+16.
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      // An exponent of 2 means three integer digits: 12345 becomes 123.45, while a lone 1 is
      // padded to 100 and gets .0, so the text still shows a float.
      const auto int_len = static_cast<size_t>(exponent) + 1;
      for (size_t i = 0; i < int_len; ++i) out.push_back(i < n ? digits[i] : '0');
      out.push_back('.');
      if (n > int_len) {
        out.append(digits + int_len, n - int_len);
      } else {
        out.push_back('0');
      }
    } else {
      out += "0.";
      // 1.5e-05 has exponent -5, so four zeros come before the digits: 0.000015.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  // Going through the int drops the zero padding of std::to_chars, so e-07 becomes e-7.
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

// Generic so that a float is printed from its own shortest digits: 0.1f gives 0.1, where widening
// to double would give 0.10000000149011612. JSON has no infinity or NaN, so those become null.
template <class F>
void write_float(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  lay_out_float(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

}  // namespace

// Copies stretches that need no escape in one go; run marks the start of the stretch not yet
// copied.
void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char esc = kEscapes[static_cast<unsigned char>(text[i])];
    if (esc == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      const auto c = static_cast<unsigned char>(text[i]);
      out += "00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  // Copies what follows the last escape, or the whole text if there was none.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_uint(std::string& out, uint64_t value) {
  // The largest uint64_t has 20 digits, so std::to_chars cannot run out of room and its error code
  // needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void write_int(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void write_float64(std::string& out, double value) { write_float(out, value); }
void write_float32(std::string& out, float value) { write_float(out, value); }

// Keeps its own stack in place of recursion, so deep nesting does not use up the call stack. Each
// pass writes the value in next, if there is one, then moves the innermost container on by one
// step. For [1,2] that gives the bracket, 1, a comma with 2, and the closing bracket.
void write_json_value(std::string& out, const JsonValue& value) {
  // Containers being written, innermost last, with the position of the next element.
  struct Frame {
    const JsonValue* v;
    size_t index;
    JsonValue::Object::const_iterator it;
  };
  std::vector<Frame> stack;
  const JsonValue* next = &value;
  for (;;) {
    if (next != nullptr) {
      const auto& s = next->storage();
      if (std::holds_alternative<std::nullptr_t>(s)) {
        out += "null";
      } else if (auto* b = std::get_if<bool>(&s)) {
        out += *b ? "true" : "false";
      } else if (auto* u = std::get_if<uint64_t>(&s)) {
        write_uint(out, *u);
      } else if (auto* i = std::get_if<int64_t>(&s)) {
        write_int(out, *i);
      } else if (auto* d = std::get_if<double>(&s)) {
        write_float64(out, *d);
      } else if (auto* str = std::get_if<std::string>(&s)) {
        write_json_string(out, *str);
      } else if (auto* a = std::get_if<JsonValue::Array>(&s)) {
        out.push_back('[');
        stack.push_back(Frame{next, 0, {}});
        (void)a;
      } else {
        out.push_back('{');
        stack.push_back(Frame{next, 0, next->get<JsonValue::Object>().begin()});
      }
      next = nullptr;
    }
    if (stack.empty()) return;
    // Taken afresh on each pass, because push_back may move the frames.
    Frame& f = stack.back();
    if (auto* a = std::get_if<JsonValue::Array>(&f.v->storage())) {
      if (f.index == a->size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.index > 0) out.push_back(',');
      // The position moves on before the child is written, so the frame is ready when the loop
      // comes back to it.
      next = &(*a)[f.index++];
    } else {
      const auto& obj = f.v->get<JsonValue::Object>();
      if (f.it == obj.end()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (f.it != obj.begin()) out.push_back(',');
      write_json_string(out, f.it->first);
      out.push_back(':');
      next = &f.it->second;
      ++f.it;
    }
  }
}

std::string json_value_to_text(const JsonValue& value) {
  std::string out;
  write_json_value(out, value);
  return out;
}

void write_uint32_entry(ObjectWriter& obj, std::string_view key, uint32_t value) {
  write_uint(obj.key(key), value);
}
void write_uint64_entry(ObjectWriter& obj, std::string_view key, uint64_t value) {
  write_uint(obj.key(key), value);
}
// An absent value keeps its key and is written as null, whereas write_stream_stats drops the key.
void write_optional_uint32_entry(ObjectWriter& obj, std::string_view key,
                                 std::optional<uint32_t> value) {
  auto& out = obj.key(key);
  if (value) {
    write_uint(out, *value);
  } else {
    out += "null";
  }
}
void write_bool_entry(ObjectWriter& obj, std::string_view key, bool value) {
  obj.key(key) += value ? "true" : "false";
}
void write_float32_entry(ObjectWriter& obj, std::string_view key, float value) {
  write_float32(obj.key(key), value);
}
void write_float64_entry(ObjectWriter& obj, std::string_view key, double value) {
  write_float64(obj.key(key), value);
}
void write_text_entry(ObjectWriter& obj, std::string_view key, std::string_view value) {
  write_json_string(obj.key(key), value);
}
void write_optional_text_entry(ObjectWriter& obj, std::string_view key,
                               const std::optional<std::string>& value) {
  auto& out = obj.key(key);
  if (value) {
    write_json_string(out, *value);
  } else {
    out += "null";
  }
}
void write_json_value_entry(ObjectWriter& obj, std::string_view key, const JsonValue& value) {
  write_json_value(obj.key(key), value);
}
void end_json_object(ObjectWriter& obj) { obj.out().push_back('}'); }

// Leaves the object open: the caller still has to append the payload, unless unit is set, and the
// closing brace. The type goes first, so read_envelope meets it before the payload and does not
// mark the payload as held back.
void begin_tagged(std::string& out, std::string_view variant_name, bool unit) {
  out += "{\"type\":";
  write_json_string(out, variant_name);
  if (!unit) out += ",\"payload\":";
}

}  // namespace tq::proto::json
