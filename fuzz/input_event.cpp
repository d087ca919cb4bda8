// Reads arbitrary bytes as an input event; whatever reads must round-trip through its text.
#include <cstdint>
#include <cstdlib>

#include "tq-proto/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = tq::proto::parse_input_event(std::span<const uint8_t>(data, size));
  if (!first) return 0;
  const std::string text = tq::proto::input_event_to_json(*first);
  auto second = tq::proto::parse_input_event(text);
  if (!second || !(*second == *first)) std::abort();
  if (tq::proto::input_event_to_json(*second) != text) std::abort();
  return 0;
}
