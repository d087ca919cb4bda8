/*
 * Turns the program's ICE records into what a peer connection is configured with, and supplies its
 * video codec. stun_only_servers filters within our own record type, so its result can go on to
 * to_rtc_ice_servers like any other list.
 */
#include "tq-core/webrtc_util/peer_config.hpp"

#include "tq-core/webrtc_util/ice_helpers.hpp"

namespace tq::core {

std::vector<IceServer> stun_only_servers(const std::vector<IceServer>& servers) {
  std::vector<IceServer> out;
  for (const auto& s : servers) {
    if (s.username || s.credential) continue;
    // Built afresh rather than copied: a server with "stun:a" and "TURN:b" keeps only "stun:a",
    // and its credentials are absent by the test above.
    IceServer kept;
    for (const auto& url : s.urls) {
      const std::string scheme = split_url_scheme(url);
      if (scheme != "turn" && scheme != "turns") kept.urls.push_back(url);
    }
    if (!kept.urls.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::vector<rtc::RTCIceServer> to_rtc_ice_servers(const std::vector<IceServer>& servers) {
  std::vector<rtc::RTCIceServer> out;
  for (const auto& s : servers) {
    if (s.urls.empty()) continue;
    out.push_back({s.urls, s.username.value_or(""), s.credential.value_or("")});
  }
  return out;
}

rtc::media::RTCRtpCodecParameters rtc_config_defaults() {
  rtc::media::RTCRtpCodecParameters codec;
  codec.capability.mime_type = "video/H264";
  codec.capability.clock_rate = 90000;
  codec.capability.channels = 0;
  codec.capability.sdp_fmtp_line = kH264Fmtp;
  // Lets a viewer ask for lost packets (nack), ask for a new keyframe (nack pli, ccm fir) and
  // report a bandwidth estimate (goog-remb).
  codec.capability.rtcp_feedback = {
      {"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}};
  codec.payload_type = rtc::rtp::PayloadType(102);
  return codec;
}

}  // namespace tq::core
