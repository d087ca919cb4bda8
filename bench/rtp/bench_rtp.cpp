// Packetize plus protect for a 1080p H.264 stream at 8 Mbit/s and 30 pictures a second: CPU
// time per second of video through our packetizer, RTP writer and SRTP context, beside a
// plain libsrtp2 loop protecting the same packets (the floor), alternated in one run.

#include <srtp2/srtp.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/rtp/packetizer.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace {

constexpr int kFps = 30;
constexpr size_t kBitrate = 8'000'000;
constexpr size_t kKeyframeBytes = 120'000;  // one IDR picture per second of video
constexpr int kRuns = 15;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void append_nal(std::vector<uint8_t>& au, uint8_t header, size_t size, std::mt19937& rng) {
  au.insert(au.end(), {0, 0, 0, 1, header});
  // Slice data without zero bytes, so no start code appears inside it.
  std::uniform_int_distribution<int> byte(1, 255);
  for (size_t i = 1; i < size; ++i) au.push_back(static_cast<uint8_t>(byte(rng)));
}

// One second of video: an IDR picture with its parameter sets, then P pictures sharing the
// rest of the bitrate.
std::vector<std::vector<uint8_t>> one_second_of_video() {
  std::mt19937 rng(42);
  std::vector<std::vector<uint8_t>> units;
  size_t p_bytes = (kBitrate / 8 - kKeyframeBytes) / (kFps - 1);
  for (int i = 0; i < kFps; ++i) {
    std::vector<uint8_t> au;
    if (i == 0) {
      append_nal(au, 0x67, 24, rng);  // SPS
      append_nal(au, 0x68, 5, rng);   // PPS
      append_nal(au, 0x65, kKeyframeBytes, rng);
    } else {
      append_nal(au, 0x41, p_bytes, rng);
    }
    units.push_back(std::move(au));
  }
  return units;
}

const uint8_t kKey[30] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

struct Ours {
  rtc::rtp::Packetizer packetizer;
  std::unique_ptr<rtc::srtp::Context> srtp;
  std::vector<uint8_t> buffer;
  size_t packets = 0, bytes = 0;

  static rtc::rtp::PacketizerConfig config() {
    rtc::rtp::PacketizerConfig c;
    c.mtu = 1200;
    c.payload_type = rtc::rtp::PayloadType(102);
    c.ssrc = rtc::rtp::Ssrc(0x12345678);
    return c;
  }
  Ours()
      : packetizer(config(), std::make_unique<rtc::h264::H264Payloader>(),
                   std::make_unique<rtc::rtp::CountingSequencer>(0)),
        srtp(std::move(*rtc::srtp::Context::create(
            rtc::srtp::ProtectionProfile::kAes128CmHmacSha1_80,
            {{kKey, kKey + 16}, {kKey + 16, kKey + 30}}, rtc::srtp::Direction::kOutbound))) {}

  void send(const std::vector<std::vector<uint8_t>>& video) {
    for (const auto& au : video) {
      auto out = packetizer.packetize({}, au, 90000 / kFps);
      for (const auto& p : *out) {
        buffer.clear();
        p.marshal_to(buffer);
        if (!srtp->protect_rtp_in_place(buffer)) std::abort();
        ++packets;
        bytes += buffer.size();
      }
    }
  }
};

struct Floor {
  srtp_t session = nullptr;
  std::vector<std::vector<uint8_t>> packets;  // the same plain packets, ready made
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1500 + SRTP_MAX_TRAILER_LEN);
  size_t bytes = 0;
  uint16_t seq = 0;

  explicit Floor(const std::vector<std::vector<uint8_t>>& video) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = const_cast<uint8_t*>(kKey);
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) std::abort();
    Ours maker;
    for (const auto& au : video) {
      auto out = maker.packetizer.packetize({}, au, 3000);
      for (const auto& p : *out) packets.push_back(p.marshal());
    }
  }
  ~Floor() { srtp_dealloc(session); }

  void send() {
    for (const auto& p : packets) {
      std::memcpy(buffer.data(), p.data(), p.size());
      // Fresh sequence numbers each second, as a live stream would have.
      buffer[2] = static_cast<uint8_t>(seq >> 8);
      buffer[3] = static_cast<uint8_t>(seq);
      ++seq;
      int len = static_cast<int>(p.size());
      if (srtp_protect(session, buffer.data(), &len) != srtp_err_status_ok) std::abort();
      bytes += static_cast<size_t>(len);
    }
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto video = one_second_of_video();
  Ours ours;
  Floor floor(video);
  // Warm up both paths (allocations, caches) before measuring.
  ours.send(video);
  floor.send();
  std::vector<double> ours_ms, floor_ms;
  for (int run = 0; run < kRuns; ++run) {
    double t0 = cpu_seconds();
    ours.send(video);
    double t1 = cpu_seconds();
    floor.send();
    double t2 = cpu_seconds();
    ours_ms.push_back((t1 - t0) * 1000);
    floor_ms.push_back((t2 - t1) * 1000);
  }
  size_t packets_per_second = floor.packets.size();
  double o = median(ours_ms), f = median(floor_ms);
  std::printf("rtp: 1080p H.264 at 8 Mbit/s, %d pictures/s, MTU 1200, AES_CM_128_HMAC_SHA1_80\n",
              kFps);
  std::printf("%-28s %12s %12s\n", "", "ours", "libsrtp2");
  std::printf("%-28s %12zu %12zu\n", "packets per second of video", packets_per_second,
              packets_per_second);
  std::printf("%-28s %12.3f %12.3f\n", "CPU ms per second (median)", o, f);
  std::printf("%-28s %12.3f %12.3f\n", "CPU ms per second (best)",
              *std::min_element(ours_ms.begin(), ours_ms.end()),
              *std::min_element(floor_ms.begin(), floor_ms.end()));
  std::printf("%-28s %12d %12d\n", "runs (seconds of video)", kRuns, kRuns);
  double ratio = o / f;
  std::printf(
      "goal rtp_packetize_protect: ours %.3f ms, anchor %.3f ms, ratio %.2f (target <= 1.3) %s\n",
      o, f, ratio, ratio <= 1.3 ? "PASS" : "FAIL");
  return 0;
}
