// The two framings of the driver's TCP streams, fed in pieces of varying size: ICE-TCP's
// length prefix and TURN's STUN and ChannelData messages. What comes out, put back together,
// must be exactly what went in, whatever the cut.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "webrtc/peer_connection/transport/tcp_framing.hpp"

namespace {

// The first byte picks the piece sizes, so the corpus also explores how reads are cut.
std::vector<std::span<const uint8_t>> pieces(std::span<const uint8_t> in, uint8_t seed) {
  std::vector<std::span<const uint8_t>> out;
  size_t step = 1 + seed % 97;
  for (size_t at = 0; at < in.size();) {
    size_t n = std::min(step, in.size() - at);
    out.push_back(in.subspan(at, n));
    at += n;
    step = 1 + (step * 31 + seed) % 4096;
  }
  return out;
}

void ice_tcp(std::span<const uint8_t> in, uint8_t seed) {
  webrtc::IceTcpUnframer u;
  std::vector<uint8_t> again;
  for (auto piece : pieces(in, seed)) {
    u.append(piece);
    for (const auto& frame : u.take_frames()) {
      auto framed = webrtc::frame_ice_tcp(frame);
      if (!framed) __builtin_trap();  // no frame is longer than its prefix can say
      again.insert(again.end(), framed->begin(), framed->end());
    }
  }
  if (again.size() + u.buffered() != in.size()) __builtin_trap();
  if (!std::equal(again.begin(), again.end(), in.begin())) __builtin_trap();
  if (u.buffered() > 0xFFFF + 2) __builtin_trap();
}

void turn_stream(std::span<const uint8_t> in, uint8_t seed) {
  webrtc::TurnStreamUnframer u;
  std::vector<uint8_t> again;
  bool failed = false;
  for (auto piece : pieces(in, seed)) {
    u.append(piece);
    auto out = u.take_messages();
    for (const auto& m : out.messages) {
      if (m.size() < 4) __builtin_trap();
      size_t len = static_cast<size_t>((m[2] << 8) | m[3]);
      bool channel_data = m[0] >= 0x40 && m[0] <= 0x7F;
      if (!channel_data && m[0] >= 0x80) __builtin_trap();
      size_t want = channel_data ? 4 + ((len + 3) & ~size_t{3}) : 20 + len;
      if (m.size() != want) __builtin_trap();
      if (!channel_data &&
          (len % 4 != 0 || m[4] != 0x21 || m[5] != 0x12 || m[6] != 0xA4 || m[7] != 0x42))
        __builtin_trap();
      again.insert(again.end(), m.begin(), m.end());
    }
    if (out.error) {
      (void)out.error->text();
      failed = true;
      break;  // the stream is closed here: nothing after the error counts
    }
  }
  if (!std::equal(again.begin(), again.end(), in.begin())) __builtin_trap();
  if (!failed && again.size() + u.buffered() != in.size()) __builtin_trap();
  if (u.buffered() > 20 + 0xFFFF + 3) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  ice_tcp(in, data[0]);
  turn_stream(in, data[0]);
  return 0;
}
