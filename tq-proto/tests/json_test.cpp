/*
 * Checks the JSON layer from text to tokens to values and back. Document::parse turns text into
 * tokens or gives an error with a position; readers such as read_u32 and read_f64 then decide
 * whether a value fits a field; writers append text to a string. Syntax and fit are judged apart,
 * so a quoted number parses but the integer readers refuse it. One Document can be given new text
 * again and again, which several tests rely on.
 */
#include "tq-proto/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tq::proto::json {
namespace {

std::string nested(size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonLexer, AcceptsOneValueWithWhiteSpaceOnly) {
  const char* ok[] = {"1", " \t\r\n{} \n", "[1,2.5,\"x\",true,false,null,{\"a\":[]}]",
                      "\"\\ud83d\\ude00\"", "\"caf\xc3\xa9\""};
  for (const char* text : ok) {
    Document doc;
    EXPECT_TRUE(doc.parse(text).has_value()) << text;
  }
}

TEST(JsonLexer, RefusesMalformedTextAndTrailingValues) {
  struct Case {
    std::string text;
    std::string_view error;  // empty: any text
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"{\"a\":1} x", "trailing characters"},
      {"{\"a\":1}{}", "trailing characters"},
      {"[1,]", ""},
      {"{\"a\" 1}", ""},
      {"\"unterminated", ""},
      {"\"bad \\x escape\"", ""},
      {"\"\\ud800\"", ""},         // lone high surrogate
      {"\"\\udc00\"", ""},         // lone low surrogate
      {"\"\\ud800\\u0041\"", ""},  // high surrogate without its pair
      {"\"\xff\"", ""},            // not UTF-8
      {"\"\xed\xa0\x80\"", ""},    // an encoded surrogate
      {"\"tab\there\"", ""},       // raw control character
      {"// c\n1", ""},
      {"NaN", ""},
      {"1e400", "number out of range"},
      {"01", ""},
  };
  for (const auto& c : cases) {
    Document doc;
    auto r = doc.parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(JsonLexer, NestingUpTo127LevelsWithoutRecursion) {
  Document doc;
  EXPECT_TRUE(doc.parse(nested(127)).has_value());
  auto r = doc.parse(nested(128));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Far deeper input is refused the same way, without using the call stack.
  EXPECT_FALSE(doc.parse(nested(1'000'000)).has_value());
  EXPECT_FALSE(doc.parse(std::string(1'000'000, '[')).has_value());
}

TEST(JsonLexer, KeepsIntegerAndFloatLiteralsApart) {
  Document doc;
  ASSERT_TRUE(
      doc.parse("[0,18446744073709551615,18446744073709551616,-1,-0,1.0,1e3,0.1]").has_value());
  // 2^64 no longer fits an unsigned 64-bit integer and becomes a double. So does -0, because an
  // integer has no negative zero and the sign would be lost.
  const TokenKind kinds[] = {TokenKind::kUint,   TokenKind::kUint,   TokenKind::kDouble,
                             TokenKind::kInt,    TokenKind::kDouble, TokenKind::kDouble,
                             TokenKind::kDouble, TokenKind::kDouble};
  // Token 0 is the array itself, so element i is token i + 1; this works because each element here
  // is a single token.
  for (size_t i = 0; i < std::size(kinds); ++i)
    EXPECT_EQ(doc.token(static_cast<uint32_t>(i + 1)).kind, kinds[i]) << i;
  EXPECT_EQ(doc.token(2).u, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(std::signbit(doc.token(5).d));
  EXPECT_EQ(doc.token(8).d, 0.1);
}

TEST(JsonLexer, ReportsLineAndColumn) {
  Document doc;
  auto r = doc.parse("{\n  \"a\": 1\n} x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 3u);
  EXPECT_EQ(r.error().describe(), "trailing characters at line 3 column 3");
}

TEST(JsonReaders, UnsignedFieldsTakeOnlyIntegerLiteralsInRange) {
  struct Case {
    const char* text;
    bool u8, u32, u64;
  };
  // A field judges a literal by its form as well as its size. 256 fits all but the 8-bit reader,
  // while 1.0 and -0 fit none, since the lexer has already made them doubles.
  const Case cases[] = {
      {"0", true, true, true},
      {"255", true, true, true},
      {"256", false, true, true},
      {"4294967295", false, true, true},
      {"4294967296", false, false, true},
      {"18446744073709551615", false, false, true},
      {"18446744073709551616", false, false, false},
      {"-1", false, false, false},
      {"-0", false, false, false},
      {"1.0", false, false, false},
      {"1e3", false, false, false},
      {"\"1\"", false, false, false},
      {"null", false, false, false},
      {"true", false, false, false},
  };
  for (const auto& c : cases) {
    Document doc;
    ASSERT_TRUE(doc.parse(c.text).has_value());
    EXPECT_EQ(read_u8(doc.root()).has_value(), c.u8) << c.text;
    EXPECT_EQ(read_u32(doc.root()).has_value(), c.u32) << c.text;
    EXPECT_EQ(read_u64(doc.root()).has_value(), c.u64) << c.text;
  }
}

TEST(JsonLexer, DecimalLiteralsConvertExactly) {
  // Short literals take a fast path, long ones the full conversion; both must round correctly.
  uint64_t state = 0x9e3779b97f4a7c15u;
  // An xorshift generator: from a zero state it would stay at zero forever, so the seed must not
  // be zero. As the seed is fixed, each run tests the same literals and a failure can be repeated.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  char buf[64];
  for (int i = 0; i < 20000; ++i) {
    // At most 17 digits with an exponent from -30 to 29 keep the values below 1e46, so no literal
    // is refused as out of range.
    const uint64_t mantissa = next() % 100000000000000000u;
    const int exponent = static_cast<int>(next() % 60) - 30;
    const int len = std::snprintf(buf, sizeof buf, "%llue%d",
                                  static_cast<unsigned long long>(mantissa), exponent);
    std::string lit(buf, static_cast<size_t>(len));
    if (i % 2) {  // the same value with a decimal point
      // The last six digits go before the point and the rest after it: 12345678901 gives
      // 678901.12345. to_string adds no leading zeros, so the integer part stays valid JSON.
      lit = std::to_string(mantissa % 1000000) + "." + std::to_string(mantissa / 1000000);
    }
    double expected = 0;
    std::from_chars(lit.data(), lit.data() + lit.size(), expected);
    Document doc;
    ASSERT_TRUE(doc.parse(lit).has_value()) << lit;
    EXPECT_EQ(read_f64(doc.root()).value(), expected) << lit;
  }
}

TEST(JsonReaders, FloatFieldsTakeAnyNumber) {
  Document doc;
  // Beyond the float range read_f32 gives infinity, though the lexer refuses a literal beyond
  // double. The last literal lies halfway between the largest float and 2^128, where rounding half
  // to even goes up.
  ASSERT_TRUE(
      doc.parse("[1, -2, 0.1, 1e39, -1e39, 3.40282356e38, 3.4028235677973366e38]").has_value());
  std::vector<Value> v;
  for (Value e : doc.root().elements()) v.push_back(e);
  EXPECT_EQ(read_f64(v[0]).value(), 1.0);
  EXPECT_EQ(read_f64(v[1]).value(), -2.0);
  EXPECT_EQ(read_f32(v[2]).value(), 0.1f);
  EXPECT_EQ(read_f32(v[3]).value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_f32(v[4]).value(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_f32(v[5]).value(), std::numeric_limits<float>::max());       // rounds down
  EXPECT_EQ(read_f32(v[6]).value(), std::numeric_limits<float>::infinity());  // the tie rounds up
  ASSERT_TRUE(doc.parse("null").has_value());
  EXPECT_FALSE(read_f64(doc.root()).has_value());
  ASSERT_TRUE(doc.parse("\"1.5\"").has_value());
  EXPECT_FALSE(read_f32(doc.root()).has_value());
}

TEST(JsonWriter, EscapesExactlyTheWireSet) {
  std::string out;
  // The quote, the backslash and control bytes below 0x20 are escaped, with the short form where
  // JSON has one. The slash, 0x7f and UTF-8 bytes pass through.
  write_json_string(out, "q\"b\\t\tn\nx\x01\x1f/\x7f\xc3\xa9\b\f\r");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\nx\\u0001\\u001f/\x7f\xc3\xa9\\b\\f\\r\"");
}

TEST(JsonWriter, NumbersInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values keep a .0, so they read back as floats, and exponents carry a sign. 0.00001 is
  // still written plain while 1.5e-7 is not. JSON has no NaN or infinity, so both become null,
  // which the float readers refuse.
  const Case doubles[] = {{1.0, "1.0"},
                          {0.5, "0.5"},
                          {1920.0, "1920.0"},
                          {0.1, "0.1"},
                          {1e16, "1e+16"},
                          {1.5e-7, "1.5e-7"},
                          {0.00001, "0.00001"},
                          {123456789012345.6, "123456789012345.6"},
                          {-0.0, "-0.0"},
                          {0.0, "0.0"},
                          {-2.5e300, "-2.5e+300"},
                          {std::numeric_limits<double>::quiet_NaN(), "null"},
                          {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : doubles) {
    std::string out;
    write_float64(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  std::string f;
  write_float32(f, 0.1f);
  EXPECT_EQ(f, "0.1");
  // The writers append, so the buffer has to be emptied before reuse.
  f.clear();
  write_float32(f, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f, "null");
  // Every written double reads back to the same bits.
  for (double d :
       {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 123.456}) {
    std::string out;
    write_float64(out, d);
    Document doc;
    ASSERT_TRUE(doc.parse(out).has_value()) << out;
    EXPECT_EQ(read_f64(doc.root()).value(), d) << out;
  }
}

TEST(JsonValueText, ReadsAnyValueAndWritesItBackInOurForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Keys come out in byte order, so Z (0x5a) precedes z (0x7a), and the accented key, which starts
  // with 0xc3, comes last. For a repeated key the last value wins, where the typed message parsers
  // refuse a repeated field. 1e2 is a double and gains .0, while 7 stays an integer.
  const Case cases[] = {
      {"{\"b\":1,\"a\":[true,null]}", "{\"a\":[true,null],\"b\":1}"},
      {"{\"k\":1,\"k\":2}", "{\"k\":2}"},
      {"{\"\u00e9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},  // byte order
      {"1e2", "100.0"},
      {"7", "7"},
      {"-7", "-7"},
      {"-0", "-0.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"\"\\u0041\\/\"", "\"A/\""},
      {" [ 1 , { } , [ ] ] ", "[1,{},[]]"},
  };
  for (const auto& c : cases) {
    Document doc;
    ASSERT_TRUE(doc.parse(c.in).has_value()) << c.in;
    auto v = read_json_value(doc.root());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json_value_to_text(*v), c.out) << c.in;
  }
  // The deepest value the reader takes is built and written without recursion.
  Document doc;
  const std::string deep = nested(127);
  ASSERT_TRUE(doc.parse(deep).has_value());
  auto v = read_json_value(doc.root());
  ASSERT_TRUE(v.has_value());
  // The nested text has no spaces and a plain integer inside, which is already the output form, so
  // it must return unchanged.
  EXPECT_EQ(json_value_to_text(*v), deep);
}

}  // namespace
}  // namespace tq::proto::json
