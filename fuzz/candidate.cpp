// Candidate attribute text: a parsed candidate writes out to text that parses back the same.
#include "rtc/ice/candidate.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtc::ice;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = parse_candidate(text);
  if (!c) return 0;
  (void)c->socket_address();
  (void)c->is_mdns();
  auto written = to_sdp_value(*c);
  auto again = parse_candidate(written);
  if (!again || !(*again == *c) || to_sdp_value(*again) != written) __builtin_trap();
  (void)to_init(*c);
  return 0;
}
