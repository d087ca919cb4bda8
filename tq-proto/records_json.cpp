// The JSON form of the control records: writers and the readers shared by both paths.

#include "tq-proto/control.hpp"

namespace tq::proto {

using json::Read;
using json::Value;

namespace {

// Moves the control records between their structs and JSON. A reader hands read_record a key
// table, a mask of required keys and a callback that gets a key's index and stores the field, so
// table and callback must agree on the order. Enumerations travel as names whose table index is
// cast to the enumerator, so these tables must keep the enums' declaration order and the spelling
// that the writers get from the name functions. Writers append to the caller's string through an
// ObjectWriter and finish with end_json_object.
constexpr std::string_view kPresetNames[] = {"speed", "balanced", "quality", "custom"};
constexpr std::string_view kLayoutNames[] = {"single_display", "all_displays_split",
                                             "active_window"};
constexpr std::string_view kReasonNames[] = {
    "start", "preset", "loss", "delay", "receiver_estimate", "recovery"};
// A position here is the field's number in both read_stream_stats and write_stream_stats, so
// inserting a name in the middle shifts the numbers in both. The required fields come first, at 0
// to 3.
constexpr std::string_view kStatsKeys[] = {"fps",
                                           "latency_ms",
                                           "bitrate_kbps",
                                           "packet_loss_percent",
                                           "rtt_ms",
                                           "path_loss_percent",
                                           "receiver_loss_percent",
                                           "receiver_jitter_ms",
                                           "nack_packets",
                                           "keyframe_requests",
                                           "encoder_bitrate_kbps",
                                           "adaptive",
                                           "target_bitrate_kbps",
                                           "max_bitrate_kbps",
                                           "rate_reason",
                                           "target_fps",
                                           "receiver_estimate_kbps",
                                           "receiver_rate_kbps",
                                           "queue_delay_ms",
                                           "video_error",
                                           "screen_still",
                                           "encoder_name",
                                           "avg_frame_bytes",
                                           "lossless_kbps",
                                           "lossless_coverage_percent"};

// The kind of a QualityPreset: its name or, in a held-back payload, its index.
Read<QualityPreset::Kind> read_preset_kind(const Value& v) {
  if (v.is_string()) {
    // A name is accepted whether or not the value is held back: "quality" is at 2 and becomes
    // kQuality.
    auto i = json::find_key(kPresetNames, v.string());
    if (!i) return tq::Unexpected(json::unknown_variant(v, v.string(), kPresetNames));
    return static_cast<QualityPreset::Kind>(*i);
  }
  // An integer counts only in a held-back value, such as a payload that read_envelope met before
  // its type. There 3 means kCustom, while 4 or -1 is an invalid value. Elsewhere an integer falls
  // through to the invalid type below.
  if (v.held_back() && v.is_integer()) {
    // The kind is tested first so that u is read only from an unsigned token. The 4 is the number
    // of preset kinds; a new kind has to raise it here and in the message.
    if (v.kind() == json::TokenKind::kUint && v.token().u < 4) {
      return static_cast<QualityPreset::Kind>(v.token().u);
    }
    return tq::Unexpected(json::invalid_value(v, "variant index 0 <= i < 4"));
  }
  return tq::Unexpected(json::invalid_type(v, "variant identifier"));
}

}  // namespace

// Fills a local that is returned only if read_record succeeds, so a fault never hands out a
// half-filled record.
Read<MonitorInfo> read_monitor_info_record(const Value& v) {
  static constexpr std::string_view kKeys[] = {"id",     "name",         "width",
                                               "height", "scale_factor", "is_primary"};
  MonitorInfo m;
  // The six mask bits stand for the six keys. A new key needs its bit, its own case ahead of the
  // default and its line in write_monitor_info.
  TQ_TRY(json::read_record(v, {"struct MonitorInfo", kKeys, 0b111111, true, 6},
                           [&](size_t i, const Value& f) -> Read<void> {
                             // The index is the position in kKeys: 3 is "height", so case 3 fills
                             // m.height.
                             switch (i) {
                               case 0:
                                 return json::read_into(f, m.id, json::read_u32);
                               case 1:
                                 return json::read_into(f, m.name, json::read_text);
                               case 2:
                                 return json::read_into(f, m.width, json::read_u32);
                               case 3:
                                 return json::read_into(f, m.height, json::read_u32);
                               case 4:
                                 // read_f64 takes integer tokens as well, so a scale written as 1
                                 // is read as 1.0.
                                 return json::read_into(f, m.scale_factor, json::read_f64);
                               // Stands for index 5, the last key.
                               default:
                                 return json::read_into(f, m.is_primary, json::read_bool);
                             }
                           }));
  return m;
}

// Works as read_monitor_info_record does, with five keys; the cases follow kKeys, and the default
// is index 4, "height".
Read<WindowInfo> read_window_info_record(const Value& v) {
  static constexpr std::string_view kKeys[] = {"id", "title", "app_name", "width", "height"};
  WindowInfo w;
  TQ_TRY(json::read_record(v, {"struct WindowInfo", kKeys, 0b11111, true, 5},
                           [&](size_t i, const Value& f) -> Read<void> {
                             switch (i) {
                               case 0:
                                 return json::read_into(f, w.id, json::read_u32);
                               case 1:
                                 return json::read_into(f, w.title, json::read_text);
                               case 2:
                                 return json::read_into(f, w.app_name, json::read_text);
                               case 3:
                                 return json::read_into(f, w.width, json::read_u32);
                               default:
                                 return json::read_into(f, w.height, json::read_u32);
                             }
                           }));
  return w;
}

// Leaves the walk over the array to read_array and supplies the reader for one element.
Read<std::vector<MonitorInfo>> read_monitor_info(const Value& v) {
  return json::read_array<MonitorInfo>(v, read_monitor_info_record);
}

Read<std::vector<WindowInfo>> read_window_info(const Value& v) {
  return json::read_array<WindowInfo>(v, read_window_info_record);
}

// The flags go through read_bool, so 1 or "true" is an invalid type and not a granted right.
Read<SessionPermissions> read_session_permissions(const Value& v) {
  static constexpr std::string_view kKeys[] = {"keyboard_mouse", "clipboard", "file_transfer",
                                               "system_keys", "tunneling"};
  SessionPermissions p;
  // In the order of kKeys, so the index picks the flag directly; swapping two entries would grant
  // one right under another's name. The pointers refer to the local p and must not be kept beyond
  // this call.
  bool* fields[] = {&p.keyboard_mouse, &p.clipboard, &p.file_transfer, &p.system_keys,
                    &p.tunneling};
  TQ_TRY(json::read_record(
      v, {"struct SessionPermissions", kKeys, 0b11111, true, 5},
      [&](size_t i, const Value& f) { return json::read_into(f, *fields[i], json::read_bool); }));
  return p;
}

// Accepts an object such as {"preset":"speed"} or an array such as ["speed"]. The kind is settled
// first, since it decides whether the two numbers are read at all.
Read<QualityPreset> read_quality_preset(const Value& v) {
  static constexpr std::string_view kCustomKeys[] = {"target_fps", "bitrate_kbps"};
  QualityPreset out;
  if (v.is_object()) {
    Value tag;
    // Goes on to the end even after the tag is found, so that a second "preset" is reported as a
    // duplicate.
    for (const json::Member& m : v.members()) {
      if (m.key != "preset") continue;
      if (tag.present()) return tq::Unexpected(json::duplicate_field(m.key_value, "preset"));
      // The member iterator passes on the held_back mark of v, which is what lets read_preset_kind
      // accept an index here.
      tag = m.value;
    }
    if (!tag.present()) {
      // Reported at the object's closing token, as read_envelope does for its own missing fields.
      return tq::Unexpected(
          json::missing_field(Value(&v.document(), v.end_index() - 1, false), "preset"));
    }
    auto kind = read_preset_kind(tag);
    if (!kind) return tq::Unexpected(std::move(kind).error());
    out.kind = *kind;
    // Further members are ignored for these kinds: {"preset":"speed","target_fps":60} gives kSpeed
    // with target_fps still 0.
    if (out.kind != QualityPreset::Kind::kCustom) return out;
    // Reads the same object a second time, now for the two numbers. The "preset" member is still
    // there but not in kCustomKeys, as it was dealt with above.
    TQ_TRY(json::read_record(v, {"struct variant QualityPreset::Custom", kCustomKeys, 0b11},
                             [&](size_t i, const Value& f) {
                               // Both fields have the same type, so the conditional yields a
                               // reference to one of them and read_into stores straight into out.
                               return json::read_into(f, i == 0 ? out.target_fps : out.bitrate_kbps,
                                                      json::read_u32);
                             }));
    return out;
  }
  if (v.is_array()) {
    const size_t n = v.count();
    // Has to come before begin() is dereferenced for the tag.
    if (n == 0)
      return tq::Unexpected(json::invalid_length(v, 0, "internally tagged enum QualityPreset"));
    auto it = v.elements().begin();
    auto kind = read_preset_kind(*it);
    if (!kind) return tq::Unexpected(std::move(kind).error());
    out.kind = *kind;
    // The tag with two numbers, or the tag alone.
    const size_t want = out.kind == QualityPreset::Kind::kCustom ? 3 : 1;
    // The length reported leaves out the tag: ["custom",60] has n = 2 and reports 1 where 2
    // elements are expected. A bad name is reported ahead of a bad length, because the tag was
    // read first.
    if (n != want) {
      return tq::Unexpected(
          json::invalid_length(v, n - 1,
                               out.kind == QualityPreset::Kind::kCustom
                                   ? "struct variant QualityPreset::Custom with 2 elements"
                                   : "no further elements"));
    }
    if (want == 3) {
      // The iterator still stands on the tag, so it steps before each read. Values go by position:
      // ["custom",60,8000] gives 60 frames per second and 8000 kbit/s.
      ++it;
      TQ_TRY(json::read_into(*it, out.target_fps, json::read_u32));
      ++it;
      TQ_TRY(json::read_into(*it, out.bitrate_kbps, json::read_u32));
    }
    return out;
  }
  return tq::Unexpected(json::invalid_type(v, "internally tagged enum QualityPreset"));
}

// The index in kLayoutNames is cast straight to the enumerator: "active_window" is at 2, which is
// kActiveWindow. The table must not hold more names than the enum has values.
Read<CaptureLayout> read_capture_layout(const Value& v) {
  auto i = json::read_unit_enum(v, "enum CaptureLayout", kLayoutNames);
  if (!i) return tq::Unexpected(std::move(i).error());
  return static_cast<CaptureLayout>(*i);
}

// Uses the same cast through kReasonNames: "loss" and {"loss":null} both give 2, which is kLoss.
Read<RateReason> read_rate_reason(const Value& v) {
  auto i = json::read_unit_enum(v, "enum RateReason", kReasonNames);
  if (!i) return tq::Unexpected(std::move(i).error());
  return static_cast<RateReason>(*i);
}

// Stores the picture's text as it stands and compares no field with another, so the sizes and the
// hot spot are just the numbers that were sent.
Read<CursorImage> read_cursor_image(const Value& v) {
  static constexpr std::string_view kKeys[] = {"png", "width", "height", "hot_x", "hot_y", "scale"};
  CursorImage c;
  TQ_TRY(json::read_record(v, {"struct CursorImage", kKeys, 0b111111, true, 6},
                           [&](size_t i, const Value& f) -> Read<void> {
                             switch (i) {
                               case 0:
                                 return json::read_into(f, c.png, json::read_text);
                               case 1:
                                 return json::read_into(f, c.width, json::read_u32);
                               case 2:
                                 return json::read_into(f, c.height, json::read_u32);
                               case 3:
                                 return json::read_into(f, c.hot_x, json::read_u32);
                               case 4:
                                 return json::read_into(f, c.hot_y, json::read_u32);
                               default:
                                 // Stored as the nearest float, so a scale of 1.1 equals 1.1f and
                                 // not the double 1.1.
                                 return json::read_into(f, c.scale, json::read_f32);
                             }
                           }));
  return c;
}

// The optional fields start empty and stay empty when their keys do not occur, which keeps
// "absent" apart from 0.
Read<StreamStats> read_stream_stats(const Value& v) {
  StreamStats s;
  // The mask 0b1111 covers indexes 0 to 3, the fields stored with read_into. The rest go through
  // read_optional and may be left out.
  TQ_TRY(json::read_record(v, {"struct StreamStats", kStatsKeys, 0b1111, true, 4},
                           [&](size_t i, const Value& f) -> Read<void> {
                             using json::read_optional;
                             // These numbers must stay in step with kStatsKeys and with the
                             // indexes in write_stream_stats: 10 is "encoder_bitrate_kbps" in all
                             // three places.
                             switch (i) {
                               case 0:
                                 return json::read_into(f, s.fps, json::read_f32);
                               case 1:
                                 return json::read_into(f, s.latency_ms, json::read_u32);
                               case 2:
                                 return json::read_into(f, s.bitrate_kbps, json::read_u32);
                               case 3:
                                 return json::read_into(f, s.packet_loss_percent, json::read_f32);
                               case 4:
                                 return read_optional(f, s.rtt_ms, json::read_u32);
                               case 5:
                                 return read_optional(f, s.path_loss_percent, json::read_f32);
                               case 6:
                                 return read_optional(f, s.receiver_loss_percent, json::read_f32);
                               case 7:
                                 return read_optional(f, s.receiver_jitter_ms, json::read_f32);
                               case 8:
                                 return read_optional(f, s.nack_packets, json::read_u32);
                               case 9:
                                 return read_optional(f, s.keyframe_requests, json::read_u32);
                               case 10:
                                 return read_optional(f, s.encoder_bitrate_kbps, json::read_u32);
                               case 11:
                                 return read_optional(f, s.adaptive, json::read_bool);
                               case 12:
                                 return read_optional(f, s.target_bitrate_kbps, json::read_u32);
                               case 13:
                                 return read_optional(f, s.max_bitrate_kbps, json::read_u32);
                               case 14:
                                 // The reason is a name and not a number, so it takes its own
                                 // reader, which reports an unknown name with the list of allowed
                                 // ones.
                                 return read_optional(f, s.rate_reason, read_rate_reason);
                               case 15:
                                 return read_optional(f, s.target_fps, json::read_u32);
                               case 16:
                                 return read_optional(f, s.receiver_estimate_kbps, json::read_u32);
                               case 17:
                                 return read_optional(f, s.receiver_rate_kbps, json::read_u32);
                               case 18:
                                 return read_optional(f, s.queue_delay_ms, json::read_u32);
                               case 19:
                                 return read_optional(f, s.video_error, json::read_text);
                               case 20:
                                 return read_optional(f, s.screen_still, json::read_bool);
                               case 21:
                                 return read_optional(f, s.encoder_name, json::read_text);
                               case 22:
                                 return read_optional(f, s.avg_frame_bytes, json::read_u32);
                               case 23:
                                 return read_optional(f, s.lossless_kbps, json::read_u32);
                               // Stands for index 24, the last key; a key added after it needs
                               // this turned into a numbered case.
                               default:
                                 return read_optional(f, s.lossless_coverage_percent,
                                                      json::read_f32);
                             }
                           }));
  return s;
}

// The way in from text: parse_value is given the reader to run, and failures come back as a
// ReadError in place of a Fault.
tq::Result<StreamStats, json::ReadError> parse_stream_stats(std::string_view text) {
  return json::parse_value<StreamStats>(text, read_stream_stats);
}

tq::Result<SessionPermissions, json::ReadError> parse_session_permissions(std::string_view text) {
  return json::parse_value<SessionPermissions>(text, read_session_permissions);
}

// ---- writers ----

void write_monitor_info(std::string& out, const MonitorInfo& m) {
  // Appends to out, which is what lets write_monitor_list put several records into one buffer. The
  // keys are spelled out again here and must match kKeys in read_monitor_info_record.
  json::ObjectWriter obj(out);
  json::write_uint32_entry(obj, "id", m.id);
  json::write_text_entry(obj, "name", m.name);
  json::write_uint32_entry(obj, "width", m.width);
  json::write_uint32_entry(obj, "height", m.height);
  // A whole number keeps its fraction, so a scale of 1 is written as 1.0.
  json::write_float64_entry(obj, "scale_factor", m.scale_factor);
  json::write_bool_entry(obj, "is_primary", m.is_primary);
  // Must come last and just once, as it appends the closing brace.
  json::end_json_object(obj);
}

// Writes the same five keys that read_window_info_record asks for, so a rename has to be made in
// both.
void write_window_info(std::string& out, const WindowInfo& w) {
  json::ObjectWriter obj(out);
  json::write_uint32_entry(obj, "id", w.id);
  json::write_text_entry(obj, "title", w.title);
  json::write_text_entry(obj, "app_name", w.app_name);
  json::write_uint32_entry(obj, "width", w.width);
  json::write_uint32_entry(obj, "height", w.height);
  json::end_json_object(obj);
}

// False flags are written too, because read_session_permissions has a mask bit for each of the
// five keys.
void write_session_permissions_object(std::string& out, const SessionPermissions& p) {
  json::ObjectWriter obj(out);
  json::write_bool_entry(obj, "keyboard_mouse", p.keyboard_mouse);
  json::write_bool_entry(obj, "clipboard", p.clipboard);
  json::write_bool_entry(obj, "file_transfer", p.file_transfer);
  json::write_bool_entry(obj, "system_keys", p.system_keys);
  json::write_bool_entry(obj, "tunneling", p.tunneling);
  json::end_json_object(obj);
}

// obj.key returns the buffer to append to, so the array is written in place right after its key.
// No other entry may be started on obj before the closing bracket. An empty list gives [].
void write_monitor_list(json::ObjectWriter& obj, const std::vector<MonitorInfo>& displays) {
  std::string& out = obj.key("displays");
  out.push_back('[');
  for (size_t i = 0; i < displays.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Each display opens and closes its own object in the shared buffer; obj stays open around
    // them.
    write_monitor_info(out, displays[i]);
  }
  out.push_back(']');
}

// Same steps as write_monitor_list, under the key "windows".
void write_window_list(json::ObjectWriter& obj, const std::vector<WindowInfo>& windows) {
  std::string& out = obj.key("windows");
  out.push_back('[');
  for (size_t i = 0; i < windows.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_window_info(out, windows[i]);
  }
  out.push_back(']');
}

// The inner function closes the nested object only; obj stays open for more entries.
void write_session_permissions(json::ObjectWriter& obj, const SessionPermissions& permissions) {
  write_session_permissions_object(obj.key("permissions"), permissions);
}

// The key is spelled out here and must equal kStatsKeys[14], under which read_stream_stats looks
// for it.
void write_rate_reason(json::ObjectWriter& obj, RateReason reason) {
  json::write_json_string(obj.key("rate_reason"), rate_reason_name(reason));
}

// Puts the numbers beside the tag in one object: custom(60, 8000) becomes
// {"preset":"custom","target_fps":60,"bitrate_kbps":8000}, and speed() just {"preset":"speed"}.
void write_quality_preset(std::string& out, const QualityPreset& preset) {
  json::ObjectWriter obj(out);
  json::write_text_entry(obj, "preset", quality_preset_name(preset.kind));
  // Numbers set on another kind are dropped. That agrees with operator==, which ignores them, so
  // such a preset still compares equal after it is read back.
  if (preset.kind == QualityPreset::Kind::kCustom) {
    json::write_uint32_entry(obj, "target_fps", preset.target_fps);
    json::write_uint32_entry(obj, "bitrate_kbps", preset.bitrate_kbps);
  }
  json::end_json_object(obj);
}

void write_cursor_image(std::string& out, const CursorImage& image) {
  json::ObjectWriter obj(out);
  json::write_text_entry(obj, "png", image.png);
  json::write_uint32_entry(obj, "width", image.width);
  json::write_uint32_entry(obj, "height", image.height);
  json::write_uint32_entry(obj, "hot_x", image.hot_x);
  json::write_uint32_entry(obj, "hot_y", image.hot_y);
  // Written from the float's own digits, so 1.1f appears as 1.1 and reads back as the same float.
  json::write_float32_entry(obj, "scale", image.scale);
  json::end_json_object(obj);
}

// Writes in the order of kStatsKeys and leaves out the keys of empty optionals; a value that is
// present but 0 is still written.
void write_stream_stats(std::string& out, const StreamStats& s) {
  json::ObjectWriter obj(out);
  // The helpers take the key as an index, so number and field have to be paired by hand: u32(4,
  // s.rtt_ms) writes "rtt_ms". A wrong number would put the value under another field's key.
  auto u32 = [&](size_t key, const std::optional<uint32_t>& v) {
    if (v) json::write_uint32_entry(obj, kStatsKeys[key], *v);
  };
  auto f32 = [&](size_t key, const std::optional<float>& v) {
    if (v) json::write_float32_entry(obj, kStatsKeys[key], *v);
  };
  auto flag = [&](size_t key, const std::optional<bool>& v) {
    if (v) json::write_bool_entry(obj, kStatsKeys[key], *v);
  };
  // A string that is present but empty is written as "", which is not the same as leaving the key
  // out.
  auto text = [&](size_t key, const std::optional<std::string>& v) {
    if (v) json::write_text_entry(obj, kStatsKeys[key], *v);
  };
  // The four required fields are written without a test; their literals repeat kStatsKeys[0] to
  // [3].
  json::write_float32_entry(obj, "fps", s.fps);
  json::write_uint32_entry(obj, "latency_ms", s.latency_ms);
  json::write_uint32_entry(obj, "bitrate_kbps", s.bitrate_kbps);
  json::write_float32_entry(obj, "packet_loss_percent", s.packet_loss_percent);
  u32(4, s.rtt_ms);
  f32(5, s.path_loss_percent);
  f32(6, s.receiver_loss_percent);
  f32(7, s.receiver_jitter_ms);
  u32(8, s.nack_packets);
  u32(9, s.keyframe_requests);
  u32(10, s.encoder_bitrate_kbps);
  flag(11, s.adaptive);
  u32(12, s.target_bitrate_kbps);
  u32(13, s.max_bitrate_kbps);
  // Takes the place of index 14, since an enumerator has to be turned into its name; the numbering
  // goes on at 15.
  if (s.rate_reason) write_rate_reason(obj, *s.rate_reason);
  u32(15, s.target_fps);
  u32(16, s.receiver_estimate_kbps);
  u32(17, s.receiver_rate_kbps);
  u32(18, s.queue_delay_ms);
  text(19, s.video_error);
  flag(20, s.screen_still);
  text(21, s.encoder_name);
  u32(22, s.avg_frame_bytes);
  u32(23, s.lossless_kbps);
  f32(24, s.lossless_coverage_percent);
  json::end_json_object(obj);
}

}  // namespace tq::proto
