// Our H.264 packetizer, as plain RTP and as SRTP, against ffmpeg's RTP receiver on loopback:
// ffmpeg must decode every picture to the same image as decoding the source file directly.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "rtc/h264/h264_payloader.hpp"
#include "rtc/h264/tests/access_units_test_helper.hpp"
#include "rtc/rtp/packetizer.hpp"
#include "rtc/srtp/srtp_context.hpp"
#include "tests/support/subprocess.hpp"
#include "tq-base/base64.hpp"
#include "tq-base/random.hpp"

namespace {

using namespace std::chrono_literals;

bool have_ffmpeg() { return std::filesystem::exists("/usr/bin/ffmpeg"); }

// A free even port whose odd neighbour (RTCP) is free too.
uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    uint16_t port = static_cast<uint16_t>(ntohs(a.sin_port) & ~1u);
    if (port < 20000) continue;
    return port;
  }
  return 0;
}

bool port_in_use(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool used = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return used;
}

std::vector<std::string> frame_crcs(const std::string& framecrc) {
  std::vector<std::string> out;
  std::istringstream in(framecrc);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 2));
  }
  return out;
}

struct Outcome {
  std::vector<std::string> crcs;
  std::string errors;
};

// Sends the fixture's access units to an ffmpeg reading `sdp`, protected by `srtp` if given.
Outcome stream_to_ffmpeg(const std::string& media_line, const std::string& extra,
                         rtc::srtp::Context* srtp) {
  tq::test::TempDir dir;
  uint16_t port = free_port_pair();
  std::string sdp_path = dir.path() + "/stream.sdp";
  std::ofstream(sdp_path) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\n"
                             "t=0 0\r\nm=video "
                          << port << " " << media_line << " 102\r\n"
                          << "a=rtpmap:102 H264/90000\r\n"
                             "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"
                          << extra;
  std::string out_path = dir.path() + "/out.framecrc";
  std::string log_path = dir.path() + "/ffmpeg.log";
  tq::test::SubprocessOptions opts;
  opts.quiet = true;
  opts.env["FFREPORT"] = "file=" + log_path + ":level=16";
  tq::test::Subprocess ffmpeg(
      {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
       "file,udp,rtp,srtp", "-listen_timeout", "1", "-threads", "1", "-i", sdp_path, "-fps_mode",
       "passthrough", "-f", "framecrc", "-y", out_path},
      opts);
  // ffmpeg has its socket once the port is taken; the kernel then buffers what we send.
  for (int i = 0; i < 500 && !port_in_use(port); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(port_in_use(port)) << "ffmpeg did not open its RTP port";

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  rtc::rtp::PacketizerConfig config;
  config.mtu = 1200;
  config.payload_type = rtc::rtp::PayloadType(102);
  config.ssrc = rtc::rtp::Ssrc(tq::base::random_u32());
  config.first_timestamp = tq::base::random_u32();
  // Start just before the 16-bit wrap so the receiver has to follow it.
  rtc::rtp::Packetizer packetizer(config, std::make_unique<rtc::h264::H264Payloader>(),
                                  std::make_unique<rtc::rtp::CountingSequencer>(65500));
  auto units = rtc::h264::test::read_access_units(rtc::h264::test::fixture_path());
  for (const auto& au : units) {
    auto packets = packetizer.packetize({}, au, 3000);
    EXPECT_TRUE(packets);
    for (const auto& p : *packets) {
      auto bytes = p.marshal();
      if (srtp) {
        EXPECT_TRUE(srtp->protect_rtp_in_place(bytes));
      }
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Loopback drops nothing, but ffmpeg's reader must keep up with a burst of pictures.
    std::this_thread::sleep_for(2ms);
  }
  ::close(fd);
  // ffmpeg gives up a second after the last packet (-listen_timeout) and then flushes.
  auto status = ffmpeg.wait(30s);
  EXPECT_TRUE(status) << "ffmpeg did not end";
  Outcome o;
  std::ifstream in(out_path);
  std::stringstream s;
  s << in.rdbuf();
  o.crcs = frame_crcs(s.str());
  std::ifstream log(log_path);
  for (std::string line; std::getline(log, line);) {
    // The report opens with its own header and the command line, and ends with the
    // listen time-out by which the stream is over.
    if (line.rfind("ffmpeg started", 0) == 0 || line.rfind("Report written", 0) == 0 ||
        line.rfind("Command line", 0) == 0 || line.rfind("Log level", 0) == 0 ||
        line.find("/usr/bin/ffmpeg") != std::string::npos || line.empty() ||
        line == sdp_path + ": Connection timed out")
      continue;
    o.errors += line + "\n";
  }
  return o;
}

std::vector<std::string> reference_crcs() {
  auto out = tq::test::run_and_capture({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i",
                                        rtc::h264::test::fixture_path(), "-f", "framecrc", "-"});
  return out ? frame_crcs(*out) : std::vector<std::string>{};
}

TEST(FfmpegRtp, DecodesOurPlainRtpStream) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
  auto want = reference_crcs();
  ASSERT_EQ(want.size(), 30u);
  auto got = stream_to_ffmpeg("RTP/AVP", "", nullptr);
  EXPECT_EQ(got.errors, "");
  EXPECT_EQ(got.crcs, want);
}

// The same with every packet protected; ffmpeg takes the key from the SDP's a=crypto line.
TEST(FfmpegRtp, DecodesOurSrtpStream) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
  auto want = reference_crcs();
  rtc::srtp::MasterKey key{std::vector<uint8_t>(16), std::vector<uint8_t>(14)};
  tq::base::random_bytes(key.key);
  tq::base::random_bytes(key.salt);
  auto ctx = rtc::srtp::Context::create(rtc::srtp::ProtectionProfile::kAes128CmHmacSha1_80, key,
                                        rtc::srtp::Direction::kOutbound);
  ASSERT_TRUE(ctx);
  std::vector<uint8_t> inline_key(key.key);
  inline_key.insert(inline_key.end(), key.salt.begin(), key.salt.end());
  auto got = stream_to_ffmpeg(
      "RTP/SAVP",
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + tq::base::base64_encode(inline_key) + "\r\n",
      ctx->get());
  EXPECT_EQ(got.errors, "");
  EXPECT_EQ(got.crcs, want);
}

}  // namespace
