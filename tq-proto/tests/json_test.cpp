#include "tq-proto/json.hpp"

#include <gtest/gtest.h>

namespace tq::proto::json {
namespace {

TEST(JsonWriter, EscapesExactlyTheWireSet) {
  std::string out;
  write_json_string(out, "q\"b\\t\tn\nx\x01\x1f/\x7f\xc3\xa9");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\nx\\u0001\\u001f/\x7f\xc3\xa9\"");
}

}  // namespace
}  // namespace tq::proto::json
