/*
 * Checks how input events are read from and written to JSON. The tables cover the payload of an
 * event, the envelope that names the event and carries that payload, and the exact text written; a
 * last test looks at the values that come out of parsing. A text must satisfy both envelope and
 * payload rules before parse_input_event gives an event, and the result has no value otherwise.
 */
#include "tq-proto/input.hpp"

#include <gtest/gtest.h>

#include "tq-proto/tests/both_paths.hpp"

namespace tq::proto {
namespace {

using test::PayloadCase;

TEST(InputEvent, PayloadRulesOnBothPaths) {
  // x and y take integer literals as well as fractions, while display_id needs an integer literal
  // from 0 to 4294967295. A button is a lower-case name or an object with the key other and a
  // number from 0 to 255; a plain name may also be the single key of an object holding null. With
  // {} in place of that null the two paths differ, and the row records it as false, then true.
  // Modifiers are an object with all four keys in any order, or an array of exactly four bools.
  const PayloadCase cases[] = {
      {"MouseMove", "{\"x\":0.5,\"y\":0.5,\"display_id\":0}", true, true},
      {"MouseMove", "{\"display_id\":0,\"y\":1,\"x\":0}", true, true},
      {"MouseMove", "{\"x\":0.5,\"y\":0.5,\"display_id\":0,\"extra\":{\"a\":[1]}}", true, true},
      {"MouseMove", "{\"x\":0.5,\"y\":0.5}", false, false},
      {"MouseMove", "{\"x\":0.5,\"y\":0.5,\"display_id\":1.0}", false, false},
      {"MouseMove", "{\"x\":0.5,\"y\":0.5,\"display_id\":4294967296}", false, false},
      {"MouseMove", "{\"x\":0.5,\"y\":0.5,\"display_id\":-1}", false, false},
      {"MouseMove", "{\"x\":0.5,\"y\":0.5,\"display_id\":\"1\"}", false, false},
      {"MouseMove", "{\"x\":0.5,\"x\":0.5,\"y\":0.5,\"display_id\":0}", false, false},
      {"MouseMove", "{\"x\":null,\"y\":0.5,\"display_id\":0}", false, false},
      {"MouseMove", "null", false, false},
      {"MouseMove", "[0.5,0.5,0]", false, false},
      {"MouseMove", "{}", false, false},
      {"MouseDown", "{\"button\":\"left\",\"x\":0.25,\"y\":0.75,\"display_id\":0}", true, true},
      {"MouseDown", "{\"button\":{\"other\":4},\"x\":0,\"y\":0,\"display_id\":0}", true, true},
      {"MouseDown", "{\"button\":{\"other\":255},\"x\":0,\"y\":0,\"display_id\":0}", true, true},
      {"MouseDown", "{\"button\":{\"other\":256},\"x\":0,\"y\":0,\"display_id\":0}", false, false},
      {"MouseDown", "{\"button\":{\"other\":-1},\"x\":0,\"y\":0,\"display_id\":0}", false, false},
      {"MouseDown", "{\"button\":{\"other\":3.5},\"x\":0,\"y\":0,\"display_id\":0}", false, false},
      {"MouseDown", "{\"button\":\"other\",\"x\":0,\"y\":0,\"display_id\":0}", false, false},
      {"MouseDown", "{\"button\":\"Left\",\"x\":0,\"y\":0,\"display_id\":0}", false, false},
      {"MouseUp", "{\"button\":{\"left\":null},\"x\":0,\"y\":0,\"display_id\":0}", true, true},
      {"MouseUp", "{\"button\":{\"middle\":{}},\"x\":0,\"y\":0,\"display_id\":0}", false, true},
      {"MouseUp", "{\"button\":{\"middle\":[]},\"x\":0,\"y\":0,\"display_id\":0}", false, false},
      {"MouseUp", "{\"button\":{\"left\":null,\"right\":null},\"x\":0,\"y\":0,\"display_id\":0}",
       false, false},
      {"MouseUp", "{\"button\":{},\"x\":0,\"y\":0,\"display_id\":0}", false, false},
      {"MouseWheel", "{\"delta_x\":0,\"delta_y\":-120}", true, true},
      {"MouseWheel", "{\"delta_x\":0,\"delta_y\":-120,\"deltaMode\":1}", true, true},
      {"KeyDown", "{\"key\":\"a\",\"code\":\"KeyA\",\"modifiers\":[false,true,false,false]}", true,
       true},
      {"KeyDown",
       "{\"key\":\"a\",\"code\":\"KeyA\",\"modifiers\":{\"meta\":true,\"alt\":false,\"ctrl\":false,"
       "\"shift\":true,\"x\":1}}",
       true, true},
      {"KeyDown", "{\"key\":\"a\",\"code\":\"KeyA\",\"modifiers\":[false,true,false]}", false,
       false},
      {"KeyDown", "{\"key\":\"a\",\"code\":\"KeyA\",\"modifiers\":[false,true,false,false,false]}",
       false, false},
      {"KeyDown", "{\"key\":\"a\",\"code\":\"KeyA\",\"modifiers\":[0,1,0,0]}", false, false},
      {"KeyDown", "{\"key\":\"a\",\"code\":\"KeyA\",\"modifiers\":null}", false, false},
      {"KeyDown",
       "{\"key\":\"a\",\"code\":\"KeyA\",\"modifiers\":{\"shift\":true,\"ctrl\":false,\"alt\":"
       "false}}",
       false, false},
      {"KeyUp", "{\"key\":\"a\",\"code\":\"KeyA\"}", false, false},
      {"SpecialKey", "{\"combo\":\"\"}", true, true},
      {"SpecialKey", "{\"combo\":7}", false, false},
      {"ClipboardPaste", "{\"text\":\"hello\"}", true, true},
      {"ClipboardPaste", "[\"hello\"]", false, false},
      {"mousemove", "{\"x\":0,\"y\":0,\"display_id\":0}", false, false},
      {"Unknown", "{}", false, false},
  };
  test::expect_both_paths(cases, [](const std::string& t) { return parse_input_event(t); });
}

TEST(InputEvent, EnvelopeForms) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"[\"MouseMove\",{\"x\":0,\"y\":0,\"display_id\":0}]", true},
      {" \n[\"MouseMove\",{\"x\":0,\"y\":0,\"display_id\":0}] \r\n", true},
      {"[\"MouseMove\"]", false},
      {"[\"MouseMove\",{\"x\":0,\"y\":0,\"display_id\":0},1]", false},
      {"[]", false},
      {"[{\"MouseMove\":null},{\"x\":0,\"y\":0,\"display_id\":0}]", false},
      {"{\"type\":{\"MouseMove\":null},\"payload\":{\"x\":0,\"y\":0,\"display_id\":0}}", true},
      {"{\"type\":{\"MouseMove\":{}},\"payload\":{\"x\":0,\"y\":0,\"display_id\":0}}", false},
      {"{\"type\":{\"MouseMove\":null,\"KeyUp\":null},\"payload\":{\"x\":0,\"y\":0,\"display_id\":"
       "0}}",
       false},
      {"{\"a\":1,\"type\":\"MouseMove\",\"b\":[],\"payload\":{\"x\":0,\"y\":0,\"display_id\":0},"
       "\"c\":{}}",
       true},
      {"{\"type\":\"MouseMove\",\"payload\":{\"x\":0,\"y\":0,\"display_id\":0},\"type\":"
       "\"MouseMove\"}",
       false},
      {"{\"payload\":{\"x\":0,\"y\":0,\"display_id\":0},\"type\":\"MouseMove\",\"payload\":{}}",
       false},
      {"{\"payload\":{},\"payload\":{},\"type\":\"MouseMove\"}", false},
      {"{\"type\":\"MouseMove\",\"type\":\"MouseMove\",\"payload\":{\"x\":0,\"y\":0,\"display_id\":"
       "0}}",
       false},
      {"{\"type\":\"MouseMove\"}", false},
      {"{\"type\":\"MouseMove\",\"payload\":null}", false},
      {"{\"payload\":{\"x\":0,\"y\":0,\"display_id\":0}}", false},
      {"{}", false},
      {"{\"type\":\" MouseMove\",\"payload\":{\"x\":0,\"y\":0,\"display_id\":0}}", false},
      {"{\"type\":1,\"payload\":{\"x\":0,\"y\":0,\"display_id\":0}}", false},
      {"{\"type\":\"MouseMove\",\"payload\":{\"x\":0,\"y\":0,\"display_id\":0}}{}", false},
      {"{\"type\":\"MouseMove\",\"payload\":{\"x\":0,\"y\":0,\"display_id\":0}} x", false},
      {"\"MouseMove\"", false},
      {"", false},
      {"{\"type\":\"Mouse\\u004dove\",\"payload\":{\"x\":0,\"y\":0,\"display_id\":0}}", true},
  };
  // Compares acceptance only; the values are checked in the tests below.
  for (const auto& c : cases) EXPECT_EQ(parse_input_event(c.text).has_value(), c.ok) << c.text;
}

TEST(InputEvent, EveryVariantRoundTripsThroughItsGoldenText) {
  struct Case {
    InputEvent event;
    const char* text;
  };
  // Whole numbers in float fields are written with a decimal point, so a delta_y of -120 becomes
  // -120.0, while display_id and the button number stay plain integers. Default modifiers are
  // written out as four false values, since the reader refuses an object that lacks one. KeyUp
  // sets only the first and third modifier, which ties the positions to shift and alt.
  const Case cases[] = {
      {input::MouseMove{0.5, 0.25, 0},
       R"({"type":"MouseMove","payload":{"x":0.5,"y":0.25,"display_id":0}})"},
      {input::MouseDown{MouseButton::left(), 0.25, 0.75, 0},
       R"({"type":"MouseDown","payload":{"button":"left","x":0.25,"y":0.75,"display_id":0}})"},
      {input::MouseUp{MouseButton::other_button(4), 1.0, 0.0, 2},
       R"({"type":"MouseUp","payload":{"button":{"other":4},"x":1.0,"y":0.0,"display_id":2}})"},
      {input::MouseWheel{0, -120},
       R"({"type":"MouseWheel","payload":{"delta_x":0.0,"delta_y":-120.0}})"},
      {input::KeyDown{"a", "KeyA", {}},
       R"({"type":"KeyDown","payload":{"key":"a","code":"KeyA","modifiers":{"shift":false,"ctrl":false,"alt":false,"meta":false}}})"},
      {input::KeyUp{"\"", "Quote", {true, false, true, false}},
       R"({"type":"KeyUp","payload":{"key":"\"","code":"Quote","modifiers":{"shift":true,"ctrl":false,"alt":true,"meta":false}}})"},
      {input::SpecialKey{"ctrl+alt+del"},
       R"({"type":"SpecialKey","payload":{"combo":"ctrl+alt+del"}})"},
      {input::ClipboardPaste{"line\nnext \xc3\xa9"},
       "{\"type\":\"ClipboardPaste\",\"payload\":{\"text\":\"line\\nnext \xc3\xa9\"}}"},
  };
  for (const auto& c : cases) {
    const std::string text = input_event_to_json(c.event);
    EXPECT_EQ(text, c.text);
    auto back = parse_input_event(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, c.event) << text;
  }
}

TEST(InputEvent, ReadsValuesAsGiven) {
  // The integer literal 1 must arrive as 1.0, and 4294967295, the largest unsigned 32-bit value,
  // must arrive unchanged.
  auto e = parse_input_event(
      R"({"type":"MouseDown","payload":{"button":"left","x":1,"y":0.75,"display_id":4294967295}})");
  ASSERT_TRUE(e.has_value());
  // The reference points into e, so e has to stay alive and unassigned while down is used.
  const auto& down = std::get<input::MouseDown>(*e);
  EXPECT_EQ(down.x, 1.0);
  EXPECT_EQ(down.display_id, 4294967295u);
  auto k = parse_input_event(
      R"({"type":"KeyDown","payload":{"key":"a","code":"KeyA","modifiers":[false,true,false,false]}})");
  ASSERT_TRUE(k.has_value());
  // Array modifiers are read by position, and the second place is ctrl.
  EXPECT_EQ(std::get<input::KeyDown>(*k).modifiers, (KeyModifiers{false, true, false, false}));
  // The result is a position counted from 0, so 7 is the eighth place. Matching is exact: a
  // lower-case first letter finds nothing.
  EXPECT_EQ(identify_input_variant("ClipboardPaste"), 7u);
  EXPECT_FALSE(identify_input_variant("clipboardPaste").has_value());
}

}  // namespace
}  // namespace tq::proto
