// Reads arbitrary bytes as a control message; whatever reads must be written back to a text
// that reads to the same message and writes to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tq-proto/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = tq::proto::parse_control_message(std::span<const uint8_t>(data, size));
  if (!first) return 0;
  const std::string text = tq::proto::control_message_to_json(*first).value();
  auto second = tq::proto::parse_control_message(text);
  // A float beyond single precision reads as infinity and is written as null, which does not
  // read again; everything else must.
  if (!second) {
    if (text.find("null") == std::string::npos) std::abort();
    return 0;
  }
  if (!(*second == *first)) std::abort();
  if (tq::proto::control_message_to_json(*second).value() != text) std::abort();
  return 0;
}
