/*
 * Turns H.264 RTP payloads into an Annex-B stream, appending each complete NAL unit to the
 * caller's buffer behind a four-byte start code. Single units and STAP-A aggregates are written at
 * once, while FU-A fragments gather in fu_ across calls until the end bit, so packets must be
 * passed in order.
 */
#include "rtc/h264/h264_depacketizer.hpp"

#include "rtc/h264/annexb.hpp"

namespace rtc::h264 {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

void append_nal(std::span<const uint8_t> nal, std::vector<uint8_t>& out) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

bool H264Depacketizer::is_partition_head(std::span<const uint8_t> p) {
  if (p.size() < 2) return false;
  // Only the fragment with the start bit begins a unit; later ones depend on what came before.
  if (nal_type(p[0]) == kNalFuA) return (p[1] & 0x80) != 0;
  return true;
}

Result<void> H264Depacketizer::depacketize(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  if (p.empty()) return fail(ErrorKind::kProtocol, "H.264 payload is empty");
  uint8_t type = nal_type(p[0]);
  if (type >= 1 && type <= 23) {
    append_nal(p, out);
    return {};
  }
  if (type == kNalStapA) {
    size_t i = 1;
    while (i < p.size()) {
      if (i + 2 > p.size()) return fail(ErrorKind::kProtocol, "STAP-A NAL unit size missing");
      size_t len = size_t{p[i]} << 8 | p[i + 1];
      i += 2;
      // The size is big-endian: bytes 01 2C give 300, which must fit in what remains of the
      // packet.
      if (len == 0 || i + len > p.size())
        return fail(ErrorKind::kProtocol, "STAP-A NAL unit size exceeds the packet");
      append_nal(p.subspan(i, len), out);
      i += len;
    }
    return {};
  }
  if (type == kNalFuA) {
    if (p.size() < 3) return fail(ErrorKind::kProtocol, "FU-A packet too short");
    bool start = (p[1] & 0x80) != 0, end = (p[1] & 0x40) != 0;
    if (start) {
      fu_.clear();
      // Rebuilds the original NAL header from the top three bits of the first byte and the type in
      // the second: 0x7C and 0x85 give 0x60 | 0x05 = 0x65, an IDR slice.
      fu_.push_back(static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
    } else if (fu_.empty()) {
      return fail(ErrorKind::kProtocol, "FU-A fragment without its start");
    }
    // The two FU-A bytes are not counted, but the rebuilt header already in fu_ is. Dropping the
    // unit empties fu_, so its remaining fragments are refused until a new start arrives.
    if (fu_.size() + (p.size() - 2) > max_unit_size_) {
      std::vector<uint8_t>().swap(fu_);  // gives the memory back, too
      return fail(ErrorKind::kProtocol, "FU-A unit exceeds " + std::to_string(max_unit_size_) +
                                            " bytes; the unit is dropped");
    }
    fu_.insert(fu_.end(), p.begin() + 2, p.end());
    if (end) {
      append_nal(fu_, out);
      fu_.clear();
    }
    return {};
  }
  return fail(ErrorKind::kProtocol,
              "H.264 packet type " + std::to_string(type) + " is not used in packetization mode 1");
}

}  // namespace rtc::h264
