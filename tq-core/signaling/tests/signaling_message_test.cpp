/*
 * Pins the JSON form of the signaling messages in both directions. serialize_signaling_message is
 * compared byte for byte and its output read back by parse_signaling_message; a second table holds
 * the inputs the parser accepts or refuses and the error category of each refusal. Further tests
 * cover the nesting limit, the lenient reading of ICE server lists, and the two helpers that look
 * only at a frame's type. Messages are built and compared as whole values, so a field that is lost
 * or filled in by mistake fails.
 */
#include "tq-core/signaling/signaling_message.hpp"

#include <gtest/gtest.h>

#include "tq-core/signaling/ice_server_json.hpp"

namespace tq::core {
namespace {

using Cat = SignalingErrorCategory;
// Shortens the expected values: with only URLs given, both credentials are absent, which is not
// the same as empty.
IceServer srv(std::vector<std::string> urls, std::optional<std::string> u = {},
              std::optional<std::string> c = {}) {
  return IceServer{std::move(urls), std::move(u), std::move(c)};
}

// Every variant written exactly, and read back unchanged.
TEST(SignalingMessage, WritesEveryVariantExactly) {
  // The text is compared as a string, so key order and the choice between null and leaving a key
  // out are part of what each row fixes.
  struct Case {
    SignalingMessage message;
    const char* json;
  };
  // Absent optionals are written in two ways. Most appear as null, such as device_key or reason,
  // while token, ice_servers and the target_id of IceRequest are left out. account_access appears
  // only when true. An Offer with an empty server list writes [], so the reader can tell it from
  // an Offer without a list.
  const Case cases[] = {
      {msg::RegisterHost{"123456789", "", std::nullopt, "k", "pc", "linux", false},
       R"({"type":"RegisterHost","payload":{"device_id":"123456789","pin":"","unattended_password":null,"device_key":"k","hostname":"pc","platform":"linux"}})"},
      {msg::RegisterHost{"1", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
       R"({"type":"RegisterHost","payload":{"device_id":"1","pin":"","unattended_password":null,"device_key":null,"hostname":null,"platform":null,"account_access":true}})"},
      {msg::HostRegistered{"123"}, R"({"type":"HostRegistered","payload":{"device_id":"123"}})"},
      {msg::ConnectToHost{"1", "", std::nullopt, "Ann", "files", std::nullopt},
       R"({"type":"ConnectToHost","payload":{"target_id":"1","pin":"","auth_kind":null,"caller_name":"Ann","session_kind":"files"}})"},
      {msg::ConnectToHost{"1", "p", "pin", std::nullopt, std::nullopt, "t"},
       R"({"type":"ConnectToHost","payload":{"target_id":"1","pin":"p","auth_kind":"pin","caller_name":null,"session_kind":null,"token":"t"}})"},
      {msg::IncomingConnectionRequest{"viewer-1", "pin", std::nullopt, "desktop", std::nullopt},
       R"({"type":"IncomingConnectionRequest","payload":{"viewer_id":"viewer-1","auth_type":"pin","caller_name":null,"session_kind":"desktop"}})"},
      {msg::IncomingConnectionRequest{
           "v", std::nullopt, std::nullopt, std::nullopt,
           std::vector<IceServer>{srv({"stun:a"}), srv({"turn:b"}, "u", "p")}},
       R"({"type":"IncomingConnectionRequest","payload":{"viewer_id":"v","auth_type":null,"caller_name":null,"session_kind":null,"ice_servers":[{"urls":["stun:a"]},{"urls":["turn:b"],"username":"u","credential":"p"}]}})"},
      {msg::ConnectionResponse{"v", false, std::nullopt},
       R"({"type":"ConnectionResponse","payload":{"viewer_id":"v","accepted":false,"reason":null}})"},
      {msg::Offer{"v", "o\r\n\"x\"", std::nullopt},
       R"({"type":"Offer","payload":{"target_id":"v","sdp":"o\r\n\"x\""}})"},
      {msg::Offer{"v", "o", std::vector<IceServer>{}},
       R"({"type":"Offer","payload":{"target_id":"v","sdp":"o","ice_servers":[]}})"},
      {msg::Answer{"h", "a"}, R"({"type":"Answer","payload":{"target_id":"h","sdp":"a"}})"},
      {msg::IceCandidate{"h", "c", std::nullopt, std::nullopt},
       R"({"type":"IceCandidate","payload":{"target_id":"h","candidate":"c","sdp_mid":null,"sdp_mline_index":null}})"},
      {msg::IceCandidate{"h", "c", "0", 65535},
       R"({"type":"IceCandidate","payload":{"target_id":"h","candidate":"c","sdp_mid":"0","sdp_mline_index":65535}})"},
      {msg::EndSession{"h", std::nullopt},
       R"({"type":"EndSession","payload":{"target_id":"h","reason":null}})"},
      {msg::IceRequest{}, R"({"type":"IceRequest","payload":{}})"},
      {msg::IceRequest{"v"}, R"({"type":"IceRequest","payload":{"target_id":"v"}})"},
      {msg::IceServers{}, R"({"type":"IceServers","payload":{"ice_servers":[]}})"},
      {msg::Ping{}, R"({"type":"Ping"})"},
      {msg::Pong{}, R"({"type":"Pong"})"},
      {msg::Error{"CONNECTION_FAILED", "m\u0001"},
       R"({"type":"Error","payload":{"code":"CONNECTION_FAILED","message":"m\u0001"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_signaling_message(c.message), c.json);
    // Reading the expected text back must give an equal message, so null and a missing key both
    // return as nullopt and an empty list stays a list.
    auto back = parse_signaling_message(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().message;
    EXPECT_EQ(*back, c.message) << c.json;
  }
}

// One input and its outcome. The category counts only for refused input and is Data unless a row
// says otherwise: the JSON can be read but breaks a message rule. Syntax and EndOfInput mark text
// that is malformed or stops early.
struct ReadCase {
  const char* name;
  const char* json;
  std::optional<SignalingMessage> expected;  // nullopt: refused
  Cat category = Cat::Data;
};

// Type names are case-sensitive, keys may come in any order and unknown keys are skipped, but a
// repeated known key is refused, even with the same value. A message may also be an array of
// exactly two elements, name and payload: Ping needs its null there, though the object form may
// leave the payload out.
TEST(SignalingMessage, ReadsByTheStrictRules) {
  // Wrong types are mostly refused, but not in ICE lists: an Offer whose ice_servers is an object
  // or a string reads as having none, and IceServers then gets an empty list. sdp_mline_index must
  // be an integer from 0 to 65535, so 65536, -1 and even 1.0 fail, while null means absent. A
  // missing pin becomes empty, yet a null pin is refused.
  const ReadCase cases[] = {
      {"ping with null payload", R"({"type":"Ping","payload":null})", msg::Ping{}},
      {"ping with object payload", R"({"type":"Ping","payload":{}})", std::nullopt},
      {"lower-case name", R"({"type":"ping"})", std::nullopt},
      {"name as object", R"({"type":{"Ping":null}})", msg::Ping{}},
      {"IceServers without payload", R"({"type":"IceServers"})", std::nullopt},
      {"IceServers empty payload", R"({"type":"IceServers","payload":{}})", msg::IceServers{}},
      {"IceRequest empty payload", R"({"type":"IceRequest","payload":{}})", msg::IceRequest{}},
      {"payload first", R"({"payload":{"target_id":"a","sdp":"s"},"type":"Answer"})",
       msg::Answer{"a", "s"}},
      {"unknown keys skipped",
       R"({"x":[1,{"y":2}],"type":"Answer","payload":{"z":null,"target_id":"a","sdp":"s"}})",
       msg::Answer{"a", "s"}},
      {"duplicate type", R"({"type":"Ping","type":"Ping"})", std::nullopt},
      {"duplicate payload", R"({"type":"Answer","payload":{},"payload":{}})", std::nullopt},
      {"duplicate field", R"({"type":"Answer","payload":{"target_id":"a","sdp":"s","sdp":"t"}})",
       std::nullopt},
      {"missing type", R"({"payload":{}})", std::nullopt},
      {"missing required", R"({"type":"Answer","payload":{"target_id":"a"}})", std::nullopt},
      {"offer ice object",
       R"({"type":"Offer","payload":{"target_id":"a","sdp":"s","ice_servers":{}}})",
       msg::Offer{"a", "s", std::nullopt}},
      {"offer ice string",
       R"({"type":"Offer","payload":{"target_id":"a","sdp":"s","ice_servers":"x"}})",
       msg::Offer{"a", "s", std::nullopt}},
      {"offer ice empty",
       R"({"type":"Offer","payload":{"target_id":"a","sdp":"s","ice_servers":[]}})",
       msg::Offer{"a", "s", std::vector<IceServer>{}}},
      {"IceServers ice null", R"({"type":"IceServers","payload":{"ice_servers":null}})",
       msg::IceServers{}},
      {"IceServers ice object", R"({"type":"IceServers","payload":{"ice_servers":{"a":1}}})",
       msg::IceServers{}},
      {"index 65536",
       R"({"type":"IceCandidate","payload":{"target_id":"a","candidate":"c","sdp_mline_index":65536}})",
       std::nullopt},
      {"index -1",
       R"({"type":"IceCandidate","payload":{"target_id":"a","candidate":"c","sdp_mline_index":-1}})",
       std::nullopt},
      {"index 0.5",
       R"({"type":"IceCandidate","payload":{"target_id":"a","candidate":"c","sdp_mline_index":0.5}})",
       std::nullopt},
      {"index 1.0",
       R"({"type":"IceCandidate","payload":{"target_id":"a","candidate":"c","sdp_mline_index":1.0}})",
       std::nullopt},
      {"index string",
       R"({"type":"IceCandidate","payload":{"target_id":"a","candidate":"c","sdp_mline_index":"1"}})",
       std::nullopt},
      {"index null",
       R"({"type":"IceCandidate","payload":{"target_id":"a","candidate":"c","sdp_mline_index":null}})",
       msg::IceCandidate{"a", "c", std::nullopt, std::nullopt}},
      {"pin absent", R"({"type":"ConnectToHost","payload":{"target_id":"1"}})",
       msg::ConnectToHost{"1", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"pin null", R"({"type":"ConnectToHost","payload":{"target_id":"1","pin":null}})",
       std::nullopt},
      {"account_access null",
       R"({"type":"RegisterHost","payload":{"device_id":"1","account_access":null}})",
       std::nullopt},
      {"account_access string",
       R"({"type":"RegisterHost","payload":{"device_id":"1","account_access":"true"}})",
       std::nullopt},
      {"array form", R"(["Answer",{"target_id":"a","sdp":"s"}])", msg::Answer{"a", "s"}},
      {"array form ping", R"(["Ping",null])", msg::Ping{}},
      {"array form ping without payload", R"(["Ping"])", std::nullopt},
      {"array form third element", R"(["Ping",null,1])", std::nullopt, Cat::Syntax},
      {"array form object name", R"([{"Ping":null},null])", std::nullopt},
      {"payload as list", R"({"type":"Offer","payload":["a","s"]})", std::nullopt},
      {"whitespace around", " \r\n\t{\"type\":\"Pong\"} \n", msg::Pong{}},
      {"text after", R"({"type":"Pong"}x)", std::nullopt, Cat::Syntax},
      {"not an object", "42", std::nullopt},
      {"empty", "  ", std::nullopt, Cat::EndOfInput},
      {"cut short", R"({"type":"Po)", std::nullopt, Cat::EndOfInput},
  };
  for (const auto& c : cases) {
    auto r = parse_signaling_message(c.json);
    if (c.expected) {
      // Stops before the value is read, since a refused result has none; the row's name tells
      // which input failed.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Checking the category as well keeps a row from passing because the input was refused for
      // another reason.
      EXPECT_EQ(r.error().category, c.category) << c.name << ": " << r.error().message;
    }
  }
}

TEST(SignalingMessage, DepthLimit) {
  auto nested = [](int depth) {
    // The frame itself is level 1; an unknown member carries the rest.
    std::string s = R"({"type":"Pong","x":)";
    // One bracket fewer than the depth, because the enclosing object already takes a level:
    // nested(127) opens 126 arrays.
    for (int i = 0; i < depth - 1; ++i) s += "[";
    s += "0";
    for (int i = 0; i < depth - 1; ++i) s += "]";
    return s + "}";
  };
  // 127 levels are still read and 128 are refused, even though the nesting sits in a member that
  // would be skipped.
  EXPECT_TRUE(parse_signaling_message(nested(127)));
  auto deep = parse_signaling_message(nested(128));
  // Going too deep counts as a syntax error and not as bad data, although the brackets are
  // balanced.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().category, Cat::Syntax);
}

TEST(SignalingMessage, OfferPayloadListErrorNamesOffer) {
  auto r = parse_signaling_message(R"({"type":"Offer","payload":["a","s"]})");
  ASSERT_FALSE(r);
  // Only the name is looked for, so the rest of the wording may change; without it a log would not
  // tell which message was malformed.
  EXPECT_NE(r.error().message.find("Offer"), std::string::npos) << r.error().message;
}

TEST(SignalingMessage, IceServerEntriesReadLeniently) {
  // Entries that cannot be read are dropped one at a time and the message still stands. Null, a
  // number, a bare string, a list of four, an object with urls twice and a URL that is a number
  // all disappear without disturbing their neighbours.
  auto r = parse_signaling_message(
      R"({"type":"IceServers","payload":{"ice_servers":[null,3,"stun:x",["a","b","c","d"],)"
      R"({"URLS":"stun:x"},{"urls":"stun:a","urls":"stun:b"},{"urls":[]},["stun:l"],)"
      R"({"urls":["1","2","3","4","5","6","7","8","9","10"],"username":""},{"urls":[1]}]}})");
  ASSERT_TRUE(r) << r.error().message;
  auto& list = std::get<msg::IceServers>(*r).ice_servers;
  ASSERT_EQ(list.size(), 3u);
  // A server without any URL survives the reading; sanitize_ice_servers is the step that drops
  // such entries.
  EXPECT_EQ(list[0], srv({}));
  // An entry may also be a list, with its URLs first; here a single string stands for them.
  EXPECT_EQ(list[1], srv({"stun:l"}));
  // Ten URLs were given and the first step already cuts them to eight, before any check of their
  // scheme: "1" is no valid URL.
  EXPECT_EQ(list[2].urls.size(), 8u);
  // An empty username stays an empty string and does not become nullopt.
  EXPECT_EQ(list[2].username, "");
}

TEST(SignalingMessage, IceListKeepsSixteen) {
  // The leading number is an unreadable entry. It must not use up one of the sixteen places, or
  // the last server kept would be h14 and not h15.
  std::string entries = "[1";
  // Here urls is a plain string, which is read as a list of one.
  for (int i = 0; i < 20; ++i) entries += ",{\"urls\":\"stun:h" + std::to_string(i) + "\"}";
  entries += "]";
  auto r =
      parse_signaling_message(R"({"type":"IceServers","payload":{"ice_servers":)" + entries + "}}");
  ASSERT_TRUE(r);
  auto& list = std::get<msg::IceServers>(*r).ice_servers;
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list[15].urls[0], "stun:h15");
}

TEST(SignalingMessage, MatchSignalingType) {
  // The name is cut to 40 characters, so 50 letters come back as 40 and a long type cannot flood
  // whatever shows it.
  EXPECT_EQ(match_signaling_type(R"({"type":")" + std::string(50, 'A') + R"("})"),
            std::string(40, 'A'));
  // Control characters are removed and not replaced, so the letters around a line break join up.
  EXPECT_EQ(match_signaling_type(R"({"type":"a\nb"})"), "ab");
  // U+0085 is a control character above the ASCII range and goes too, while the accented letter
  // after it stays.
  EXPECT_EQ(match_signaling_type(R"({"type":"a\u0085\u00e9"})"), "a\u00e9");
  EXPECT_EQ(match_signaling_type("not json"), std::nullopt);
  EXPECT_EQ(match_signaling_type(R"({"type":5})"), std::nullopt);
  // The parser accepts this array form, but the type is looked up only in an object, so there is
  // no match.
  EXPECT_EQ(match_signaling_type(R"(["Ping",null])"), std::nullopt);
}

TEST(SignalingMessage, FrameTypeIsForUnreadableIceRequest) {
  // The type is recognised although the payload is a number, so a caller can still tell which
  // request it was.
  EXPECT_TRUE(frame_type_is(R"({"type":"IceRequest","payload":7})", "IceRequest"));
  EXPECT_TRUE(frame_type_is(R"({"type":"IceRequest"})", "IceRequest"));
  // The closing brace is missing: the frame must be complete JSON, and a matching type at its
  // start is not enough.
  EXPECT_FALSE(frame_type_is(R"({"type":"IceRequest")", "IceRequest"));
}

}  // namespace
}  // namespace tq::core
