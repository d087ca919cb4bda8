/*
 * Splits encoded media into RTP payloads and picks the splitter for a codec. The lower-cased MIME
 * type selects either the H.264 payloader or one of the two audio classes here, which differ in
 * whether a frame may be cut.
 */
#include "rtc/media/payloaders.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "rtc/h264/h264_payloader.hpp"
#include "tq-base/text.hpp"

namespace rtc::media {
namespace {

// One whole frame per packet; a frame larger than the MTU cannot be sent.
class FramePayloader final : public rtp::Payloader {
 public:
  Result<std::vector<std::vector<uint8_t>>> payload(size_t mtu,
                                                    std::span<const uint8_t> s) override {
    // An empty frame gives no packets, rather than one empty packet.
    if (s.empty()) return std::vector<std::vector<uint8_t>>{};
    if (s.size() > mtu)
      return fail(ErrorKind::kInvalidParameter, "audio frame larger than the MTU");
    return std::vector<std::vector<uint8_t>>{{s.begin(), s.end()}};
  }
};

// Sample-based audio: any cut between bytes is a valid packet boundary.
class SamplePayloader final : public rtp::Payloader {
 public:
  Result<std::vector<std::vector<uint8_t>>> payload(size_t mtu,
                                                    std::span<const uint8_t> s) override {
    std::vector<std::vector<uint8_t>> out;
    // With an MTU of 0 the loop below would never advance.
    if (mtu == 0) return fail(ErrorKind::kInvalidParameter, "payload MTU is 0");
    for (size_t off = 0; off < s.size(); off += mtu) {
      // The last piece takes what is left: 250 bytes at an MTU of 100 become 100, 100 and 50.
      size_t n = std::min(mtu, s.size() - off);
      out.emplace_back(s.begin() + static_cast<long>(off), s.begin() + static_cast<long>(off + n));
    }
    return out;
  }
};

}  // namespace

Result<std::unique_ptr<rtp::Payloader>> payloader_for_mime_type(std::string_view mime_type) {
  // Lower-casing once lets the whole names be compared exactly, so "video/H264x" matches nothing
  // and fails.
  std::string m = tq::base::ascii_lower(mime_type);
  if (m == "video/h264")
    return std::unique_ptr<rtp::Payloader>(std::make_unique<h264::H264Payloader>());
  if (m == "audio/opus") return std::unique_ptr<rtp::Payloader>(std::make_unique<FramePayloader>());
  if (m == "audio/g722" || m == "audio/pcmu" || m == "audio/pcma" || m == "audio/telephone-event")
    return std::unique_ptr<rtp::Payloader>(std::make_unique<SamplePayloader>());
  return fail(ErrorKind::kInvalidParameter, "codec not supported by any payloader");
}

}  // namespace rtc::media
