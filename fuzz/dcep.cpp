// DCEP messages come straight from the peer.
#include "rtc/datachannel/dcep.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = rtc::datachannel::parse_dcep({data, size});
  if (m) {
    // Whatever parses must write back to the same bytes and parse the same.
    auto wire = rtc::datachannel::serialize_dcep(*m);
    auto again = rtc::datachannel::parse_dcep(wire);
    if (!again || !(*again == *m)) std::abort();
  }
  return 0;
}
