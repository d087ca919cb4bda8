#pragma once
// Plain-text functions on session descriptions, used before the WebRTC stack sees them.
// Pure: no state, never fail. Lines end in LF with an optional CR before it.

#include <optional>
#include <string>
#include <string_view>

namespace tq::core::session {

// The DTLS fingerprint of the first "a=fingerprint:" line: its value with every ":" removed
// and ASCII letters in upper case. Absent when there is no such line or it has no value.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);

// The description without the ICE and DTLS attribute lines of media sections whose port is
// 0. Everything else, line endings included, is copied unchanged.
std::string strip_rejected_media_attributes(std::string_view sdp);

}  // namespace tq::core::session
