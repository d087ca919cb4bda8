// A remote description applied to a fresh connection core as an offer, answered, and the
// answer applied locally: the SDP-to-description path end to end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtc/peer/peer_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const rtc::dtls::Certificate certificate = *rtc::dtls::Certificate::generate();
  const rtc::Instant now = rtc::Instant{} + std::chrono::hours(1);
  rtc::PeerConnectionSettings settings;
  settings.configuration.certificates = {certificate};
  auto pc = rtc::RTCPeerConnection::create(settings, now);
  if (!pc) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!pc->set_remote_description(rtc::RTCSessionDescription::offer(text), now)) return 0;
  (void)pc->can_trickle_ice_candidates();
  auto answer = pc->create_answer(std::nullopt, now);
  if (answer) (void)pc->set_local_description(*answer, now);
  (void)pc->local_description();
  (void)pc->get_stats(now);
  while (pc->poll_transmit()) {
  }
  while (pc->poll_event()) {
  }
  return 0;
}
