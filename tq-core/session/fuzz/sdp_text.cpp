// Peer descriptions: the clean-up only ever drops whole lines, keeps the rest in order,
// and finds nothing more to drop when run again.
#include "tq-core/session/sdp_text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::core::session;
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  (void)sdp_fingerprint(sdp);
  const std::string once = strip_rejected_media_attributes(sdp);
  if (once.size() > sdp.size()) std::abort();
  // A subsequence of the input.
  size_t pos = 0;
  for (char c : once) {
    pos = sdp.find(c, pos);
    if (pos == std::string_view::npos) std::abort();
    ++pos;
  }
  if (strip_rejected_media_attributes(once) != once) std::abort();
  return 0;
}
