// RTP parser: no crash on any input, and what parses writes back to the same packet.
#include <cstdint>
#include <cstdlib>

#include "rtc/h264/h264_depacketizer.hpp"
#include "rtc/rtp/rtp_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packet = rtc::rtp::Packet::parse({data, size});
  if (!packet) return 0;
  auto again = rtc::rtp::Packet::parse(packet->marshal());
  if (!again || !(*again == *packet)) std::abort();
  // The payload goes on to the H.264 depacketizer on a remote track.
  rtc::h264::H264Depacketizer depacketizer;
  std::vector<uint8_t> out;
  (void)depacketizer.depacketize(packet->payload, out);
  return 0;
}
