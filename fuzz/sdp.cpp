// SDP parsing, the WebRTC attribute readers, and parse(write(x)) == x.
#include "rtc/sdp/sdp.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/sdp/attributes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtc::sdp;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sd = parse_sdp(text);
  if (!sd) return 0;
  (void)ice_credentials(*sd);
  (void)remote_ice_credentials(*sd);
  (void)has_ice_option(*sd, "trickle");
  (void)groups(*sd);
  // The readers must cope with each media section whatever its attributes hold; their results are
  // not compared.
  for (const auto& m : sd->media) {
    (void)direction(m);
    (void)setup(m);
    (void)fingerprints(m);
    (void)rtpmaps(m);
    (void)fmtps(m);
    (void)rtcp_fbs(m);
    (void)extmaps(m);
    (void)ssrcs(m);
    (void)ssrc_groups(m);
    (void)msids(m);
    (void)sctp_port(m);
    (void)max_message_size(m);
    (void)candidates(m);
  }
  auto written = sd->marshal();
  auto again = parse_sdp(written);
  // The two written texts are compared, not the input, which may be spelled differently from what
  // marshal() writes. Writing must reach a fixed point after one pass.
  if (!again || again->marshal() != written) __builtin_trap();
  return 0;
}
