/*
 * Pins the JSON texts of control messages and the rules for reading them back. Sample builders and
 * matching text constants feed a round-trip table that checks writing and reading, while further
 * tables pair texts with the error or outcome they must give. Payload rules run through
 * expect_both_paths, which puts "type" before and after "payload", because a payload that comes
 * first has to be held until its type is known. Single checks then cover values, error positions
 * and record readers that the tables leave open. The tests share just constants and builders, so
 * their order doesn't matter.
 */
#include "tq-proto/control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tq-proto/tests/both_paths.hpp"

namespace tq::proto {
namespace {

using namespace control;
using test::PayloadCase;

// Messages passed in here are expected to be writable, so the wrapped result is opened without a
// check; even non-finite floats yield a text.
std::string text_of(const ControlMessage& m) { return control_message_to_json(m).value(); }

// Filled by position: id, name, width, height, scale factor, primary flag. The array form read
// further down uses the same order, and kMonitorText has to change together with these values.
MonitorInfo monitor() { return {1, "DISPLAY1", 2560, 1440, 1.5, true}; }
WindowInfo window() { return {77, "Doc \"1\"\\\t\x01", "\xe6\x96\x87\xe6\x9b\xb8", 800, 600}; }
constexpr const char* kMonitorText =
    R"({"id":1,"name":"DISPLAY1","width":2560,"height":1440,"scale_factor":1.5,"is_primary":true})";
// An ordinary literal and not a raw one, since the UTF-8 bytes are given as \x escapes, which a
// raw string would keep as plain characters. The JSON backslashes are therefore escaped once more:
// the JSON form of a single backslash takes four here.
constexpr const char* kWindowText =
    "{\"id\":77,\"title\":\"Doc "
    "\\\"1\\\"\\\\\\t\\u0001\",\"app_name\":\"\xe6\x96\x87\xe6\x9b\xb8\","
    "\"width\":800,\"height\":600}";
// The values alternate, true first, to match `perms` in the round-trip test. Exchanging two
// neighbouring fields in the writer or the reader would therefore change the text or the message.
constexpr const char* kPermsText =
    R"({"keyboard_mouse":true,"clipboard":false,"file_transfer":true,"system_keys":false,"tunneling":true})";

// Leaves the optional fields unset. The writer must then omit their keys, which leaves four, and
// must still write the whole-number floats 30 and 0 as 30.0 and 0.0.
StreamStats required_stats() {
  StreamStats s;
  s.fps = 30;
  s.latency_ms = 12;
  s.bitrate_kbps = 8000;
  s.packet_loss_percent = 0;
  return s;
}

// Sets all 25 fields in the order in which they are written and in which the array form lists
// them. A field added to StreamStats needs a value here and in kFullStatsText, otherwise its text
// goes unchecked; the expected "25 elements" message and the longest array cases depend on the
// same count.
StreamStats full_stats() {
  StreamStats s;
  // A float can't hold 29.97 exactly; widened to double it would print as about 29.969999. The
  // golden text wants 29.97, so the writer has to choose its digits for a float.
  s.fps = 29.97f;
  s.latency_ms = 12;
  s.bitrate_kbps = 8000;
  s.packet_loss_percent = 0.5f;
  s.rtt_ms = 40;
  s.path_loss_percent = 1.5f;
  s.receiver_loss_percent = 0.25f;
  s.receiver_jitter_ms = 3.0f;
  s.nack_packets = 7;
  s.keyframe_requests = 1;
  s.encoder_bitrate_kbps = 7900;
  s.adaptive = true;
  s.target_bitrate_kbps = 8000;
  s.max_bitrate_kbps = 20000;
  s.rate_reason = RateReason::kReceiverEstimate;
  s.target_fps = 60;
  s.receiver_estimate_kbps = 9000;
  s.receiver_rate_kbps = 7800;
  s.queue_delay_ms = 5;
  // An empty string, and the false on the next line, are set values and not absent ones, so both
  // keys must appear in the text. A writer that tested the value instead of its presence would
  // drop them.
  s.video_error = "";
  s.screen_still = false;
  s.encoder_name = "x264";
  // The largest 32-bit unsigned value. One more, 4294967296, is refused in the StreamStats reading
  // table.
  s.avg_frame_bytes = 4294967295u;
  s.lossless_kbps = 300;
  s.lossless_coverage_percent = 12.5f;
  return s;
}
constexpr const char* kFullStatsText =
    R"({"fps":29.97,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0.5,"rtt_ms":40,)"
    R"("path_loss_percent":1.5,"receiver_loss_percent":0.25,"receiver_jitter_ms":3.0,"nack_packets":7,)"
    R"("keyframe_requests":1,"encoder_bitrate_kbps":7900,"adaptive":true,"target_bitrate_kbps":8000,)"
    R"("max_bitrate_kbps":20000,"rate_reason":"receiver_estimate","target_fps":60,)"
    R"("receiver_estimate_kbps":9000,"receiver_rate_kbps":7800,"queue_delay_ms":5,"video_error":"",)"
    R"("screen_still":false,"encoder_name":"x264","avg_frame_bytes":4294967295,"lossless_kbps":300,)"
    R"("lossless_coverage_percent":12.5})";

TEST(ControlMessage, EveryVariantRoundTripsThroughItsGoldenText) {
  const SessionPermissions perms{true, false, true, false, true};
  JsonValue::Object data;
  // "b" goes in before "a", yet the golden text lists "a" first: the order of insertion must not
  // carry over to the text.
  data["b"] = JsonValue(1);
  data["a"] = JsonValue(JsonValue::Array{JsonValue(true), JsonValue()});
  struct Case {
    ControlMessage message;
    std::string text;
  };
  // Absent optionals are written in two ways. The active_window of Hello and SourceChanged and the
  // reason of AuthResult become null, whereas adaptive, the reason and scale of ResolutionStatus,
  // the cursor image and the cursor's x and y lose their key. ViewerCapabilities drops lossless
  // when it is false but keeps "cursor":false. Variants without fields get no payload key, while a
  // WindowList with no windows still writes its empty array.
  const Case cases[] = {
      {Hello{"host-1", "linux", {monitor()}, {window()}, 1, std::nullopt, perms, 1920, 1080},
       std::string(
           R"({"type":"Hello","payload":{"hostname":"host-1","platform":"linux","displays":[)") +
           kMonitorText + R"(],"windows":[)" + kWindowText +
           R"(],"active_display":1,"active_window":null,"permissions":)" + kPermsText +
           R"(,"stream_width":1920,"stream_height":1080}})"},
      {PermissionUpdate{perms},
       std::string(R"({"type":"PermissionUpdate","payload":{"permissions":)") + kPermsText + "}}"},
      {DisplayList{{monitor(), monitor()}},
       std::string(R"({"type":"DisplayList","payload":{"displays":[)") + kMonitorText + "," +
           kMonitorText + "]}}"},
      {WindowList{}, R"({"type":"WindowList","payload":{"windows":[]}})"},
      {RefreshWindows{}, R"({"type":"RefreshWindows"})"},
      {SelectDisplay{2}, R"({"type":"SelectDisplay","payload":{"display_id":2}})"},
      {SelectWindow{4294967295u}, R"({"type":"SelectWindow","payload":{"window_id":4294967295}})"},
      {SelectDisplayMode{CaptureLayout::kAllDisplaysSplit},
       R"({"type":"SelectDisplayMode","payload":{"mode":"all_displays_split"}})"},
      {SourceChanged{0, 77, 1280, 720},
       R"({"type":"SourceChanged","payload":{"active_display":0,"active_window":77,"stream_width":1280,"stream_height":720}})"},
      {QualityChange{QualityPreset::custom(30, 8000), true},
       R"({"type":"QualityChange","payload":{"preset":{"preset":"custom","target_fps":30,"bitrate_kbps":8000},"adaptive":true}})"},
      {QualityChange{QualityPreset::speed(), std::nullopt},
       R"({"type":"QualityChange","payload":{"preset":{"preset":"speed"}}})"},
      {RequestKeyframe{}, R"({"type":"RequestKeyframe"})"},
      {ViewerResolution{2560, 1440, 1.25, true},
       R"({"type":"ViewerResolution","payload":{"width":2560,"height":1440,"dpr":1.25,"adapt":true}})"},
      {ResolutionStatus{true, false, "mode not available", 2},
       R"({"type":"ResolutionStatus","payload":{"supported":true,"active":false,"reason":"mode not available","scale":2}})"},
      {ResolutionStatus{false, false, std::nullopt, std::nullopt},
       R"({"type":"ResolutionStatus","payload":{"supported":false,"active":false}})"},
      {ClipboardText{"x"}, R"({"type":"ClipboardText","payload":{"text":"x"}})"},
      {CallSignal{JsonValue(data)},
       R"({"type":"CallSignal","payload":{"data":{"a":[true,null],"b":1}}})"},
      {CallSignal{JsonValue()}, R"({"type":"CallSignal","payload":{"data":null}})"},
      {Stats{full_stats()}, std::string(R"({"type":"Stats","payload":)") + kFullStatsText + "}"},
      {Stats{required_stats()},
       R"({"type":"Stats","payload":{"fps":30.0,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0.0}})"},
      {StopSession{}, R"({"type":"StopSession"})"},
      {AuthStart{"pin", "AAAA"}, R"({"type":"AuthStart","payload":{"kind":"pin","x":"AAAA"}})"},
      {AuthReply{"eQ==", "bWFj"}, R"({"type":"AuthReply","payload":{"y":"eQ==","mac":"bWFj"}})"},
      {AuthConfirm{"bWFj"}, R"({"type":"AuthConfirm","payload":{"mac":"bWFj"}})"},
      {AuthResult{true, std::nullopt},
       R"({"type":"AuthResult","payload":{"ok":true,"reason":null}})"},
      {AuthResult{false, "Wrong PIN or password"},
       R"({"type":"AuthResult","payload":{"ok":false,"reason":"Wrong PIN or password"}})"},
      {ViewerCapabilities{false, false},
       R"({"type":"ViewerCapabilities","payload":{"cursor":false}})"},
      {ViewerCapabilities{true, true},
       R"({"type":"ViewerCapabilities","payload":{"cursor":true,"lossless":true}})"},
      {CursorShape{3, "text", CursorImage{"iVBORw0=", 32, 32, 4, 5, 1.5f}},
       R"({"type":"CursorShape","payload":{"id":3,"keyword":"text","image":{"png":"iVBORw0=","width":32,"height":32,"hot_x":4,"hot_y":5,"scale":1.5}}})"},
      {CursorShape{4, "default", std::nullopt},
       R"({"type":"CursorShape","payload":{"id":4,"keyword":"default"}})"},
      {CursorRef{3}, R"({"type":"CursorRef","payload":{"id":3}})"},
      {CursorState{true, false, 0.5, 0.25, true},
       R"({"type":"CursorState","payload":{"visible":true,"embedded":false,"x":0.5,"y":0.25,"moved_by_host":true}})"},
      {CursorState{false, true, std::nullopt, std::nullopt, false},
       R"({"type":"CursorState","payload":{"visible":false,"embedded":true,"moved_by_host":false}})"},
  };
  // One flag per alternative of the variant, set through index(). The loop at the end fails for an
  // alternative that has no row above, so a new message type can't be added without a golden text.
  // The name it prints is right just as long as kControlVariantNames keeps the variant's order.
  std::vector<bool> seen(kControlVariantCount);
  for (const auto& c : cases) {
    seen[c.message.index()] = true;
    EXPECT_EQ(text_of(c.message), c.text);
    // The parser gets the golden text and not the writer's output, so a mistake made alike in
    // writer and reader can't cancel itself out.
    auto back = parse_control_message(c.text);
    // ASSERT, because `*back` below needs a value. The streamed part is evaluated just on failure,
    // when there is an error to describe.
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().describe();
    EXPECT_EQ(*back, c.message) << c.text;
  }
  for (size_t i = 0; i < kControlVariantCount; ++i) EXPECT_TRUE(seen[i]) << kControlVariantNames[i];
}

// Covers the layer around the payload: an object with "type" and "payload" in either order, or an
// array of exactly those two. Unknown keys are skipped wherever they stand, a repeated "type" is
// refused, and after the closing bracket white space alone may follow.
TEST(ControlMessage, EnvelopeEdgeCases) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // A variant without fields takes a missing or null payload but not {}, and in array form it
  // still needs both elements, so ["StopSession"] fails where {"type":"StopSession"} reads. A
  // SelectDisplay payload must be an object: [3] fails, although records nested in a payload may
  // be arrays. Numbers fail in two ways: 4294967296 and -1 are integers outside u32 and give
  // "invalid value", while 1.0 is the wrong kind and gives "invalid type". The type may also be
  // written {"Hello":null}; that row gets as far as the missing payload.
  const Case cases[] = {
      {R"({"type":"RefreshWindows"})", nullptr},
      {R"({"type":"RefreshWindows","payload":null})", nullptr},
      {R"({"payload":null,"type":"RefreshWindows"})", nullptr},
      {R"({"type":"RefreshWindows","payload":{}})",
       "invalid type: map, expected unit variant ControlMessage::RefreshWindows"},
      {R"({"type":"SelectDisplay"})", "missing field `payload`"},
      {R"({"payload":{"display_id":1}})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"extra":[1,2],"type":"SelectWindow","payload":{"window_id":5,"title":"x"},"more":null})",
       nullptr},
      {R"({"type":"StopSession","payload":null,"type":"StopSession"})", "duplicate field `type`"},
      {R"(["SelectDisplay",{"display_id":3}])", nullptr},
      {R"(["StopSession"])", "invalid length 1, expected adjacently tagged enum ControlMessage"},
      {R"(["StopSession",null])", nullptr},
      {R"({"type":"SelectDisplay","payload":[3]})",
       "invalid type: sequence, expected struct variant ControlMessage::SelectDisplay"},
      {R"({"type":"SelectDisplay","payload":{"display_id":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"SelectDisplay","payload":{"display_id":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"SelectDisplay","payload":{"display_id":1.0}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"ViewerCapabilities","payload":{}})", nullptr},
      {R"({"type":"ViewerCapabilities","payload":{"cursor":null}})",
       "invalid type: null, expected a boolean"},
      {"{\"type\":\"StopSession\"} \n", nullptr},
      {"{\"type\":\"StopSession\"} x", "trailing characters"},
      {R"({"type":{"Hello":null}})", "missing field `payload`"},
      {"3", "invalid type: integer `3`, expected adjacently tagged enum ControlMessage"},
  };
  for (const auto& c : cases) {
    auto r = parse_control_message(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().describe();
    } else {
      // error() may be read just when parsing failed, so a text that reads by mistake has to end
      // the test here.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // Type names are case-sensitive: a small "s" makes the name unknown, and the message then lists
  // the accepted ones.
  auto r = parse_control_message(R"({"type":"selectDisplay","payload":{"display_id":1}})");
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 can match at the very start alone, so a result of 0 means "begins with".
  // Together with the next check it pins the first names and two later neighbours, without
  // repeating the whole list.
  EXPECT_EQ(r.error().message.rfind(
                "unknown variant `selectDisplay`, expected one of `Hello`, `PermissionUpdate`", 0),
            0u);
  EXPECT_NE(r.error().message.find("`CursorRef`, `CursorState`"), std::string::npos);
}

TEST(ControlMessage, ErrorsCarryWhereReadingStopped) {
  // The -1 doesn't fit u32, but with the payload first this shows up once "type" has been read.
  // The extra "x" key marks the spot just after that value.
  const std::string held = R"({"payload":{"display_id":-1},"type":"SelectDisplay","x":1})";
  auto r = parse_control_message(held);
  ASSERT_FALSE(r.has_value());
  // A fault in a held-back payload is reported just after the "type" value.
  EXPECT_EQ(r.error().line, 1u);
  // find counts from 0 and columns from 1, hence the + 1. The comma before "x" has index 51, so
  // the expected column is 52, far from the -1 that caused the error.
  EXPECT_EQ(r.error().column, held.find(",\"x\"") + 1);
  const std::string direct = "{\"type\":\"SelectDisplay\",\n\"payload\":{\"display_id\":-1}}";
  auto d = parse_control_message(direct);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().line, 2u);
  EXPECT_EQ(d.error().column, 27u);  // just after the -1
}

// Each row states separately whether the payload reads directly and held back. The two differ in a
// few rows: {"active_window":{}} and the numeric tag {"preset":2} are refused directly but
// accepted once held. These rows record existing behaviour, so a change to either reader that
// evens them out will fail here.
TEST(ControlMessage, RecordRulesOnBothPaths) {
  const std::string m = kMonitorText;
  // Nested records may be arrays, but the length must fit: a monitor needs exactly six elements,
  // so five and seven both fail. Keys are case-sensitive, unknown keys are ignored and repeated
  // ones refused. An integer is fine for a floating-point field, while 1920.0 isn't fine for an
  // integer one. An optional field may be absent or null, but null doesn't stand in for a required
  // value, nor for moved_by_host. A preset's tag may come after its numbers, and "speed" ignores a
  // target_fps key in object form yet refuses a second element in array form.
  const PayloadCase cases[] = {
      // MonitorInfo: integer scale factor, array form, unknown and capitalised keys.
      {"DisplayList",
       R"({"displays":[{"id":1,"name":"a","width":1,"height":1,"scale_factor":1,"is_primary":false}]})",
       true, true},
      {"DisplayList", R"({"displays":[[1,"a",1920,1080,2,true]]})", true, true},
      {"DisplayList", R"({"displays":[[1,"a",1920,1080,2]]})", false, false},
      {"DisplayList", R"({"displays":[[1,"a",1920,1080,2,true,0]]})", false, false},
      {"DisplayList",
       R"({"displays":[{"id":1,"name":"a","width":1920.0,"height":1,"scale_factor":1,"is_primary":false}]})",
       false, false},
      {"DisplayList",
       R"({"displays":[{"id":1,"name":"a","width":4294967295,"height":1,"scale_factor":1,"is_primary":false,"x":{}}]})",
       true, true},
      {"DisplayList",
       R"({"displays":[{"ID":1,"name":"a","width":1,"height":1,"scale_factor":1,"is_primary":false}]})",
       false, false},
      {"DisplayList",
       R"({"displays":[{"id":1,"name":"a","width":1,"height":1,"scale_factor":null,"is_primary":false}]})",
       false, false},
      {"DisplayList", R"({"displays":[]})", true, true},
      {"DisplayList", R"({"displays":null})", false, false},
      {"DisplayList", R"({"displays":["a"]})", false, false},
      {"DisplayList", R"({"displays":[null]})", false, false},
      {"WindowList",
       R"({"windows":[{"id":1,"title":"a","title":"b","app_name":"c","width":1,"height":1}]})",
       false, false},
      // SessionPermissions: all five required, extra keys ignored.
      {"PermissionUpdate",
       R"({"permissions":{"keyboard_mouse":true,"clipboard":true,"file_transfer":true,"system_keys":true}})",
       false, false},
      {"PermissionUpdate",
       R"({"permissions":{"keyboard_mouse":true,"clipboard":true,"file_transfer":true,"system_keys":true,"tunneling":false,"other":1}})",
       true, true},
      {"PermissionUpdate", R"({"permissions":[true,true,true,true,false]})", true, true},
      {"PermissionUpdate",
       R"({"permissions":{"keyboard_mouse":1,"clipboard":true,"file_transfer":true,"system_keys":true,"tunneling":false}})",
       false, false},
      // QualityPreset.
      {"QualityChange", R"({"preset":{"preset":"custom","target_fps":30}})", false, false},
      {"QualityChange", R"({"preset":{"bitrate_kbps":8000,"preset":"custom","target_fps":30}})",
       true, true},
      {"QualityChange", R"({"preset":{"preset":"speed","target_fps":30}})", true, true},
      {"QualityChange", R"({"preset":{"preset":"Speed"}})", false, false},
      {"QualityChange", R"({"preset":{"preset":"speed","preset":"speed"}})", false, false},
      {"QualityChange", R"({"preset":{"target_fps":30}})", false, false},
      {"QualityChange", R"({"preset":["speed"]})", true, true},
      {"QualityChange", R"({"preset":["speed",1]})", false, false},
      {"QualityChange", R"({"preset":["custom",30,8000]})", true, true},
      {"QualityChange", R"({"preset":["custom",30]})", false, false},
      {"QualityChange", R"({"preset":[]})", false, false},
      {"QualityChange", R"({"preset":{"preset":2}})", false, true},
      {"QualityChange", R"({"preset":{"preset":4}})", false, false},
      {"QualityChange", R"({"preset":"speed"})", false, false},
      {"QualityChange", R"({"preset":{"preset":"balanced"},"adaptive":null})", true, true},
      // CaptureLayout.
      {"SelectDisplayMode", R"({"mode":"all_displays_split"})", true, true},
      {"SelectDisplayMode", R"({"mode":{"active_window":null}})", true, true},
      {"SelectDisplayMode", R"({"mode":{"active_window":{}}})", false, true},
      {"SelectDisplayMode", R"({"mode":"Active_window"})", false, false},
      {"SelectDisplayMode", R"({"mode":{"active_window":null,"single_display":null}})", false,
       false},
      {"SelectDisplayMode", R"({"mode":1})", false, false},
      // Optional and default fields.
      {"Hello",
       R"({"hostname":"h","platform":"linux","displays":[],"windows":[],"active_display":1,"permissions":[false,false,false,false,false],"stream_width":1,"stream_height":1})",
       true, true},
      {"Hello",
       R"({"hostname":"h","platform":"linux","displays":[],"windows":[],"active_display":1,"active_window":null,"permissions":[false,false,false,false,false],"stream_width":1})",
       false, false},
      {"CursorShape", R"({"id":1,"keyword":"text","image":null})", true, true},
      {"CursorShape", R"({"id":1,"keyword":"text","image":["AA==",1,1,0,0,1]})", true, true},
      {"CursorShape",
       R"({"id":1,"keyword":"text","image":{"png":"AA==","width":1,"height":1,"hot_x":0,"hot_y":0}})",
       false, false},
      {"CursorState", R"({"visible":true,"embedded":false,"moved_by_host":null})", false, false},
      {"CursorState", R"({"visible":true,"embedded":false,"x":1})", true, true},
      {"ViewerResolution", R"({"width":1,"height":1,"dpr":null,"adapt":true})", false, false},
      {"AuthResult", R"({"ok":false})", true, true},
      {"CallSignal", R"({"data":{"k":[1,{"z":null}],"k":"last"}})", true, true},
      {"CallSignal", R"({})", false, false},
  };
  // Looks at success and at agreement between the two results, not at error texts. A value that
  // both paths misread in the same way would pass, which is why the next test inspects some values
  // directly.
  test::expect_both_paths(cases, [](const std::string& t) { return parse_control_message(t); });
}

// Checks what was read, where the table above shows just that something was read.
TEST(ControlMessage, ReadsRecordValuesAsGiven) {
  // With the payload first, the monitor goes through the held-back path; its integer 2 must arrive
  // as the double 2.0.
  auto d = parse_control_message(
      R"({"payload":{"displays":[[1,"a",1920,1080,2,true]]},"type":"DisplayList"})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::get<DisplayList>(*d).displays.at(0).scale_factor, 2.0);
  // A number as the tag counts from zero and works just on the held-back path, so 2 has to give
  // the quality preset. Reordering the presets would change what such a text means.
  auto q = parse_control_message(R"({"payload":{"preset":{"preset":2}},"type":"QualityChange"})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(std::get<QualityChange>(*q).preset, QualityPreset::quality());
  // Here active_window is absent from the input and reads as empty, yet writing the message gives
  // an explicit null. Text that is read and written again may therefore differ while the message
  // stays the same.
  auto s = parse_control_message(
      R"({"type":"SourceChanged","payload":{"active_display":2,"stream_width":1,"stream_height":1}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(std::get<SourceChanged>(*s).active_window.has_value());
  EXPECT_EQ(
      text_of(*s),
      R"({"type":"SourceChanged","payload":{"active_display":2,"active_window":null,"stream_width":1,"stream_height":1}})");
  // Inside the free-form data a repeated key isn't an error, unlike in a record: the last value
  // replaces the earlier array, so a single "k" is written back.
  auto c = parse_control_message(
      R"({"type":"CallSignal","payload":{"data":{"k":[1,{"z":null}],"k":"last"}}})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(text_of(*c), R"({"type":"CallSignal","payload":{"data":{"k":"last"}}})");
}

// JSON has no notation for infinity or NaN. The writer puts null in their place and doesn't fail,
// but dpr and scale_factor are required numbers and refuse null, so a message with such a value
// can be written and not read back.
TEST(ControlMessage, NonFiniteFloatsAreWrittenAsNullAndRefusedOnReading) {
  const std::string text =
      text_of(ViewerResolution{1, 1, std::numeric_limits<double>::infinity(), false});
  EXPECT_EQ(
      text,
      R"({"type":"ViewerResolution","payload":{"width":1,"height":1,"dpr":null,"adapt":false}})");
  EXPECT_FALSE(parse_control_message(text).has_value());
  // The same rule one level down, in a record within a list. The check looks at the text because
  // NaN is unequal to itself, so comparing messages would prove nothing.
  const std::string m = text_of(DisplayList{{MonitorInfo{1, "a", 1, 1, std::nan(""), false}}});
  EXPECT_NE(m.find("\"scale_factor\":null"), std::string::npos);
  EXPECT_FALSE(parse_control_message(m).has_value());
}

// The Stats payload is the record itself, with no wrapping key as in PermissionUpdate. That is why
// a bare array is a valid payload here, although SelectDisplay refuses one.
TEST(StreamStats, ReadingRulesOnBothPaths) {
  // The first four fields are required and an array may end anywhere after them: four elements
  // read, three don't, and 26 are too many. The repeated rtt_ms fails even though its first value
  // is null, so a key counts as seen whatever it held. For rate_reason, {"loss":null} reads on
  // both paths, {"loss":{}} just when held back, and an object with two keys on neither.
  const PayloadCase cases[] = {
      {"Stats", R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0})", true,
       true},
      {"Stats", R"([30,12,8000,0])", true, true},
      {"Stats", R"([30,12,8000])", false, false},
      {"Stats", R"([30,12,8000,0,null,1.5])", true, true},
      {"Stats", R"([30,12,8000,0,1,1,1,1,1,1,1,true,1,1,"loss",1,1,1,1,"e",false,"n",1,1,1])", true,
       true},
      {"Stats", R"([30,12,8000,0,1,1,1,1,1,1,1,true,1,1,"loss",1,1,1,1,"e",false,"n",1,1,1,1])",
       false, false},
      {"Stats", R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":null})",
       false, false},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"rtt_ms":null})",
       true, true},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"rtt_ms":null,"rtt_ms":3})",
       false, false},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"rate_reason":"receiver_estimate"})",
       true, true},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"rate_reason":{"loss":null}})",
       true, true},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"rate_reason":{"loss":{}}})",
       false, true},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"rate_reason":{"loss":null,"delay":null}})",
       false, false},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"rate_reason":"bandwidth"})",
       false, false},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"avg_frame_bytes":4294967296})",
       false, false},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"avg_frame_bytes":1.5})",
       false, false},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"encoder_name":5})",
       false, false},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"video_error":""})",
       true, true},
      {"Stats", R"({"FPS":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0})", false,
       false},
      {"Stats",
       R"({"fps":30,"latency_ms":12,"bitrate_kbps":8000,"packet_loss_percent":0,"whatever":[{}]})",
       true, true},
      {"Stats", R"("stats")", false, false},
      {"Stats", R"(null)", false, false},
  };
  test::expect_both_paths(cases, [](const std::string& t) { return parse_control_message(t); });
  // Reads the record without a message around it. The null in fifth place leaves rtt_ms empty but
  // still uses up its position, so 1.5 lands in path_loss_percent, and the fields past the end of
  // the array stay empty.
  auto s = parse_stream_stats("[30,12,8000,0,null,1.5]");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->fps, 30.0f);
  EXPECT_FALSE(s->rtt_ms.has_value());
  EXPECT_EQ(s->path_loss_percent, 1.5f);
  EXPECT_FALSE(s->receiver_loss_percent.has_value());
  auto three = parse_stream_stats("[30,12,8000]");
  ASSERT_FALSE(three.has_value());
  // The message gives the full count of 25, not the minimum of four, so it changes whenever a
  // field is added.
  EXPECT_EQ(three.error().message,
            "invalid length 3, expected struct StreamStats with 25 elements");
  // The object spelling of an enum value must give the same reason as the plain string "loss"
  // would.
  auto reason = parse_stream_stats(
      R"({"fps":1,"latency_ms":1,"bitrate_kbps":1,"packet_loss_percent":0,"rate_reason":{"loss":null}})");
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->rate_reason, RateReason::kLoss);
}

// Reads the permissions as a text of their own, with the same constant that is nested in the Hello
// and PermissionUpdate texts above.
TEST(SessionPermissions, ReadsFromItsOwnText) {
  EXPECT_TRUE(parse_session_permissions(kPermsText).has_value());
  // Four of the five flags are present. The missing one must be named in the error and not quietly
  // taken as false.
  auto missing = parse_session_permissions(
      R"({"keyboard_mouse":true,"clipboard":true,"file_transfer":true,"system_keys":true})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `tunneling`");
}

}  // namespace
}  // namespace tq::proto
