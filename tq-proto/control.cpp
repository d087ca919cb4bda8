// The control-channel message: variant table, writer and payload reader.

#include "tq-proto/control.hpp"

namespace tq::proto {

using json::Read;
using json::Value;

// Entry i names alternative i of ControlMessage and is also index i of kShapes and case i of
// read_control_payload, so a new variant has to take the same place in all four. The fixed array
// size rejects a surplus name at compile time, but a list that is too short still compiles and
// fills its tail with empty names.
const std::string_view kControlVariantNames[kControlVariantCount] = {
    "Hello",           "PermissionUpdate",   "DisplayList",       "WindowList",    "RefreshWindows",
    "SelectDisplay",   "SelectWindow",       "SelectDisplayMode", "SourceChanged", "QualityChange",
    "RequestKeyframe", "ViewerResolution",   "ResolutionStatus",  "ClipboardText", "CallSignal",
    "Stats",           "StopSession",        "AuthStart",         "AuthReply",     "AuthConfirm",
    "AuthResult",      "ViewerCapabilities", "CursorShape",       "CursorRef",     "CursorState"};

namespace {

// Evaluated at compile time. Filling with kRecord first means only the exceptions are listed: 21
// of the 25 variants stay records, and a new index is a record unless it is overridden here.
constexpr auto kShapes = [] {
  std::array<json::VariantShape, kControlVariantCount> s{};
  s.fill(json::VariantShape::kRecord);
  // These literals are indexes into kControlVariantNames, so a name inserted before one of them
  // shifts these numbers too. A wrong shape affects both directions: write_control_message picks
  // its branch from kShapes, and the reader gets the same table through kControlEnum.
  s[4] = s[10] = s[16] = json::VariantShape::kUnit;  // RefreshWindows, RequestKeyframe, StopSession
  s[15] = json::VariantShape::kWrapping;             // Stats
  return s;
}();

const json::TaggedEnum kControlEnum{"ControlMessage", kControlVariantNames, kShapes};

// Reads the payload object of record variant `variant` into `out`: `keys` in wire order,
// `required` the mask of required fields, `field(i, value)` reads field i.
template <class T, size_t N, class F>
Read<ControlMessage> read_variant(const Value& payload, size_t variant,
                                  const std::string_view (&keys)[N], uint64_t required, T out,
                                  F&& field) {
  // Built once: the texts are needed only for errors, but reading must not allocate them.
  static const auto kExpectations = [] {
    // A static in a template exists once per instantiation, and each case passes a lambda type of
    // its own, so each case that calls read_variant builds its own table on its first call. The
    // table holds all 25 texts, although a case looks up just the one for its variant.
    std::array<std::string, kControlVariantCount> e;
    for (size_t i = 0; i < kControlVariantCount; ++i)
      e[i] = json::record_variant_expectation(kControlEnum, i);
    return e;
  }();
  // Bit i of `required` belongs to keys[i], and `field` gets that same i. `out` starts as the
  // default object passed by the caller, so a missing optional key leaves its default in place.
  // `variant` is used unchecked as a table index and must be below kControlVariantCount.
  TQ_TRY(json::read_record(payload, {kExpectations[variant], keys, required},
                           [&](size_t i, const Value& v) { return field(out, i, v); }));
  return ControlMessage(std::move(out));
}

using control::AuthConfirm;
using control::AuthReply;
using control::AuthResult;
using control::AuthStart;
using control::CallSignal;
using control::ClipboardText;
using control::CursorRef;
using control::CursorShape;
using control::CursorState;
using control::DisplayList;
using control::Hello;
using control::PermissionUpdate;
using control::QualityChange;
using control::ResolutionStatus;
using control::SelectDisplay;
using control::SelectDisplayMode;
using control::SelectWindow;
using control::SourceChanged;
using control::ViewerCapabilities;
using control::ViewerResolution;
using control::WindowList;
using json::read_into;
using json::read_optional;

// Turns the payload of one variant into its struct, chosen by index; parse_control_message hands
// it to json::read_tagged as the callback. Most cases list their keys in `k`, add a mask of the
// required ones and a lambda that stores field i, and leave the rest to read_variant. The order of
// `k`, the mask bits and the lambda's branches have to change together, because only the index
// links them.
Read<ControlMessage> read_control_payload(size_t variant, const Value& p) {
  // All 64 bits are set, so every key counts as required whatever the length of `k`. A key added
  // to a case that uses this mask becomes required without further change.
  constexpr uint64_t kAll = ~uint64_t{0};
  switch (variant) {
    case 0: {
      static constexpr std::string_view k[] = {"hostname",    "platform",       "displays",
                                               "windows",     "active_display", "active_window",
                                               "permissions", "stream_width",   "stream_height"};
      // The mask is read from the right: 0b111011111 has bit 5 clear and the other eight of its
      // nine bits set, so only k[5], active_window, may be missing. The explicit Read<void> fixes
      // one return type for all branches of the switch, so none is deduced from them.
      return read_variant(p, variant, k, 0b111011111, Hello{},
                          [](Hello& o, size_t i, const Value& v) -> Read<void> {
                            switch (i) {
                              case 0:
                                return read_into(v, o.hostname, json::read_text);
                              case 1:
                                return read_into(v, o.platform, json::read_text);
                              case 2:
                                // One key holds the whole list: read_monitor_info returns the
                                // vector, not a single monitor, so the field is set in one step.
                                return read_into(v, o.displays, read_monitor_info);
                              case 3:
                                return read_into(v, o.windows, read_window_info);
                              case 4:
                                return read_into(v, o.active_display, json::read_u32);
                              case 5:
                                return read_optional(v, o.active_window, json::read_u32);
                              case 6:
                                return read_into(v, o.permissions, read_session_permissions);
                              case 7:
                                return read_into(v, o.stream_width, json::read_u32);
                              default:
                                return read_into(v, o.stream_height, json::read_u32);
                            }
                          });
    }
    case 1: {
      static constexpr std::string_view k[] = {"permissions"};
      return read_variant(p, variant, k, kAll, PermissionUpdate{},
                          [](PermissionUpdate& o, size_t, const Value& v) {
                            return read_into(v, o.permissions, read_session_permissions);
                          });
    }
    case 2: {
      static constexpr std::string_view k[] = {"displays"};
      return read_variant(p, variant, k, kAll, DisplayList{},
                          [](DisplayList& o, size_t, const Value& v) {
                            return read_into(v, o.displays, read_monitor_info);
                          });
    }
    case 3: {
      static constexpr std::string_view k[] = {"windows"};
      return read_variant(p, variant, k, kAll, WindowList{},
                          [](WindowList& o, size_t, const Value& v) {
                            return read_into(v, o.windows, read_window_info);
                          });
    }
    case 4:
      // A unit variant carries no data, so `p` is not looked at and this case cannot fail.
      return ControlMessage(control::RefreshWindows{});
    case 5: {
      static constexpr std::string_view k[] = {"display_id"};
      return read_variant(p, variant, k, kAll, SelectDisplay{},
                          [](SelectDisplay& o, size_t, const Value& v) {
                            return read_into(v, o.display_id, json::read_u32);
                          });
    }
    case 6: {
      static constexpr std::string_view k[] = {"window_id"};
      return read_variant(p, variant, k, kAll, SelectWindow{},
                          [](SelectWindow& o, size_t, const Value& v) {
                            return read_into(v, o.window_id, json::read_u32);
                          });
    }
    case 7: {
      static constexpr std::string_view k[] = {"mode"};
      return read_variant(p, variant, k, kAll, SelectDisplayMode{},
                          [](SelectDisplayMode& o, size_t, const Value& v) {
                            return read_into(v, o.mode, read_capture_layout);
                          });
    }
    case 8: {
      static constexpr std::string_view k[] = {"active_display", "active_window", "stream_width",
                                               "stream_height"};
      // 0b1101 clears bit 1, so active_window may be missing, while the display and both stream
      // sizes are required.
      return read_variant(p, variant, k, 0b1101, SourceChanged{},
                          [](SourceChanged& o, size_t i, const Value& v) -> Read<void> {
                            switch (i) {
                              case 0:
                                return read_into(v, o.active_display, json::read_u32);
                              case 1:
                                return read_optional(v, o.active_window, json::read_u32);
                              case 2:
                                return read_into(v, o.stream_width, json::read_u32);
                              default:
                                return read_into(v, o.stream_height, json::read_u32);
                            }
                          });
    }
    case 9: {
      static constexpr std::string_view k[] = {"preset", "adaptive"};
      // Only bit 0 is set: preset must be present, adaptive may be missing. A missing adaptive
      // stays an empty optional, so the receiver can tell it from an explicit false.
      return read_variant(p, variant, k, 0b01, QualityChange{},
                          [](QualityChange& o, size_t i, const Value& v) -> Read<void> {
                            if (i == 0) return read_into(v, o.preset, read_quality_preset);
                            return read_optional(v, o.adaptive, json::read_bool);
                          });
    }
    case 10:
      return ControlMessage(control::RequestKeyframe{});
    case 11: {
      static constexpr std::string_view k[] = {"width", "height", "dpr", "adapt"};
      return read_variant(p, variant, k, kAll, ViewerResolution{},
                          [](ViewerResolution& o, size_t i, const Value& v) -> Read<void> {
                            switch (i) {
                              case 0:
                                return read_into(v, o.width, json::read_u32);
                              case 1:
                                return read_into(v, o.height, json::read_u32);
                              case 2:
                                return read_into(v, o.dpr, json::read_f64);
                              default:
                                return read_into(v, o.adapt, json::read_bool);
                            }
                          });
    }
    case 12: {
      static constexpr std::string_view k[] = {"supported", "active", "reason", "scale"};
      // 0b0011 requires supported and active. For reason and scale, bits 2 and 3, a missing key
      // leaves an empty optional, which matches write_payload leaving them out.
      return read_variant(p, variant, k, 0b0011, ResolutionStatus{},
                          [](ResolutionStatus& o, size_t i, const Value& v) -> Read<void> {
                            switch (i) {
                              case 0:
                                return read_into(v, o.supported, json::read_bool);
                              case 1:
                                return read_into(v, o.active, json::read_bool);
                              case 2:
                                return read_optional(v, o.reason, json::read_text);
                              default:
                                return read_optional(v, o.scale, json::read_u32);
                            }
                          });
    }
    case 13: {
      static constexpr std::string_view k[] = {"text"};
      return read_variant(p, variant, k, kAll, ClipboardText{},
                          [](ClipboardText& o, size_t, const Value& v) {
                            return read_into(v, o.text, json::read_text);
                          });
    }
    case 14: {
      static constexpr std::string_view k[] = {"data"};
      return read_variant(p, variant, k, kAll, CallSignal{},
                          [](CallSignal& o, size_t, const Value& v) {
                            // The value is kept as JSON and not mapped to fields, so this layer
                            // passes the signalling content on without knowing its structure.
                            return read_into(v, o.data, json::read_json_value);
                          });
    }
    case 15: {
      // `p` is itself the StreamStats object, with no `stats` key in between. That is why
      // read_variant is bypassed and the error of read_stream_stats is handed on as it is.
      auto stats = read_stream_stats(p);
      if (!stats) return tq::Unexpected(std::move(stats).error());
      return ControlMessage(control::Stats{std::move(*stats)});
    }
    case 16:
      return ControlMessage(control::StopSession{});
    case 17: {
      static constexpr std::string_view k[] = {"kind", "x"};
      return read_variant(p, variant, k, kAll, AuthStart{},
                          [](AuthStart& o, size_t i, const Value& v) {
                            // Both fields are std::string lvalues, so the conditional yields a
                            // reference to the chosen one and read_into writes straight into it:
                            // index 0 fills kind, index 1 fills x. The text is stored as received;
                            // no Base64 decoding happens here.
                            return read_into(v, i == 0 ? o.kind : o.x, json::read_text);
                          });
    }
    case 18: {
      static constexpr std::string_view k[] = {"y", "mac"};
      return read_variant(p, variant, k, kAll, AuthReply{},
                          [](AuthReply& o, size_t i, const Value& v) {
                            return read_into(v, i == 0 ? o.y : o.mac, json::read_text);
                          });
    }
    case 19: {
      static constexpr std::string_view k[] = {"mac"};
      return read_variant(p, variant, k, kAll, AuthConfirm{},
                          [](AuthConfirm& o, size_t, const Value& v) {
                            return read_into(v, o.mac, json::read_text);
                          });
    }
    case 20: {
      static constexpr std::string_view k[] = {"ok", "reason"};
      // A result with only ok is complete: 0b01 leaves bit 1 clear, so reason may be missing, even
      // though write_payload puts that key in every AuthResult.
      return read_variant(p, variant, k, 0b01, AuthResult{},
                          [](AuthResult& o, size_t i, const Value& v) -> Read<void> {
                            if (i == 0) return read_into(v, o.ok, json::read_bool);
                            return read_optional(v, o.reason, json::read_text);
                          });
    }
    case 21: {
      static constexpr std::string_view k[] = {"cursor", "lossless"};
      // With an empty mask neither key is required, so a payload of {} reads as both false, taken
      // from ViewerCapabilities{}. The fields are plain bools, so afterwards a missing key cannot
      // be told from false.
      return read_variant(p, variant, k, 0, ViewerCapabilities{},
                          [](ViewerCapabilities& o, size_t i, const Value& v) {
                            return read_into(v, i == 0 ? o.cursor : o.lossless, json::read_bool);
                          });
    }
    case 22: {
      static constexpr std::string_view k[] = {"id", "keyword", "image"};
      // 0b011 requires id and keyword; image, bit 2, stays an empty optional when its key is
      // missing.
      return read_variant(p, variant, k, 0b011, CursorShape{},
                          [](CursorShape& o, size_t i, const Value& v) -> Read<void> {
                            switch (i) {
                              case 0:
                                return read_into(v, o.id, json::read_u32);
                              case 1:
                                return read_into(v, o.keyword, json::read_text);
                              default:
                                return read_optional(v, o.image, read_cursor_image);
                            }
                          });
    }
    case 23: {
      static constexpr std::string_view k[] = {"id"};
      return read_variant(
          p, variant, k, kAll, CursorRef{},
          [](CursorRef& o, size_t, const Value& v) { return read_into(v, o.id, json::read_u32); });
    }
    // Index 24, CursorState, is the default branch, so every path returns. A larger index would
    // land here too and reach past the expectation table, so `variant` has to be a position in the
    // 25-name table.
    default: {
      static constexpr std::string_view k[] = {"visible", "embedded", "x", "y", "moved_by_host"};
      // 0b00011 requires only visible and embedded. x and y are optionals and stay empty when
      // missing, while moved_by_host is a plain bool that keeps the false from CursorState{};
      // hence it goes through read_into although its bit is clear.
      return read_variant(p, variant, k, 0b00011, CursorState{},
                          [](CursorState& o, size_t i, const Value& v) -> Read<void> {
                            switch (i) {
                              case 0:
                                return read_into(v, o.visible, json::read_bool);
                              case 1:
                                return read_into(v, o.embedded, json::read_bool);
                              case 2:
                                return read_optional(v, o.x, json::read_f64);
                              case 3:
                                return read_optional(v, o.y, json::read_f64);
                              default:
                                return read_into(v, o.moved_by_host, json::read_bool);
                            }
                          });
    }
  }
}

// Writes the fields of a record variant into a payload object that is already open. The keys
// appear in the order of the calls, which follows the `k` arrays of read_control_payload. Unit
// variants and Stats have no branch, as write_control_message calls this for kRecord shapes only.
// The chain has no final else, so a new record type without a branch compiles and produces an
// empty object.
void write_payload(json::ObjectWriter& obj, const ControlMessage& message) {
  std::string& out = obj.out();
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          json::write_text_entry(obj, "hostname", m.hostname);
          json::write_text_entry(obj, "platform", m.platform);
          write_monitor_list(obj, m.displays);
          write_window_list(obj, m.windows);
          json::write_uint32_entry(obj, "active_display", m.active_display);
          // Called without a test for a value, because the key is written even when there is no
          // window. The fields guarded by `if` further down drop the key instead.
          json::write_optional_uint32_entry(obj, "active_window", m.active_window);
          write_session_permissions(obj, m.permissions);
          json::write_uint32_entry(obj, "stream_width", m.stream_width);
          json::write_uint32_entry(obj, "stream_height", m.stream_height);
        } else if constexpr (std::is_same_v<T, PermissionUpdate>) {
          write_session_permissions(obj, m.permissions);
        } else if constexpr (std::is_same_v<T, DisplayList>) {
          write_monitor_list(obj, m.displays);
        } else if constexpr (std::is_same_v<T, WindowList>) {
          write_window_list(obj, m.windows);
        } else if constexpr (std::is_same_v<T, SelectDisplay>) {
          json::write_uint32_entry(obj, "display_id", m.display_id);
        } else if constexpr (std::is_same_v<T, SelectWindow>) {
          json::write_uint32_entry(obj, "window_id", m.window_id);
        } else if constexpr (std::is_same_v<T, SelectDisplayMode>) {
          json::write_text_entry(obj, "mode", capture_layout_name(m.mode));
        } else if constexpr (std::is_same_v<T, SourceChanged>) {
          json::write_uint32_entry(obj, "active_display", m.active_display);
          json::write_optional_uint32_entry(obj, "active_window", m.active_window);
          json::write_uint32_entry(obj, "stream_width", m.stream_width);
          json::write_uint32_entry(obj, "stream_height", m.stream_height);
        } else if constexpr (std::is_same_v<T, QualityChange>) {
          // obj.key writes the key and returns the output buffer, and the value writer appends
          // right behind it, so nothing else may be written between the two.
          write_quality_preset(obj.key("preset"), m.preset);
          if (m.adaptive) json::write_bool_entry(obj, "adaptive", *m.adaptive);
        } else if constexpr (std::is_same_v<T, ViewerResolution>) {
          json::write_uint32_entry(obj, "width", m.width);
          json::write_uint32_entry(obj, "height", m.height);
          json::write_float64_entry(obj, "dpr", m.dpr);
          json::write_bool_entry(obj, "adapt", m.adapt);
        } else if constexpr (std::is_same_v<T, ResolutionStatus>) {
          json::write_bool_entry(obj, "supported", m.supported);
          json::write_bool_entry(obj, "active", m.active);
          if (m.reason) json::write_text_entry(obj, "reason", *m.reason);
          if (m.scale) json::write_uint32_entry(obj, "scale", *m.scale);
        } else if constexpr (std::is_same_v<T, ClipboardText>) {
          json::write_text_entry(obj, "text", m.text);
        } else if constexpr (std::is_same_v<T, CallSignal>) {
          json::write_json_value_entry(obj, "data", m.data);
        } else if constexpr (std::is_same_v<T, AuthStart>) {
          json::write_text_entry(obj, "kind", m.kind);
          json::write_text_entry(obj, "x", m.x);
        } else if constexpr (std::is_same_v<T, AuthReply>) {
          json::write_text_entry(obj, "y", m.y);
          json::write_text_entry(obj, "mac", m.mac);
        } else if constexpr (std::is_same_v<T, AuthConfirm>) {
          json::write_text_entry(obj, "mac", m.mac);
        } else if constexpr (std::is_same_v<T, AuthResult>) {
          json::write_bool_entry(obj, "ok", m.ok);
          json::write_optional_text_entry(obj, "reason", m.reason);
        } else if constexpr (std::is_same_v<T, ViewerCapabilities>) {
          json::write_bool_entry(obj, "cursor", m.cursor);
          // The guard already settles the value, hence the literal true. Dropping a false loses
          // nothing, since the reader turns a missing key into false.
          if (m.lossless) json::write_bool_entry(obj, "lossless", true);
        } else if constexpr (std::is_same_v<T, CursorShape>) {
          json::write_uint32_entry(obj, "id", m.id);
          json::write_text_entry(obj, "keyword", m.keyword);
          if (m.image) write_cursor_image(obj.key("image"), *m.image);
        } else if constexpr (std::is_same_v<T, CursorRef>) {
          json::write_uint32_entry(obj, "id", m.id);
        } else if constexpr (std::is_same_v<T, CursorState>) {
          json::write_bool_entry(obj, "visible", m.visible);
          json::write_bool_entry(obj, "embedded", m.embedded);
          // The test is for presence, not for the value, so a coordinate of 0.0 is still written.
          // x and y are tested separately, and one can appear without the other.
          if (m.x) json::write_float64_entry(obj, "x", *m.x);
          if (m.y) json::write_float64_entry(obj, "y", *m.y);
          json::write_bool_entry(obj, "moved_by_host", m.moved_by_host);
        }
      },
      message);
  (void)out;
}

}  // namespace

// The message must hold a value: index() of a valueless variant is variant_npos, far past the
// table. The returned view points at static text and stays valid.
std::string_view control_variant_name(const ControlMessage& message) {
  return kControlVariantNames[message.index()];
}

// Searches the same table the writer takes its names from, so a written name leads back to the
// index of its alternative.
std::optional<size_t> identify_control_variant(std::string_view name) {
  return json::find_key(kControlVariantNames, name);
}

// begin_tagged opens the outer object with the type, the shape decides what follows, and the final
// brace closes the outer object. `out` is appended to and not cleared, so a caller that reuses a
// buffer for separate messages has to empty it first.
void write_control_message(std::string& out, const ControlMessage& message) {
  const size_t index = message.index();
  const json::VariantShape shape = kShapes[index];
  // The flag tells begin_tagged whether the variant is a unit. For RefreshWindows, index 4, it is
  // true, both branches below are skipped and only the closing brace is added.
  json::begin_tagged(out, kControlVariantNames[index], shape == json::VariantShape::kUnit);
  if (shape == json::VariantShape::kRecord) {
    json::ObjectWriter obj(out);
    write_payload(obj, message);
    json::end_json_object(obj);
  } else if (shape == json::VariantShape::kWrapping) {
    // std::get cannot throw here: index 15 is the only kWrapping entry, and Stats is alternative
    // 15. The record's own writer supplies the payload, so no ObjectWriter is opened in this
    // branch.
    write_stream_stats(out, std::get<control::Stats>(message).stats);
  }
  out.push_back('}');
}

tq::Result<std::string> control_message_to_json(const ControlMessage& message) {
  std::string out;
  // Just a starting capacity that saves early regrowth; longer messages still grow the string.
  out.reserve(128);
  write_control_message(out, message);
  return out;
}

// read_tagged matches the type against the names and shapes in kControlEnum and leaves the payload
// to read_control_payload, so this function adds no checks of its own.
tq::Result<ControlMessage, json::ReadError> parse_control_message(std::string_view bytes) {
  return json::read_tagged<ControlMessage>(bytes, kControlEnum, read_control_payload);
}

tq::Result<ControlMessage, json::ReadError> parse_control_message(std::span<const uint8_t> bytes) {
  // Views the bytes as characters without copying them, so both overloads share one parser. An
  // empty span simply gives an empty view.
  return parse_control_message(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tq::proto
