#pragma once
// The payloader for a codec, chosen by its MIME type (compared without regard to case).

#include <memory>
#include <string_view>

#include "rtc/rtp/packetizer.hpp"

namespace rtc::media {

// H.264 (RFC 6184, packetization mode 1), Opus (RFC 7587: one frame per packet) and the
// sample-based audio codecs G.722, PCMU, PCMA and telephone-event (cut at the MTU). Other
// codecs have no payloader here and fail.
Result<std::unique_ptr<rtp::Payloader>> payloader_for_mime_type(std::string_view mime_type);

}  // namespace rtc::media
