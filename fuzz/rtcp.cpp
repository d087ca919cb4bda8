// RTCP parser: no crash on any input, and what parses writes back to the same packets.
#include <cstdint>
#include <cstdlib>

#include "rtc/rtcp/rtcp_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packets = rtc::rtcp::parse({data, size});
  if (!packets) return 0;
  auto again = rtc::rtcp::parse(rtc::rtcp::marshal(*packets));
  if (!again || !(*again == *packets)) std::abort();
  for (const auto& p : *packets) (void)rtc::rtcp::destination_ssrcs(p);
  return 0;
}
