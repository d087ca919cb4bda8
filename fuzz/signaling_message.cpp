// The signaling reader on arbitrary frames: never crashes, and whatever it reads is written
// back to a frame that reads as the same message.
#include "tq-core/signaling/signaling_message.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tq::core::parse_signaling_message(text);
  if (!m) {
    (void)tq::core::match_signaling_type(text);
    (void)tq::core::frame_type_is(text, "IceRequest");
    return 0;
  }
  auto again = tq::core::parse_signaling_message(tq::core::serialize_signaling_message(*m));
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
