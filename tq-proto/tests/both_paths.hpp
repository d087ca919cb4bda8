#pragma once
// Builds one message in both member orders, so that a table of payload cases runs through the
// direct path ("type" first) and the held-back path ("payload" first) of one reader.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace tq::proto::test {

inline std::string type_first(std::string_view type, std::string_view payload) {
  return "{\"type\":\"" + std::string(type) + "\",\"payload\":" + std::string(payload) + "}";
}

inline std::string payload_first(std::string_view type, std::string_view payload) {
  return "{\"payload\":" + std::string(payload) + ",\"type\":\"" + std::string(type) + "\"}";
}

// A payload case: whether it reads straight from the text and whether it reads held back.
struct PayloadCase {
  const char* type;
  const char* payload;
  bool direct;
  bool held;
};

// Runs every case through `parse` on both paths; where both read, they must agree.
template <class Parse>
void expect_both_paths(std::span<const PayloadCase> cases, Parse&& parse) {
  for (const auto& c : cases) {
    const auto direct = parse(type_first(c.type, c.payload));
    const auto held = parse(payload_first(c.type, c.payload));
    EXPECT_EQ(direct.has_value(), c.direct) << "direct " << c.type << " " << c.payload;
    EXPECT_EQ(held.has_value(), c.held) << "held " << c.type << " " << c.payload;
    if (direct && held) {
      EXPECT_EQ(*direct, *held) << c.type << " " << c.payload;
    }
  }
}

}  // namespace tq::proto::test
