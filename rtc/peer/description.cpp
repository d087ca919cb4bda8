/*
 * Gives the SDP, signaling and connection enums their text names, puts a gathered candidate into
 * signaling form, and reads facts out of parsed descriptions. The read helpers take an already
 * parsed description and leave it unchanged. render_candidates goes from text to text instead: it
 * parses, edits its own copy and marshals that, so the stored description is not touched.
 */
#include "rtc/peer/description.hpp"

#include <algorithm>

#include "rtc/peer/events.hpp"

namespace rtc {

std::string_view to_string(RTCSdpType type) {
  switch (type) {
    case RTCSdpType::kOffer:
      return "offer";
    case RTCSdpType::kPranswer:
      return "pranswer";
    case RTCSdpType::kAnswer:
      return "answer";
    case RTCSdpType::kRollback:
      return "rollback";
    case RTCSdpType::kUnspecified:
      break;
  }
  return "";
}

// Tries each named type against to_string, so the two directions cannot drift apart. kUnspecified
// is not in the list, so an empty text gives nullopt rather than that value.
std::optional<RTCSdpType> parse_sdp_type(std::string_view text) {
  for (auto t :
       {RTCSdpType::kOffer, RTCSdpType::kPranswer, RTCSdpType::kAnswer, RTCSdpType::kRollback})
    if (to_string(t) == text) return t;
  return std::nullopt;
}

std::string_view to_string(RTCSignalingState state) {
  switch (state) {
    case RTCSignalingState::kStable:
      return "stable";
    case RTCSignalingState::kHaveLocalOffer:
      return "have-local-offer";
    case RTCSignalingState::kHaveRemoteOffer:
      return "have-remote-offer";
    case RTCSignalingState::kHaveLocalPranswer:
      return "have-local-pranswer";
    case RTCSignalingState::kHaveRemotePranswer:
      return "have-remote-pranswer";
    case RTCSignalingState::kClosed:
      return "closed";
    case RTCSignalingState::kUnspecified:
      break;
  }
  return "unspecified";
}

std::string_view to_string(RTCPeerConnectionState state) {
  switch (state) {
    case RTCPeerConnectionState::kNew:
      return "new";
    case RTCPeerConnectionState::kConnecting:
      return "connecting";
    case RTCPeerConnectionState::kConnected:
      return "connected";
    case RTCPeerConnectionState::kDisconnected:
      return "disconnected";
    case RTCPeerConnectionState::kFailed:
      return "failed";
    case RTCPeerConnectionState::kClosed:
      return "closed";
    case RTCPeerConnectionState::kUnspecified:
      break;
  }
  return "unspecified";
}

ice::RTCIceCandidateInit RTCIceCandidate::to_json() const {
  ice::RTCIceCandidateInit init;
  // Must come first: the assignment replaces the whole init and would wipe the mid and index set
  // below.
  if (candidate) init = ice::to_init(*candidate);
  init.sdp_mid = sdp_mid;
  init.sdp_mline_index = 0;
  if (!username_fragment.empty()) init.username_fragment = username_fragment;
  return init;
}

namespace peer {

// The pointer refers into sd, so it is valid only while sd lives and its media list is unchanged.
const sdp::MediaDescription* data_section(const sdp::SessionDescription& sd) {
  for (const auto& m : sd.media)
    if (m.media == "application" && m.port != 0) return &m;
  return nullptr;
}

std::vector<sdp::Fingerprint> section_fingerprints(const sdp::SessionDescription& sd,
                                                   const sdp::MediaDescription& m) {
  auto f = sdp::fingerprints(m);
  if (f.empty()) f = sdp::fingerprints(sd);
  return f;
}

std::optional<sdp::Setup> first_setup(const sdp::SessionDescription& sd) {
  for (const auto& m : sd.media)
    if (auto s = sdp::setup(m)) return s;
  // Reached only when no section carries a usable setup; the session level is the fallback here.
  if (auto v = sd.value("setup")) return sdp::parse_setup(*v);
  return std::nullopt;
}

std::string render_candidates(const std::string& text, const std::vector<ice::Candidate>& local,
                              bool gathering_complete) {
  auto parsed = sdp::parse_sdp(text);
  if (!parsed || parsed->media.empty()) return text;
  auto& m = parsed->media.front();
  // Grows with each line added, so a candidate listed twice in local is also written once.
  auto present = m.values("candidate");
  for (const auto& c : local) {
    for (uint16_t component : {uint16_t{1}, uint16_t{2}}) {
      ice::Candidate copy = c;
      copy.component = component;
      auto value = ice::to_sdp_value(copy);
      if (std::find(present.begin(), present.end(), value) != present.end()) continue;
      present.push_back(value);
      sdp::add_candidate(m, copy);
    }
  }
  // The has check keeps a text that already carries the marker from getting a second one.
  if (gathering_complete && !m.has("end-of-candidates")) m.add("end-of-candidates");
  return parsed->marshal();
}

}  // namespace peer
}  // namespace rtc
