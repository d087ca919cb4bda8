#pragma once
// Session descriptions as the connection passes them, and the description helpers of the
// offer/answer machinery: credentials, roles, candidates rendered into a local description.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/common/error.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/sdp/attributes.hpp"
#include "rtc/sdp/sdp.hpp"

namespace rtc {

enum class RTCSdpType : uint8_t { kUnspecified = 0, kOffer, kPranswer, kAnswer, kRollback };
std::string_view to_string(RTCSdpType type);  // "offer", ...; "" for unspecified
std::optional<RTCSdpType> parse_sdp_type(std::string_view text);

enum class RTCSignalingState : uint8_t {
  kUnspecified = 0,
  kStable,
  kHaveLocalOffer,
  kHaveRemoteOffer,
  kHaveLocalPranswer,
  kHaveRemotePranswer,
  kClosed,
};
std::string_view to_string(RTCSignalingState state);

struct RTCSessionDescription {
  // Filled in by the core in what it creates and applies; may be empty in a caller's.
  std::optional<sdp::SessionDescription> parsed;
  std::string sdp;
  RTCSdpType sdp_type = RTCSdpType::kUnspecified;

  static RTCSessionDescription offer(std::string sdp) {
    return {std::nullopt, std::move(sdp), RTCSdpType::kOffer};
  }
  static RTCSessionDescription answer(std::string sdp) {
    return {std::nullopt, std::move(sdp), RTCSdpType::kAnswer};
  }
};

namespace peer {

// The data-channel section of a description, if any.
const sdp::MediaDescription* data_section(const sdp::SessionDescription& sd);

// Fingerprints of the section (or the session level when the section has none).
std::vector<sdp::Fingerprint> section_fingerprints(const sdp::SessionDescription& sd,
                                                   const sdp::MediaDescription& m);
// a=setup of the first section carrying one.
std::optional<sdp::Setup> first_setup(const sdp::SessionDescription& sd);

// The local getters' rendering: every candidate added to the first media section with
// component 1 and 2, end-of-candidates once gathering is complete, no line twice. Text that
// does not parse comes back unchanged.
std::string render_candidates(const std::string& text, const std::vector<ice::Candidate>& local,
                              bool gathering_complete);

}  // namespace peer
}  // namespace rtc
