#pragma once
// Builds one message in both member orders, so that a table of payload cases runs through the
// direct path ("type" first) and the held-back path ("payload" first) of one reader.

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

}  // namespace tq::proto::test
